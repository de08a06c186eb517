#!/usr/bin/env bash
# Regenerates packaging/windows/qz47flash.ico (the icon in the Windows
# programs and the Start-menu entry) from packaging/qz47flash.svg. Run it after
# changing the SVG and commit both; the builds use the committed .ico.
# Needs gdk-pixbuf-thumbnailer (SVG through librsvg) and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sizes=(16 24 32 48 64 256)
for s in "${sizes[@]}"; do
    gdk-pixbuf-thumbnailer -s "$s" packaging/qz47flash.svg "$tmp/$s.png"
done
convert $(printf "$tmp/%s.png " "${sizes[@]}") packaging/windows/qz47flash.ico
identify packaging/windows/qz47flash.ico
