#!/usr/bin/env bash
# Installs those of the named Debian packages that are not installed yet (as
# root, or with sudo); does nothing when all are there. A package of another
# architecture (name:i386) adds that architecture to dpkg first.
#   tools/need-packages.sh [--no-install-recommends] PACKAGE...
set -euo pipefail
options=()
if [ "${1:-}" = "--no-install-recommends" ]; then
  options+=(--no-install-recommends)
  shift
fi
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
for p in "${missing[@]}"; do
  case "$p" in
    *:*)
      arch="${p##*:}"
      dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
      ;;
  esac
done
# Another installer may hold the package database for a while: wait for it.
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${options[@]}" \
  "${missing[@]}" >/dev/null
