#!/usr/bin/env bash
# Runs a command with an X display and a window manager (maximise and
# minimise need one). Uses the caller's display when there is one.
#   --screen WxH   the virtual screen's size (default 1920x1080), e.g. 1366x768
#   --new          start a display of its own even when the caller has one
set -euo pipefail
screen=1920x1080
own=false
while [ $# -gt 0 ]; do
  case "$1" in
    --screen) screen=$2; shift 2 ;;
    --new) own=true; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[[ $screen =~ ^[0-9]+x[0-9]+$ ]] || { echo "with-display: --screen wants WxH, not $screen" >&2; exit 2; }
if [ -n "${DISPLAY:-}" ] && [ "$own" = false ]; then exec "$@"; fi
display=""
for n in $(seq 90 160); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
[ -n "$display" ] || { echo "with-display: no free display number" >&2; exit 1; }
Xvfb "$display" -screen 0 "${screen}x24" -nolisten tcp >"/tmp/quillfen-xvfb-${display#:}.log" 2>&1 &
xvfb_pid=$!
wm_pid=""
trap 'kill $wm_pid $xvfb_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
export DISPLAY=$display
openbox >"/tmp/quillfen-openbox-${display#:}.log" 2>&1 &
wm_pid=$!
sleep 0.3
"$@"
