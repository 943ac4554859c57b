#!/usr/bin/env bash
# Installs what is missing, builds, and opens the DubLoom window. Arguments are passed on
# (for example --debug).
#
# Without DUBLOOM_API_URL the window talks to the local cloud stand-in (build/bin/dubloom-cloud),
# started here on a data directory under the user's state directory and stopped when the
# window closes. With DUBLOOM_API_URL set, that service is used and no stand-in starts.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/install-node-deps.sh
scripts/setup-resources.sh
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "$(nproc)"
if [ -n "${DUBLOOM_API_URL:-}" ]; then
  exec build/bin/dubloom "$@"
fi

data="${XDG_STATE_HOME:-$HOME/.local/state}/DubLoom/cloud"
mkdir -p "$data"
ready="$data/ready.json"
rm -f "$ready" "$data/client.env"
build/bin/dubloom-cloud --data "$data" --env-file "$data/client.env" >"$ready" 2>>"$data/cloud.log" &
cloud=$!
trap 'kill "$cloud" 2>/dev/null; wait "$cloud" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '}' "$ready" 2>/dev/null && break
  kill -0 "$cloud" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '}' "$ready" 2>/dev/null; then
  echo "The local cloud stand-in did not start; see $data/cloud.log" >&2
  exit 1
fi
set -a
. "$data/client.env"
set +a
echo "DubLoom: no DUBLOOM_API_URL set, using the local cloud stand-in at $DUBLOOM_API_URL (data in $data; a QR sign-in is confirmed after 3 s)"
build/bin/dubloom "$@"
