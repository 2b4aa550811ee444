#!/usr/bin/env bash
# Benchmark (not a test): 100 frames of a 1080p plate through Pinchex at low
# quality, with one worker on one core and with JOBS workers on JOBS cores,
# and how much of those cores the many workers use.
#
#   tools/bench-shots.sh [BUILD] [JOBS] [ROUNDS]
#       BUILD defaults to build, JOBS to 8 (at most the cores this shell may
#       use), ROUNDS (runs of each, taken in turn) to 2
#
# Each run is given its own cores with taskset, so the one-worker run is a
# true one-core figure (its host threads follow its one core) and the many
# workers do not spread over cores they were not given. Prints the median
# seconds of each, the CPU seconds they took (the same work: a larger figure
# is overhead), and the share of the JOBS cores used: one-core seconds over
# JOBS times the many workers' seconds. The frames of both runs must be the
# same bytes; the script fails otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
cores=($(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))'))
jobs="${2:-$((${#cores[@]} < 8 ? ${#cores[@]} : 8))}"
rounds="${3:-2}"
[ "$jobs" -le "${#cores[@]}" ] || { echo "only ${#cores[@]} cores for $jobs workers" >&2; exit 1; }
# The one-worker run takes the last of the cores, the many workers the first JOBS.
one_core="${cores[${#cores[@]}-1]}"
many_cores="$(IFS=,; echo "${cores[*]:0:$jobs}")"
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

run() {  # run JOBS CORES FOLDER: wall and CPU seconds on stdout
  local times="$scratch/times"
  rm -rf "${scratch:?}/$3" && mkdir -p "$scratch/$3"
  /usr/bin/time -f '%e %U %S' -o "$times" taskset -c "$2" "$hazmora" render pinchex "$scratch/plate/plate.####.png" \
    "$scratch/$3/out.####.png" --quality low --set "Strength=40" -j "$1" --progress none || exit 1
  awk '{ print $1, $2 + $3 }' "$times"
}
# The machine's own ceiling: JOBS separate one-worker renders at once, each
# on its own core with its share of the frames; what they lose against one
# alone is the machine's (shared caches, memory, clocks, other load), not
# the shot's.
apart() {
  local start end c first last
  start="$(date +%s.%N)"
  for ((c = 0; c < jobs; c++)); do
    first=$((1001 + c * 100 / jobs))
    last=$((1000 + (c + 1) * 100 / jobs))
    mkdir -p "$scratch/apart$c"
    taskset -c "${cores[$c]}" "$hazmora" render pinchex "$scratch/plate/plate.####.png" "$scratch/apart$c/out.####.png" \
      --quality low --set "Strength=40" -j 1 --frames "$first-$last" --progress none &
  done
  wait
  end="$(date +%s.%N)"
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "Machine: ${#cores[@]} cores, load $(cut -d' ' -f1-3 /proc/loadavg) before"
: >"$scratch/one.txt"
: >"$scratch/many.txt"
: >"$scratch/apart.txt"
for _ in $(seq "$rounds"); do
  run 1 "$one_core" one >>"$scratch/one.txt" || exit 1
  run "$jobs" "$many_cores" many >>"$scratch/many.txt" || exit 1
  apart >>"$scratch/apart.txt"
done
for f in $(seq 1001 1100); do
  cmp -s "$scratch/one/out.$f.png" "$scratch/many/out.$f.png" || { echo "frame $f differs" >&2; exit 1; }
done
one="$(awk '{ print $1 }' "$scratch/one.txt" | median)"
many="$(awk '{ print $1 }' "$scratch/many.txt" | median)"
one_cpu="$(awk '{ print $2 }' "$scratch/one.txt" | median)"
many_cpu="$(awk '{ print $2 }' "$scratch/many.txt" | median)"
apart="$(median <"$scratch/apart.txt")"
printf 'pinchex, 100 frames of 1920x1080, low quality, median of %s rounds (load %s after)\n' "$rounds" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
awk -v one="$one" -v many="$many" -v jobs="$jobs" -v oc="$one_cpu" -v mc="$many_cpu" -v apart="$apart" 'BEGIN {
  printf "  -j 1 on 1 core     %7.2f s  (%.2f frames/s, %.2f CPU s)\n", one, 100 / one, oc
  printf "  -j %-2s on %2s cores  %7.2f s  (%.2f frames/s, %.2f CPU s)\n", jobs, jobs, many, 100 / many, mc
  printf "  speed-up %.2fx: %.0f %% of %s cores\n", one / many, 100 * one / (many * jobs), jobs
  printf "  %s separate one-core renders of a share each: %.2f s, %.0f %% of %s cores (the machine'"'"'s ceiling)\n",
    jobs, apart, 100 * one / (apart * jobs), jobs
  printf "  the shot against that ceiling: %.0f %%\n", 100 * apart / many
}'
