#!/usr/bin/env bash
# Writes the benchmarks' 1080p picture: the sample enlarged by the benchmark
# program's own scaling (the picture its in-process renders get), as an 8-bit
# RGBA PNG.
#   tools/bench-picture.sh BUILD OUT.png
set -euo pipefail
cd "$(dirname "$0")/.."
"$1/bin/hazmora_bench" --plugins "$1/plugins" --input samples/sample.png --runs 1 --effects none \
  --save-picture "$2" >/dev/null
