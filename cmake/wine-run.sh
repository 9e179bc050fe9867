#!/usr/bin/env bash
# Runs a Windows program under wine in the build's own prefix, without a
# display or a dialog: ctest's emulator for the cross build.
# The prefix is made once, under a lock, by whichever test comes first.
set -euo pipefail
: "${QUILLFEN_WINEPREFIX:?the cross build sets QUILLFEN_WINEPREFIX for its tests}"
export WINEPREFIX="$QUILLFEN_WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
WINE=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || "$WINE" wineboot --init >/dev/null 2>&1
    # wineboot returns before the registry is on disk; wait for it.
    "$(dirname "$WINE")/wineserver" -w 2>/dev/null || true
  ) 9>"$WINEPREFIX.lock"
fi
exec "$WINE" "$@"
