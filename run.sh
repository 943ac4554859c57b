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
# The released separation model cannot be fetched where the stand-in is used offline; unless it
# is installed (or DUBLOOM_SEPARATION_MODEL is set), the small test checkpoint of the shared
# fixtures stands in for it, so that a task runs to its finished video.
model_note=""
released="${XDG_DATA_HOME:-$HOME/.local/share}/DubLoom/models/demucs/htdemucs/955717e8-8726e21a.th"
test_model="${DUBLOOM_FIXTURES:-$PWD/../shared/fixtures}/separation/tiny.th"
if [ -z "${DUBLOOM_SEPARATION_MODEL:-}" ] && [ ! -f "$released" ] && [ -f "$test_model" ]; then
  export DUBLOOM_SEPARATION_MODEL="$test_model"
fi
if [ -n "${DUBLOOM_SEPARATION_MODEL:-}" ]; then
  model_note="; separation uses the test model $DUBLOOM_SEPARATION_MODEL (DUBLOOM_SEPARATION_MODEL), not the released one"
fi
echo "DubLoom: no DUBLOOM_API_URL set, using the local cloud stand-in at $DUBLOOM_API_URL (data in $data; a QR sign-in is confirmed after 3 s$model_note)"
build/bin/dubloom "$@"
