#!/usr/bin/env bash
# Installs the Debian package into a fresh Debian 12 system and uses it as a user would:
#   1. a minimal Debian 12 made by debootstrap from this machine's apt mirror (cached in
#      build/debian12/base with a desktop session's programs: Xvfb, D-Bus, gnome-keyring),
#      copied afresh for every run;
#   2. the package's dependencies from the mirror, then the package itself;
#   3. as an ordinary user, from a working directory of no importance: `dubloom --check-desktop`
#      under Xvfb with an unlocked Secret Service must report "ok": true, and
#      `dubloom --check-local-separation` with the test checkpoint must write both tracks;
#   4. the package purged, nothing of it may remain outside the user's home: every path of the
#      system is compared with the list taken before the install.
# Usage: tests/package/install_test.sh [PACKAGE.deb] (default: the one in build/dist/).
# Needs root (debootstrap, chroot, mounts). Downloaded packages are kept in build/debian12/archives.
set -euo pipefail
cd "$(dirname "$0")/../.."
arch=$(dpkg --print-architecture)
deb=${1:-$(ls -t build/dist/dubloom_*_"$arch".deb | head -n 1)}
[ -f "$deb" ] || { echo "no package: run scripts/package-deb.sh" >&2; exit 1; }
cache=build/debian12
base=$cache/base
root=$cache/run
mkdir -p "$cache/archives/partial"

fixture=${DUBLOOM_FIXTURES:-../shared/fixtures}/separation/tiny.th
if [ ! -f "$fixture" ]; then
  if [ "${CI:-}" = true ]; then echo "missing test data: $fixture" >&2; exit 1; fi
  echo "== $fixture is missing: the separation check is left out"
  fixture=
fi

# The mirrors this machine's apt uses, for the suite and for its security updates.
uris=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
       sed -n -e 's/^URIs: *//p' -e 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' | tr ' ' '\n' || true)
mirror=$(grep -v -- '-security/\{0,1\}$' <<<"$uris" | head -n 1 || true)
security=$(grep -- '-security/\{0,1\}$' <<<"$uris" | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true; done
  mounted=()
}
enter() {  # enter <root>: the kernel's file systems and the package cache inside the root
  mount -t proc proc "$1/proc" && mounted+=("$1/proc")
  mount --rbind /dev "$1/dev" && mount --make-rslave "$1/dev" && mounted+=("$1/dev")
  mount -t sysfs sysfs "$1/sys" && mounted+=("$1/sys")
  mount --bind "$cache/archives" "$1/var/cache/apt/archives" && mounted+=("$1/var/cache/apt/archives")
}
# --one-file-system: a mount that could not be undone is never emptied.
trap 'unmount_all; rm -rf --one-file-system "$root"' EXIT

if [ ! -f "$base/.ready" ]; then
  echo "== a fresh Debian 12 from $mirror (once, cached in $base)"
  rm -rf --one-file-system "$base"
  debootstrap --variant=minbase --cache-dir="$PWD/$cache/archives" bookworm "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; exit 1; }
  # The suite's updates, as a normal installation has them.
  printf 'deb %s bookworm main\ndeb %s bookworm-updates main\n' "$mirror" "$mirror" > "$base/etc/apt/sources.list"
  [ -z "$security" ] || printf 'deb %s bookworm-security main\n' "$security" >> "$base/etc/apt/sources.list"
  enter "$base"
  chroot "$base" sh -ec 'apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends xvfb xauth dbus dbus-x11 gnome-keyring >/dev/null
    useradd --create-home --shell /bin/sh tester'
  unmount_all
  touch "$base/.ready"
fi

echo "== a copy of the fresh system"
rm -rf --one-file-system "$root"
cp -a "$base" "$root"
enter "$root"
cp "$deb" "$root/tmp/dubloom.deb"
[ -z "$fixture" ] || cp "$fixture" "$root/tmp/tiny.th"
# A desktop session for the user: Xvfb, a D-Bus session bus and an unlocked gnome-keyring
# Secret Service, keeping its keyring in the user's home; ends with the command's status.
cat > "$root/tmp/session.sh" <<'EOF'
export XDG_RUNTIME_DIR=$(mktemp -d) NO_AT_BRIDGE=1
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- sh -c '
  printf %s tester-password | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!; i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i+1)); [ $i -gt 200 ] && { kill $keyring; exit 90; }; sleep 0.05; done
  "$@"; rc=$?; kill $keyring; wait $keyring 2>/dev/null; exit $rc' sh "$@"
rc=$?; rm -rf "$XDG_RUNTIME_DIR"; exit $rc
EOF

# Every path of the system but the kernel's, the user's and the package manager's own records.
snapshot() {
  chroot "$root" find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /home/tester -o -path /var/cache/apt -o -path /var/lib/apt/lists -o -path /var/log \) -prune -o -print |
    LC_ALL=C sort
}

echo "== the dependencies, then the package"
chroot "$root" sh -ec 'apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -q --no-install-recommends "$(dpkg-deb -f /tmp/dubloom.deb Depends)" >/dev/null'
snapshot > "$cache/before.txt"
chroot "$root" sh -ec 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/dubloom.deb >/dev/null
  dpkg -L dubloom >/dev/null'

status=0
check() {  # check <what> <shell script run by the user in the installed system>
  echo "== $1"
  if ! chroot "$root" runuser -u tester -- env -i HOME=/home/tester PATH=/usr/bin:/bin LANG=C.UTF-8 \
      sh -ec "$2"; then
    echo "FAILED: $1" >&2
    status=1
  fi
}

check "the program is on PATH and its root holds no source tree" '
  [ "$(command -v dubloom)" = /usr/bin/dubloom ]
  [ ! -e /usr/lib/dubloom/desktop ] && [ ! -e /usr/lib/dubloom/exec/mac/$(uname -m) ]
  for tool in ffmpeg ffprobe; do [ -x /usr/lib/dubloom/exec/mac/$tool ]; done
  [ -f /usr/lib/dubloom/assets/fonts/NotoSansCJK-Regular.ttc ]'

check "dubloom --check-desktop in a desktop session with a Secret Service" '
  cd /
  sh /tmp/session.sh dubloom --check-desktop $HOME/report.json
  cat $HOME/report.json; echo
  grep -q "\"ok\": true" $HOME/report.json'

if [ -n "$fixture" ]; then
  check "dubloom --check-local-separation with the test checkpoint" '
    cd /tmp
    ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=440:duration=4" -ac 2 $HOME/source.m4a
    DUBLOOM_SEPARATION_MODEL=/tmp/tiny.th dubloom --check-local-separation $HOME/source.m4a $HOME/separated
    for track in vocals background; do
      duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 $HOME/separated/$track.wav)
      echo "$track.wav: $duration s"
      awk -v d="$duration" "BEGIN { exit !(d > 3.9 && d < 4.1) }"
    done'
fi

echo "== the package purged: nothing of it may remain"
chroot "$root" sh -ec 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q dubloom >/dev/null'
snapshot > "$cache/after.txt"
if ! diff -u "$cache/before.txt" "$cache/after.txt"; then
  echo "FAILED: paths left behind or taken away by the package" >&2
  status=1
fi
exit $status
