#!/usr/bin/env bash
# Renders a shot on a Slurm cluster as a job array: each task renders one
# chunk of the frames with `hazmora render --frames LIST --skip-existing`, so
# a requeued or re-submitted task only renders what is missing. When OUTPUT
# is a video, the tasks render PNG frames beside it (OUTPUT.frames/) and a
# final task, run once every chunk has succeeded, encodes them in order.
#
#   tools/farm/slurm-render.sh [--tasks N] [--hazmora PATH] [--wait] [--sbatch ARG]...
#       EFFECT INPUT OUTPUT [--frames LIST] [render options...]
#
#   --tasks N       array tasks (default 10); each gets an equal share of the frames
#   --hazmora PATH  the hazmora program every node runs (default: hazmora on PATH)
#   --wait          return when the shot is done, with its exit status
#   --sbatch ARG    passed to sbatch (repeat it): --sbatch --partition=render --sbatch --cpus-per-task=8
#
# --frames takes what render takes (1001-1100, 1-100x5, 10,20,30-40; default
# every frame of the input). Each task runs -j $SLURM_CPUS_PER_TASK workers
# (1 when unset) unless -j N is given. The shot is checked with `hazmora
# render --dry-run` before anything is submitted, and the output's folder is
# made. Prints the job id of the array (and of the encoding task) on stdout.
set -euo pipefail

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

# A chunk of the array, run by Slurm: --task CHUNKS JOBS HAZMORA EFFECT INPUT OUTPUT [options...]
# CHUNKS holds every task's frame list, separated by blanks; JOBS is empty
# for the task's CPUs.
if [ "${1:-}" = "--task" ]; then
  id="${SLURM_ARRAY_TASK_ID:?run by sbatch --array}"
  read -r -a chunks <<<"$2"
  jobs="${3:-${SLURM_CPUS_PER_TASK:-1}}" hazmora="$4"
  shift 4
  [ "$id" -lt "${#chunks[@]}" ] || exit 0
  effect="$1" input="$2" output="$3"
  shift 3
  exec "$hazmora" render "$effect" "$input" "$output" --frames "${chunks[$id]}" --skip-existing \
    -j "$jobs" --progress json "$@"
fi

# The final task of a video output: --encode JOBS HAZMORA FRAMES LIST OUTPUT [options...]
if [ "${1:-}" = "--encode" ]; then
  jobs="${2:-${SLURM_CPUS_PER_TASK:-1}}" hazmora="$3"
  shift 3
  exec "$hazmora" encode "$1" "$3" --frames "$2" -j "$jobs" --progress none "${@:4}"
fi

usage() {
  sed -n '2,20p' "$self" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
refuse() {
  echo "slurm-render.sh: $1" >&2
  exit 2
}

tasks=10
hazmora=hazmora
wait=()
sbatch_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tasks) tasks="${2:-}"; shift 2 || usage ;;
    --hazmora) hazmora="${2:-}"; shift 2 || usage ;;
    --wait) wait=(--wait); shift ;;
    --sbatch) sbatch_args+=("${2:-}"); shift 2 || usage ;;
    *) break ;;
  esac
done
[ $# -ge 3 ] || usage
effect="$1" input="$2" output="$3"
shift 3

# The options the tasks set themselves are taken out of render's; the
# encoding task takes the video's own.
frames=""
jobs=""
rest=()
encode_options=()
while [ $# -gt 0 ]; do
  option="$1" value="" shifts=2
  case "$option" in
    --*=*) value="${option#*=}" option="${option%%=*}" shifts=1 ;;
    -j?*) value="${option#-j}" option=-j shifts=1 ;;
    *) value="${2:-}" ;;
  esac
  case "$option" in
    --frames | --frame) frames="$value" ;;
    -j | --jobs) jobs="$value" ;;
    --progress) ;;
    --skip-existing) shifts=1 ;;
    --fps | --codec | --crf) encode_options+=("$option" "$value"); rest+=("$option" "$value") ;;
    *) rest+=("$1"); shifts=1 ;;
  esac
  [ $# -ge "$shifts" ] || refuse "$option takes a value"
  shift "$shifts"
done
[[ "$tasks" =~ ^[1-9][0-9]{0,5}$ ]] || refuse "--tasks takes a count from 1 to 999999"
hazmora="$(command -v "$hazmora")" || refuse "no hazmora program"

video=0
case "${output,,}" in
  *.mp4 | *.mov | *.mkv | *.avi | *.webm | *.m4v | *.mxf) video=1 ;;
