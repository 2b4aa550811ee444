#!/usr/bin/env bash
# Benchmark (not a test): 100 frames of a 1080p plate through Pinchex at low
# quality, with one worker and with many, and the speed-up between them.
#
#   tools/bench-shots.sh [BUILD] [JOBS]     BUILD defaults to build, JOBS to the machine's cores
#
# Prints the seconds of each run and their ratio. The frames of both runs
# must be the same bytes; the script fails otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
jobs="${2:-$(nproc)}"
hazmora="$build/bin/hazmora"
scratch="$(mktemp -d /tmp/hazmora-bench.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

# One 1920x1080 picture, a gradient with a grid, as the 100 frames of a plate.
python3 - "$scratch/source.png" <<'PY'
import struct, sys, zlib
width, height = 1920, 1080
rows = bytearray()
for y in range(height):
    rows.append(0)
    for x in range(width):
        grid = 255 if x % 64 == 0 or y % 64 == 0 else 0
        rows += bytes((x * 255 // width, y * 255 // height, grid, 255))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))
PY
mkdir -p "$scratch/plate" "$scratch/one" "$scratch/many"
for f in $(seq 1001 1100); do ln -s ../source.png "$scratch/plate/plate.$f.png"; done

run() {  # run JOBS FOLDER: seconds on stdout
  local start end
  start="$(date +%s.%N)"
  "$hazmora" render pinchex "$scratch/plate/plate.####.png" "$scratch/$2/out.####.png" --quality low \
    --set "Strength=40" -j "$1" --progress none || exit 1
  end="$(date +%s.%N)"
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
one="$(run 1 one)" || exit 1
many="$(run "$jobs" many)" || exit 1
for f in $(seq 1001 1100); do
  cmp -s "$scratch/one/out.$f.png" "$scratch/many/out.$f.png" || { echo "frame $f differs" >&2; exit 1; }
done
printf 'pinchex, 100 frames of 1920x1080, low quality\n'
awk -v one="$one" -v many="$many" -v jobs="$jobs" 'BEGIN {
  printf "  -j 1    %7.2f s  (%.2f frames/s)\n", one, 100 / one
  printf "  -j %-4s %7.2f s  (%.2f frames/s)\n", jobs, many, 100 / many
  printf "  speed-up %.1fx\n", one / many
}'
