#!/usr/bin/env bash
# Builds Hazmora (installing what is missing) and runs the whole test suite.
#   tools/test.sh              release build
#   tools/test.sh --sanitize   under AddressSanitizer and UndefinedBehaviorSanitizer
#   tools/test.sh --thread     the renders on several threads and the host's own
#                              threaded work, under ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh "$@"
build=build
if [ "${1:-}" = "--sanitize" ]; then
  build=build-sanitize
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
if [ "${1:-}" = "--thread" ]; then
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  ctest --test-dir build-thread --output-on-failure -j "$(nproc)" \
    -R 'Threads|GeneratorStateIsPerThread|HostCopy|HostFill|HostBlur|PngBands'
  exit
fi
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