esac
frames_out="$output"
if [ "$video" = 1 ]; then frames_out="$output.frames/frame.#######.png"; fi
# The nodes write into the folder: it is made here, once, before they start,
# and taken away again (what of it was made) when nothing is submitted.
folder="$(dirname "$frames_out")"
made=()  # deepest first
until [ -d "$folder" ] || [ "$folder" = . ] || [ "$folder" = / ]; do
  made+=("$folder")
  folder="$(dirname "$folder")"
done
mkdir -p "$(dirname "$frames_out")" || refuse "cannot make the folder of $frames_out"
unmake() {
  local dir
  for dir in "${made[@]}"; do rmdir "$dir" 2>/dev/null || true; done
}

# The shot as every task will run it, checked by render itself; its plan is
# the frames as a frame list, one item a line.
frame_option=()
[ -n "$frames" ] && frame_option=(--frames "$frames")
status=0
plan="$("$hazmora" render "$effect" "$input" "$frames_out" "${frame_option[@]}" -j "${jobs:-1}" \
  --progress json --dry-run "${rest[@]}")" || status=$?
if [ "$status" != 0 ] || [ -z "$plan" ]; then
  unmake
  [ "$status" != 0 ] && exit "$status"
  refuse "the shot has no frames to render"
fi

# The plan cut into equal shares of frames, one frame list a task (awk's
# doubles hold frame numbers exactly: render allows at most 10^15).
chunks="$(awk -v tasks="$tasks" '
  { n = split($0, part, /x/); step = n > 1 ? part[2] : 1
    if (match(part[1], /^-?[0-9]+-/)) { first = substr(part[1], 1, RLENGTH - 1); last = substr(part[1], RLENGTH + 1) }
    else { first = part[1]; last = part[1] }
    firsts[NR] = first + 0; steps[NR] = step + 0; counts[NR] = (last - first) / step + 1; total += counts[NR] }
  END {
    size = int((total + tasks - 1) / tasks); task = ""; taken = 0
    for (i = 1; i <= NR; i++) {
      done = 0
      while (done < counts[i]) {
        take = counts[i] - done; if (take > size - taken) take = size - taken
        from = firsts[i] + done * steps[i]; to = from + (take - 1) * steps[i]
        item = sprintf("%.0f", from)
        if (take > 1) item = item sprintf("-%.0f", to) (steps[i] > 1 ? sprintf("x%.0f", steps[i]) : "")
        task = task (task == "" ? "" : ",") item; taken += take; done += take
        if (taken == size) { printf "%s ", task; task = ""; taken = 0 }
      }
    }
    if (task != "") printf "%s", task
  }' <<<"$plan")"
read -r -a chunk_list <<<"$chunks"
whole="$(paste -sd, <<<"$plan")"

array_args=("${sbatch_args[@]}" --parsable --job-name="hazmora-$effect" --array="0-$((${#chunk_list[@]} - 1))")
task_args=("$self" --task "${chunk_list[*]}" "$jobs" "$hazmora" "$effect" "$input" "$frames_out" "${rest[@]}")
if [ "$video" = 1 ]; then
  job="$(sbatch "${array_args[@]}" "${task_args[@]}")"
  echo "$job"
  sbatch "${sbatch_args[@]}" "${wait[@]}" --parsable --job-name="hazmora-encode" --dependency="afterok:$job" \
    "$self" --encode "$jobs" "$hazmora" "$frames_out" "$whole" "$output" "${encode_options[@]}"
else
  sbatch "${array_args[@]}" "${wait[@]}" "${task_args[@]}"
fi
