#!/usr/bin/env bash
# Video benchmarks (figures, not a test), measured in one run:
# - a 10-second 1080p H.264 clip with audio copied (`hazmora encode`) against
#   ffmpeg's own re-encode with the same codec settings (libx264, CRF 18,
#   look-ahead 10, 8 threads, audio copied): the ratio of their wall times;
# - the same clip through Undulor end to end (mp4 in, mp4 out) against the
#   parts it is made of: the copy's CPU seconds (decode and encode) plus
#   Undulor's own on its 250 frames (in process, one core): the ratio of CPU
#   seconds, so that how the work spreads over the cores does not count;
# - a 4K clip copied and through Undulor, with the peak memory of the
#   largest process and of the whole tree, in MB and in pictures (one 4K
#   frame of 8-bit ARGB), for a frame a worker on every core and for one
#   worker rendering frames at once (--frames-per-worker: every core's, the
#   default for a video input, and four).
# Clips are made with Debian's ffmpeg command.
#   tools/bench-video.sh [BUILD]          (default: build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
hazmora="$build/bin/hazmora"
[ -x "$hazmora" ] || tools/setup.sh
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cores="$(nproc)"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Runs a command and prints its wall time, CPU seconds, the peak resident
# memory of its largest process and the peak of the whole tree's
# proportional set size (shared pages split between the processes sharing
# them), sampled every 0.1 s; the figures also go to $scratch/last.
measure() {
  local label="$1" picture="$2"
  shift 2
  python3 - "$label" "$picture" "$scratch/last" "$@" <<'PY'
import os, resource, subprocess, sys, time
label, picture, last, command = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4:]
def tree(root):
    parent = {}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/stat" % pid) as f:
                    parent[int(pid)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, more = {root}, True
    while more:
        more = False
        for pid, up in parent.items():
            if up in found and pid not in found:
                found.add(pid)
                more = True
    return found
def field(pid, name, key):
    try:
        with open("/proc/%d/%s" % (pid, name)) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
start = time.time()
run = subprocess.Popen(command)
largest = whole = 0
while run.poll() is None:
    pids = tree(run.pid)
    largest = max([largest] + [field(p, "status", "VmHWM:") for p in pids])
    whole = max(whole, sum(field(p, "smaps_rollup", "Pss:") for p in pids))
    time.sleep(0.1)
wall = time.time() - start
used = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = used.ru_utime + used.ru_stime
largest = max(largest, used.ru_maxrss)
if run.returncode != 0:
    sys.exit("%s failed with status %d" % (label, run.returncode))
pictures = lambda kb: " (%4.1f pictures)" % (kb * 1024 / picture) if picture > 0 else ""
print("%-50s %6.1f s %7.1f CPU s  largest %5d MB%s  tree %5d MB%s" %
      (label, wall, cpu, largest / 1024, pictures(largest), whole / 1024, pictures(whole)))
with open(last, "w") as f:
    f.write("%f %f\n" % (wall, cpu))
PY
}
wall() { cut -d' ' -f1 "$scratch/last"; }
cpu() { cut -d' ' -f2 "$scratch/last"; }

echo "Machine: $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

clip="$scratch/clip1080.mp4"
ff -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 10 -c:v libx264 -pix_fmt yuv420p -c:a aac "$clip"
measure "1080p 10 s (250 frames), ffmpeg re-encode" 0 \
  ffmpeg -nostdin -loglevel error -y -i "$clip" -c:v libx264 -crf 18 -rc-lookahead 10 -threads 8 \
  -pix_fmt yuv420p -c:a copy "$scratch/ffmpeg.mp4"
ffmpeg_wall="$(wall)"
measure "1080p 10 s (250 frames), copied, no effect" 0 "$hazmora" encode "$clip" "$scratch/copy.mp4"
copy_wall="$(wall)" copy_cpu="$(cpu)"
measure "1080p 10 s (250 frames) through Undulor" 0 \
  "$hazmora" render undulor "$clip" "$scratch/undulor.mp4" --progress none
shot_cpu="$(cpu)"
ffprobe -v error -show_entries stream=codec_name,nb_frames,r_frame_rate,duration -of compact=p=0 \
  "$scratch/undulor.mp4" | sed 's/^/  out: /'
# Undulor alone on a frame of the clip, in process on one core, at the shot's quality.
ff -i "$clip" -frames:v 1 "$scratch/frame.png"
op_ms="$("$build/bin/hazmora_bench" --plugins "$build/plugins" --input "$scratch/frame.png" --effects undulor \
  --runs 5 --clock cpu 2>/dev/null | awk '$1 == "undulor" && $2 == "high" { print $3 }')"
awk -v c="$copy_wall" -v f="$ffmpeg_wall" -v cc="$copy_cpu" -v s="$shot_cpu" -v op="$op_ms" 'BEGIN {
  printf "  hazmora encode / ffmpeg re-encode (wall)                  %.2fx\n", c / f
  printf "  Undulor %.1f ms a frame: decode + op + encode %.1f CPU s; the shot %.1f CPU s, %.2fx\n",
    op, cc + op * 250 / 1000, s, s / (cc + op * 250 / 1000)
}'

clip4k="$scratch/clip4k.mp4"
ff -f lavfi -i testsrc2=size=3840x2160:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac "$clip4k"
picture=$((3840 * 2160 * 4))
measure "4K 2 s (50 frames), ffmpeg re-encode" "$picture" \
  ffmpeg -nostdin -loglevel error -y -i "$clip4k" -c:v libx264 -crf 18 -rc-lookahead 10 -threads 8 \
  -pix_fmt yuv420p -c:a copy "$scratch/ffmpeg4k.mp4"
measure "4K 2 s (50 frames), copied, no effect, -j 1" "$picture" \
  "$hazmora" encode "$clip4k" "$scratch/copy4k-1.mp4" -j 1
measure "4K 2 s (50 frames), copied, no effect" "$picture" "$hazmora" encode "$clip4k" "$scratch/copy4k.mp4"
measure "4K frames 0-9 through Undulor, -j 1" "$picture" \
  "$hazmora" render undulor "$clip4k" "$scratch/undulor4k-1.mp4" --frames 0-9 -j 1 --progress none
measure "4K 2 s (50 frames) through Undulor, -j $cores" "$picture" \
  "$hazmora" render undulor "$clip4k" "$scratch/undulor4k.mp4" -j "$cores" --progress none
# The default for a video input: one worker, a frame on every core.
measure "4K 2 s through Undulor, -j 1 --frames-per-worker $cores" "$picture" \
  "$hazmora" render undulor "$clip4k" "$scratch/undulor4k-at-once.mp4" -j 1 --frames-per-worker "$cores" \
  --progress none
measure "4K 2 s through Undulor, -j 1 --frames-per-worker 4" "$picture" \
  "$hazmora" render undulor "$clip4k" "$scratch/undulor4k-four.mp4" -j 1 --frames-per-worker 4 --progress none
