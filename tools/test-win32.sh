#!/usr/bin/env bash
# Builds the 32-bit Windows modules and hazmora.exe with Debian's MinGW-w64
# cross compiler and runs their tests under Wine on a virtual display,
# against the Linux build (installing whatever is missing, as root or with
# sudo).
#   tools/test-win32.sh        Linux build in build/, Windows build in build-win32/
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
packages=(g++-mingw-w64-i686-posix wine wine32:i386 xvfb libstb-dev libcli11-dev cmake ninja-build python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  # Wine for 32-bit programs comes from Debian's i386 architecture.
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The Linux build the Windows one is compared with.
tools/setup.sh
cmake -S . -B build-win32 -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
cmake --build build-win32
tests/win32/run.sh build build-win32
