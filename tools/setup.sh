#!/usr/bin/env bash
# Installs what the build needs (Debian packages) and builds Hazmora.
#   tools/setup.sh              the release build in build/
#   tools/setup.sh --sanitize   a build with AddressSanitizer and UBSan in build-sanitize/
#   tools/setup.sh --thread     a build with ThreadSanitizer (clang) in build-thread/
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libopenimageio-dev libpng-dev libtiff-dev libcli11-dev nlohmann-json3-dev libgtest-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev ffmpeg libcpp-httplib-dev)
tools/need-packages.sh "${packages[@]}"

build=build
flags=(-DCMAKE_BUILD_TYPE=Release)
targets=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-sanitize
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHAZMORA_SANITIZE=ON)
elif [ "${1:-}" = "--thread" ]; then
  tools/need-packages.sh clang libclang-rt-dev
  build=build-thread
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHAZMORA_THREAD_SANITIZE=ON -DCMAKE_C_COMPILER=clang
    -DCMAKE_CXX_COMPILER=clang++)
  # Only what its tests load: the test program, the command line and the modules.
  targets=(--target hazmora_tests)
fi
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" "${targets[@]}"
