#!/usr/bin/env bash
# Renders a shot on a Slurm cluster as a job array: each task renders one
# chunk of the frames with `hazmora render --frames A-B --skip-existing`, so
# a requeued or re-submitted task only renders what is missing. When OUTPUT
# is a video, the tasks render PNG frames beside it and a final task, run
# once every chunk has succeeded, encodes them in order.
#
#   tools/farm/slurm-render.sh [--tasks N] [--hazmora PATH] [--wait] [--sbatch ARG]...
#       EFFECT INPUT OUTPUT --frames FIRST-LAST [render options...]
#
#   --tasks N       array tasks (default 10); each gets a contiguous chunk
#   --hazmora PATH  the hazmora program every node runs (default: hazmora on PATH)
#   --wait          return when the shot is done, with its exit status
#   --sbatch ARG    passed to sbatch (repeat it): --sbatch --partition=render --sbatch --cpus-per-task=8
#
# Each task runs -j $SLURM_CPUS_PER_TASK workers (1 when unset). Prints the
# job id of the array (and of the encoding task) on stdout.
set -euo pipefail

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

# A chunk of the array, run by Slurm: --task TASKS FIRST LAST HAZMORA EFFECT INPUT OUTPUT [options...]
if [ "${1:-}" = "--task" ]; then
  shift
  tasks="$1" first="$2" last="$3" hazmora="$4"
  shift 4
  id="${SLURM_ARRAY_TASK_ID:?run by sbatch --array}"
  count=$((last - first + 1))
  size=$(((count + tasks - 1) / tasks))
  from=$((first + id * size))
  to=$((from + size - 1))
  [ "$to" -le "$last" ] || to="$last"
  [ "$from" -le "$last" ] || exit 0
  effect="$1" input="$2" output="$3"
  shift 3
  exec "$hazmora" render "$effect" "$input" "$output" --frames "$from-$to" --skip-existing \
    -j "${SLURM_CPUS_PER_TASK:-1}" --progress json "$@"
fi

# The final task of a video output: --encode HAZMORA FRAMES OUTPUT [options...]
if [ "${1:-}" = "--encode" ]; then
  hazmora="$2"
  shift 2
  exec "$hazmora" encode "$@" -j "${SLURM_CPUS_PER_TASK:-1}" --progress none
fi

tasks=10
hazmora=hazmora
wait=()
sbatch_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tasks) tasks="$2"; shift 2 ;;
    --hazmora) hazmora="$2"; shift 2 ;;
    --wait) wait=(--wait); shift ;;
    --sbatch) sbatch_args+=("$2"); shift 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 3 ]; then
  sed -n '2,18p' "$self" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
effect="$1" input="$2" output="$3"
shift 3
frames=""
rest=()
encode_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --frames) frames="$2"; shift 2 ;;
    --fps | --codec | --crf) encode_options+=("$1" "$2"); rest+=("$1" "$2"); shift 2 ;;
    *) rest+=("$1"); shift ;;
  esac
done
if ! [[ "$frames" =~ ^(-?[0-9]+)-(-?[0-9]+)$ ]] || [ "${BASH_REMATCH[1]}" -gt "${BASH_REMATCH[2]}" ]; then
  echo "slurm-render.sh: --frames FIRST-LAST is required" >&2
  exit 2
fi
first="${BASH_REMATCH[1]}" last="${BASH_REMATCH[2]}"
[[ "$tasks" =~ ^[1-9][0-9]*$ ]] || { echo "slurm-render.sh: --tasks takes a count" >&2; exit 2; }
hazmora="$(command -v "$hazmora")" || { echo "slurm-render.sh: no hazmora program" >&2; exit 2; }
count=$((last - first + 1))
[ "$tasks" -le "$count" ] || tasks="$count"

video=0
case "${output,,}" in
  *.mp4 | *.mov | *.mkv | *.avi | *.webm | *.m4v | *.mxf) video=1 ;;
esac
frames_out="$output"
if [ "$video" = 1 ]; then
  mkdir -p "$output.frames"
  frames_out="$output.frames/frame.#######.png"
fi

array_args=("${sbatch_args[@]}" --parsable --job-name="hazmora-$effect" --array="0-$((tasks - 1))")
if [ "$video" = 1 ]; then
  job="$(sbatch "${array_args[@]}" "$self" --task "$tasks" "$first" "$last" "$hazmora" \
    "$effect" "$input" "$frames_out" "${rest[@]}")"
  echo "$job"
  sbatch "${sbatch_args[@]}" "${wait[@]}" --parsable --job-name="hazmora-encode" --dependency="afterok:$job" \
    "$self" --encode "$hazmora" "$frames_out" "$output" "${encode_options[@]}"
else
  sbatch "${array_args[@]}" "${wait[@]}" "$self" --task "$tasks" "$first" "$last" "$hazmora" \
    "$effect" "$input" "$frames_out" "${rest[@]}"
fi
