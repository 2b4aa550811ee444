#!/usr/bin/env bash
# Builds Hazmora (installing what is missing) and runs the whole test suite.
#   tools/test.sh              release build
#   tools/test.sh --sanitize   under AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh "$@"
build=build
if [ "${1:-}" = "--sanitize" ]; then
  build=build-sanitize
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
