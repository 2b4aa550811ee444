#!/usr/bin/env bash
# Installs what the frei0r filters and their tests need (Debian packages):
# the frei0r header, the two frei0r hosts the tests drive, ffmpeg and melt,
# and libxml2, which reads the editors' effect descriptions in the tests.
set -euo pipefail

packages=(frei0r-plugins-dev ffmpeg melt libxml2-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
# Another installer may hold the package database for a while: wait for it.
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
