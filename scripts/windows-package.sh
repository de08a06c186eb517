#!/usr/bin/env bash
# The Windows packages of a program folder made by scripts/windows-deploy.sh:
# an MSI installer (wixl, from packaging/windows/qz47flash.wxs) and a portable
# zip of the same folder.
#   scripts/windows-package.sh DIST_DIR OUT_DIR
# Writes OUT_DIR/qz47flash-<version>-win64.msi and .zip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
version=$(sed -n 's/^project(qz47flash VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name=qz47flash-$version-win64

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One component per file, generated from the folder as it is.
(cd "$dist" && find . -type f | sed 's|^\./||' | sort) |
    wixl-heat -p "" --component-group ProgramFiles --var var.SourceDir --directory-ref INSTALLDIR --win64 \
        >"$work/files.wxs"
# wixl takes the files' paths relative to where it runs.
cp "$root/packaging/windows/qz47flash.wxs" "$root/packaging/windows/qz47flash.ico" "$work/"
ln -s "$dist" "$work/$name"
(cd "$work" && wixl -a x64 -D Version="$version" -D SourceDir="$name" -D Win64=yes -D IconFile=qz47flash.ico \
    -o "$out/$name.msi" qz47flash.wxs files.wxs)

rm -f "$out/$name.zip"
(cd "$work" && zip -qr -X "$out/$name.zip" "$name/")
echo "$out/$name.msi ($(du -m "$out/$name.msi" | cut -f1) MB), $out/$name.zip ($(du -m "$out/$name.zip" | cut -f1) MB)"
