#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need, when missing;
# with --package also what building, checking and test-installing the Debian package needs.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libsecret-1-dev libcpp-httplib-dev libpcre2-dev libtorch-dev libopenblas0-openmp
  libgtest-dev libgmock-dev ffmpeg fonts-noto-cjk openssl ca-certificates
  libsqlite3-dev libqrencode-dev libpng-dev espeak-ng
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
  chromium clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix wine64 wine procps
)
[ "${1:-}" != --package ] || PACKAGES+=(dpkg-dev librsvg2-bin desktop-file-utils appstream lintian debootstrap)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
