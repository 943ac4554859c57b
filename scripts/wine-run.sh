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
# The prefix's server stays up from the first program on ("wineserver -p"; ./test.sh ends it,
# or WINEPREFIX=<prefix> wineserver -k): otherwise it quits whenever its last program ends,
# every start pays about a second to bring it and Wine's background programs back, and a
# program that starts in the instant it quits dies. Whoever starts the server also starts
# those background programs (wineboot) with no stream of its own: they live as long as the
# server, and one that held a caller's pipe would keep the caller waiting for its end.
# A running server is found by its working folder, named after the prefix's device and
# inode; asking "wineserver" itself whether one runs makes it try to start one, and a program
# starting in that moment now and then died at once.
server_folder=$(printf 'server-%x-%x' $(stat -c '%d %i' "$prefix"))
server_running() {
  local pid
  for pid in $(pgrep -x wineserver64 || true); do
    [ "$(basename "$(readlink "/proc/$pid/cwd" 2>/dev/null)")" = "$server_folder" ] && return 0
  done
  return 1
}
if ! server_running; then
  (
    flock 9
    if ! server_running; then
      /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
      "$loader" wineboot </dev/null >/dev/null 2>&1 9>&- || true
    fi
  ) 9>"$prefix.lock"
fi
exec "$loader" "$@"
