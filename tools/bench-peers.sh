#!/usr/bin/env bash
# Compares effects at low quality with the closest operation of other image
# tools on a 1080p picture, op only, on one core:
#   tools/bench-peers.sh [--runs N] [--core C] [--effects a,b] [--noisy] [BUILD]
# With --noisy, on the noisy picture tools/bench.sh makes (the 1080p picture
# through Staticor at Amount 100) instead of the smooth one.
# Ours is the in-process render through the host library (hazmora_bench, CPU
# time, median of N). A peer's op is its whole process with the op minus the
# same process without it, the two run in turn (CPU time, user + system, the
# median of N such differences), with every tool held to one thread. The
# peers are chosen to do about as much work: gegl's 20 octaves (its most) for Brumora's three banks of seven, a 5x5
# box for Isolinea's blur. Needs imagemagick, gmic, gegl and ffmpeg
# (apt-get install -y imagemagick gmic gegl ffmpeg). A benchmark, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=5
core=0
effects=""
noisy=0
build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --effects) effects=",$2,"; shift 2 ;;
    --noisy) noisy=1; shift ;;
    *) build=$1; shift ;;
  esac
done
for tool in /usr/bin/convert gmic gegl ffmpeg taskset; do
  command -v "$tool" >/dev/null || { echo "bench-peers: $tool is missing" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The benchmark's own 1080p enlargement of the sample, as a PNG.
picture="$work/picture.png"
tools/bench-picture.sh "$build" "$picture"
# Ours renders the sample enlarged to 1080p, or the 1080p picture itself
# (which the enlargement leaves as it is).
ours_input=samples/sample.png
if [ "$noisy" -eq 1 ]; then
  "$build/bin/hazmora" --plugins "$build/plugins" render staticor "$picture" "$work/noisy.png" --set Amount=100
  picture="$work/noisy.png"
  ours_input=$picture
fi

export OMP_NUM_THREADS=1 MAGICK_THREAD_LIMIT=1 GEGL_THREADS=1
pin=(taskset -c "$core")
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# CPU milliseconds of one run of a shell command line, whole process (the
# children's user and system time, to the microsecond).
cpu_once() {
  python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.1f" % ((u.ru_utime + u.ru_stime) * 1000))' "${pin[@]}" bash -c "$1"
}
# A peer's op: the command with it and without it in turn, $runs pairs; the
# median of the pairs' differences, so the machine's drift cancels within
# each pair.
# ffmpeg's peers run over the picture as $ff_frames frames in one process
# (each frame decoded again, with and without the op alike), so that an op of
# a few milliseconds stands clear of the process's own noise; their
# difference is divided by the frames.
op_ms() {  # WITH WITHOUT [FRAMES]
  local frames=${3:-1}
  for _ in $(seq "$runs"); do
    awk -v a="$(cpu_once "$1")" -v b="$(cpu_once "$2")" -v n="$frames" 'BEGIN {printf "%.2f\n", (a - b) / n}'
  done | median
}

export picture work
ff_frames=20
export ff_frames
ff_null() {
  ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -filter_threads 1 -loop 1 -i "$picture" \
    -frames:v "$ff_frames" -vf "$1" -f null -
}
ff_complex() {
  ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -filter_threads 1 -loop 1 -i "$picture" \
    -frames:v "$ff_frames" -filter_complex "$1" -f null -
}
magick_op() { /usr/bin/convert "$picture" "$@" null:; }
gmic_op() { gmic -v -1 "$picture" "$@" rm; }
gegl_op() { gegl "$picture" -o "$work/gegl.ppm" -- "$@" gegl:crop width=1920 height=1080 2>/dev/null; }
export -f ff_null ff_complex magick_op gmic_op gegl_op
box5='1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1'
convolution="0m='$box5':0rdiv=1/25:1m='$box5':1rdiv=1/25:2m='$box5':2rdiv=1/25:3m='$box5':3rdiv=1/25"
cut="'if(gt(val,127),255,0)'"
bright="'if(gt(val,200),val,0)'"

# effect | peer as shown | the peer's command line with its op | the same without it
peers=(
  "whirlix|ImageMagick -swirl 180|magick_op -swirl 180|magick_op"
  "undulor|gmic wave 10|gmic_op wave 10|gmic_op"
  "cornerax|ffmpeg perspective|ff_null format=gbrap,perspective=x0=60:y0=40:x1=1880:y1=0:x2=0:y2=1080:x3=1920:y3=1040|ff_null format=gbrap"
  "brumora|gegl simplex-noise, 20 octaves|gegl_op gegl:simplex-noise iterations=20|gegl_op"
  "rararidar|gegl newsprint, one ink, one sample|gegl_op gegl:newsprint color-model=black aa-samples=1|gegl_op"
  "impastique|ImageMagick -paint 2|magick_op -paint 2|magick_op"
  "astrovel|gmic stars 10|gmic_op stars 10|gmic_op"
  "rimliner|ffmpeg lutrgb|ff_null \"format=gbrap,lutrgb=r=$cut:g=$cut:b=$cut\"|ff_null format=gbrap"
  "staticor|ffmpeg noise|ff_null format=gbrap,noise=alls=30|ff_null format=gbrap"
  "isolinea|ffmpeg convolution 5x5|ff_null \"format=gbrap,convolution=$convolution\"|ff_null format=gbrap"
  "glowrift|ffmpeg threshold+gblur+screen|ff_complex \"format=gbrap,split[a][b];[b]lutrgb=r=$bright:g=$bright:b=$bright,gblur=sigma=14[c];[a][c]blend=all_mode=screen\"|ff_null format=gbrap"
)

printf '%-10s %10s %10s %7s  %s\n' effect ours_ms peer_ms ratio peer
for entry in "${peers[@]}"; do
  IFS='|' read -r name shown with without <<<"$entry"
  [ -n "$effects" ] && [[ "$effects" != *",$name,"* ]] && continue
  ours=$("${pin[@]}" "$build/bin/hazmora_bench" --plugins "$build/plugins" --input "$ours_input" --runs "$runs" \
    --clock cpu --effects "$name" | awk '$2 == "low" {print $3}')
  frames=1
  [[ "$with" == ff_* ]] && frames=$ff_frames
  peer=$(op_ms "$with" "$without" "$frames")
  printf '%-10s %10s %10s %7s  %s\n' "$name" "$ours" "$peer" \
    "$(awk -v a="$ours" -v b="$peer" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')" "$shown"
done
