#!/usr/bin/env bash
# Starts the program from the source tree; without a display, under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
if [ -z "${DISPLAY:-}" ]; then
  echo "화면이 없어 Xvfb에서 실행합니다. 브라우저에서 http://127.0.0.1:5000 을 여십시오."
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$BUILD/src/shell/quillfen"
fi
exec "$BUILD/src/shell/quillfen"
