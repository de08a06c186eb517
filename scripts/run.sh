#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window.
# Without a board: QZ47_SIMULATE=ext scripts/run.sh samples/ext-demo.hex
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found: starting under Xvfb (set QT_QPA_PLATFORM=offscreen to run without one)."
    exec xvfb-run -a build/app/qz47flash "$@"
fi
exec build/app/qz47flash "$@"
