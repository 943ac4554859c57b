#!/usr/bin/env bash
# Installs the npm packages of package.json (the page's QR encoder, the browser tests' driver)
# when package-lock.json changed since the last install, and copies the QR encoder into the
# page's folder (the page server serves only that folder).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v npm >/dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
mkdir -p frontend/desktop/vendor
cp node_modules/qrcode-generator/dist/qrcode.mjs frontend/desktop/vendor/qrcode.mjs
