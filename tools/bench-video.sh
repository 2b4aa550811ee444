#!/usr/bin/env bash
# Video benchmarks (figures, not a test): a 10-second 1080p H.264 clip with
# audio through Undulor end to end (mp4 in, mp4 out), the same clip copied
# without an effect, and the peak memory of a 4K clip, for one process and
# for the default workers. Clips are made with Debian's ffmpeg command.
#   tools/bench-video.sh [BUILD]          (default: build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
hazmora="$build/bin/hazmora"
[ -x "$hazmora" ] || tools/setup.sh
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Runs a command and prints its wall time and the peak of its memory: the
# proportional set size (shared pages split between the processes sharing
# them) summed over it and every process under it (hazmora and its workers).
tree_pss_kb() {
  local root="$1" pids p total=0 kb
  pids=$(ps -eo pid=,ppid= | awk -v root="$root" '
    { parent[$1] = $2 }
    END { for (p in parent) { q = p; while (q != "" && q != 0 && q != root) q = parent[q]; if (q == root) print p } }')
  for p in $pids; do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
measure() {
  local label="$1"
  shift
  local start peak=0 now pid
  start=$(date +%s.%N)
  "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    now=$(tree_pss_kb "$pid")
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.2
  done
  wait "$pid"
  awk -v s="$start" -v e="$(date +%s.%N)" -v p="$peak" -v l="$label" \
    'BEGIN { printf "%-48s %7.1f s   peak %6d MB\n", l, e - s, p / 1024 }'
}

echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

clip="$scratch/clip1080.mp4"
ff -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 10 -c:v libx264 -pix_fmt yuv420p -c:a aac "$clip"
measure "1080p 10 s (250 frames), copied, no effect" \
  "$hazmora" encode "$clip" "$scratch/copy.mp4"
measure "1080p 10 s (250 frames) through Undulor" \
  "$hazmora" render undulor "$clip" "$scratch/undulor.mp4" --progress none
ffprobe -v error -show_entries stream=codec_name,nb_frames,r_frame_rate,duration -of compact=p=0 \
  "$scratch/undulor.mp4" | sed 's/^/  out: /'

clip4k="$scratch/clip4k.mp4"
ff -f lavfi -i testsrc2=size=3840x2160:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac "$clip4k"
measure "4K 2 s (50 frames), copied, no effect, -j 1" \
  "$hazmora" encode "$clip4k" "$scratch/copy4k-1.mp4" -j 1
measure "4K 2 s (50 frames), copied, no effect" \
  "$hazmora" encode "$clip4k" "$scratch/copy4k.mp4"
measure "4K frames 0-9 through Undulor, -j 1" \
  "$hazmora" render undulor "$clip4k" "$scratch/undulor4k-1.mp4" --frames 0-9 -j 1 --progress none
measure "4K 2 s (50 frames) through Undulor, all cores" \
  "$hazmora" render undulor "$clip4k" "$scratch/undulor4k.mp4" --progress none
