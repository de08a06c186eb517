#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the program need,
# through apt-get as root or through sudo. Does nothing when all are present.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git python3 ccache
    qt6-base-dev qt6-qpa-plugins fonts-dejavu-core fonts-noto-mono
    libgtest-dev libgmock-dev libbenchmark-dev
    libudev-dev libasound2-dev
    clang libclang-rt-14-dev
    xvfb xauth
    g++-mingw-w64-x86-64 mingw-w64-tools wine wine64
    desktop-file-utils zsh
    wixl zip xdotool x11-utils openbox fonts-liberation imagemagick libgdk-pixbuf2.0-bin
    libsqlite3-dev libtomlplusplus-dev tcl dpkg-dev
    postgresql-15 libpq-dev openssl
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "error: these packages are missing and neither root nor sudo is available to install them:" >&2
    echo "  ${missing[*]}" >&2
    echo "Ask an administrator to run: apt-get install ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
