#!/usr/bin/env bash
# Runs a command inside a private desktop session: an X server (Xvfb), a private D-Bus
# session bus and an unlocked gnome-keyring Secret Service. Exits with the command's status
# and leaves no daemons behind.
set -u
KR_HOME=$(mktemp -d); KR_RUN=$(mktemp -d); chmod 700 "$KR_RUN"
cleanup() { rm -rf "$KR_HOME" "$KR_RUN"; }
trap cleanup EXIT
HOME=$KR_HOME XDG_RUNTIME_DIR=$KR_RUN REAL_HOME=${HOME:-/root} \
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- sh -c '
  printf %s ci-password | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  KR_PID=$!; i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
     org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
     i=$((i+1)); [ $i -gt 200 ] && { kill $KR_PID; exit 90; }; sleep 0.05; done
  "$@"; rc=$?; kill $KR_PID 2>/dev/null; wait $KR_PID 2>/dev/null; exit $rc' sh "$@"
