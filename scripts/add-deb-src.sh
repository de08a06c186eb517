#!/usr/bin/env bash
# apt-get source needs a deb-src entry: adds Debian bookworm's when the apt
# sources have none (as root, or through sudo).
set -euo pipefail
grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ && exit 0
as_root() { if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi; }
echo "Adding Debian's bookworm source entry (deb-src) for apt-get source..."
as_root tee /etc/apt/sources.list.d/qz47flash-deb-src.sources >/dev/null <<'EOF2'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF2
as_root apt-get update -o DPkg::Lock::Timeout=600 >/dev/null
