#!/usr/bin/env bash
# Runs a Windows program under Wine with a prefix of its own:
#   scripts/wine-run.sh <prefix directory> <program.exe> [arguments]
# The first run creates the prefix (several seconds; concurrent first runs wait for one
# another); later runs take about a second. Wine's own messages are off (WINEDEBUG=-all).
set -euo pipefail
prefix=$(realpath -m "$1"); shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64)
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    [ -f "$prefix/system.reg" ] || "$loader" wineboot --init >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w 2>/dev/null || true
  ) 9>"$prefix.lock"
fi
exec "$loader" "$@"
