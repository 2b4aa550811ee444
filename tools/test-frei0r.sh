#!/usr/bin/env bash
# The frei0r filters' tests: installs the frei0r header and the hosts and
# editors the tests drive (ffmpeg, melt, GStreamer, Shotcut, qmllint; see
# tools/frei0r-setup.sh), builds with the filters required (a missing
# header, host or editor is an error, never a skipped test), and runs their
# tests in the release build and, in this process only, under
# AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/frei0r-setup.sh
for flag in "" --sanitize; do
  build=build
  [ -n "$flag" ] && build=build-sanitize
  tools/setup.sh $flag
  cmake -S . -B "$build" -DHAZMORA_FREI0R=ON >/dev/null
  cmake --build "$build"
  (
    if [ -n "$flag" ]; then
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    fi
    ctest --test-dir "$build" -L frei0r --output-on-failure -j "$(nproc)"
  )
done
