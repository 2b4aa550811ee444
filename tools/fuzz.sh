#!/usr/bin/env bash
# Builds the libFuzzer programs with clang under ASan and UBSan (build-fuzz/)
# and runs each target for a chosen time, starting from the committed corpus.
#   tools/fuzz.sh [SECONDS] [TARGET...]     default: 60 seconds each, every target
# Targets: brush, values, image, render. New inputs go to build-fuzz/corpus/TARGET,
# faults to build-fuzz/findings/TARGET (copy those into tests/fuzz/corpus/TARGET
# once mended, so that the test suite replays them). FUZZ_JOBS (default 1) runs
# that many processes per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(brush values image render)

tools/need-packages.sh clang libclang-rt-dev g++ cmake ninja-build pkg-config libopenimageio-dev libcli11-dev \
  libgtest-dev

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHAZMORA_SANITIZE=ON \
  -DHAZMORA_FUZZ=ON >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t" findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  echo "== fuzz_$t for ${seconds}s"
  # Fork mode keeps going past a fault, saving each input under findings/.
  "$build/bin/fuzz_$t" -fork="${FUZZ_JOBS:-1}" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -timeout=20 -rss_limit_mb=4096 -max_len=4096 -max_total_time="$seconds" -artifact_prefix="$findings/" \
    "$corpus" "tests/fuzz/corpus/$t" 2>&1 | tee "$build/fuzz_$t.log" | grep -E '^#[0-9]+: |INFO: fuzzed|ERROR|SUMMARY|crash|timeout|oom' || true
done
