#!/usr/bin/env bash
# Builds the Windows modules and hazmora.exe with Debian's MinGW-w64 cross
# compilers and runs their tests under Wine on a virtual display, against
# the Linux build (installing whatever is missing, as root or with sudo).
#   tools/test-win32.sh          both: 32-bit in build-win32/, 64-bit in build-win64/
#   tools/test-win32.sh i686     the 32-bit build alone
#   tools/test-win32.sh x86_64   the 64-bit build alone
# The Linux build is in build/.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-both}" in
  both) kinds=(i686 x86_64) ;;
  i686 | x86_64) kinds=("$1") ;;
  *) echo "usage: tools/test-win32.sh [i686|x86_64]" >&2; exit 2 ;;
esac

packages=(wine xvfb libstb-dev libcli11-dev cmake ninja-build python3)
for kind in "${kinds[@]}"; do
  case "$kind" in
    # Wine for 32-bit programs comes from Debian's i386 architecture.
    i686) packages+=(g++-mingw-w64-i686-posix wine32:i386) ;;
    x86_64) packages+=(g++-mingw-w64-x86-64-posix wine64) ;;
  esac
done
tools/need-packages.sh "${packages[@]}"

# The Linux build the Windows ones are compared with.
tools/setup.sh
status=0
for kind in "${kinds[@]}"; do
  case "$kind" in
    i686) build=build-win32 ;;
    x86_64) build=build-win64 ;;
  esac
  echo "=== Windows build $kind in $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$kind.cmake" >/dev/null
  cmake --build "$build"
  tests/win32/run.sh build "$build" "$kind" || status=1
done
exit "$status"
