#!/usr/bin/env bash
# Installs every Debian and npm package that building, running and testing need.
# Idempotent: packages already present are not fetched again.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  cmake g++ make pkg-config ninja-build
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-pdf-dev qt6-image-formats-plugins
  libboost-dev libcpp-httplib-dev nlohmann-json3-dev libcurl4-openssl-dev libxlsxwriter-dev libzip-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox xdotool x11-utils wmctrl imagemagick
  fonts-noto-cjk chromium curl iproute2
  python3-openpyxl python3-pil mupdf-tools poppler-utils
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 nsis googletest
  qt6-translations-l10n
  # the benchmarks' shared input generator (300-dpi scans, realistic rows)
  python3-numpy python3-img2pdf python3-reportlab fonts-nanum fonts-nanum-extra
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser driver for the front-end tests; it uses the system chromium, never a download.
if [ ! -d tests/e2e/node_modules/playwright-core ]; then
  (cd tests/e2e && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
