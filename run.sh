#!/usr/bin/env bash
# Installs what is missing, builds, and opens the DubLoom window. Arguments are passed on
# (for example --debug).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/install-node-deps.sh
scripts/setup-resources.sh
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "$(nproc)"
exec build/bin/dubloom "$@"
