#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window.
# Without a board: QZ47_SIMULATE=ext scripts/run.sh samples/ext-demo.hex
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    cat >&2 <<'TEXT'
scripts/run.sh: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window would open where nobody sees it.
Instead:
  - run it on a desktop, or over ssh -X;
  - use the command line, e.g. without a board:
      scripts/build.sh && build/cli/qz47flash-cli download --simulate ext samples/ext-demo.hex
  - or start the window without a screen on purpose:
      QT_QPA_PLATFORM=offscreen scripts/run.sh ...
TEXT
    exit 2
fi
scripts/install-deps.sh
scripts/build.sh
exec build/app/qz47flash "$@"
