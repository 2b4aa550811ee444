#!/usr/bin/env bash
# The Slurm recipe on a real single-node cluster on this machine: starts its
# own munged, slurmctld and slurmd with a generated configuration in a
# scratch folder (its own cluster and node names, ports, socket, state,
# spool and logs; nothing under /etc is used and the machine's own daemons,
# if any run, are left alone), submits a 30-frame sequence as a 3-task
# array, a video output and a frame list with steps into a new folder
# through tools/farm/slurm-render.sh, waits, and compares every frame with
# the single-process render; shots that render refuses are refused before
# anything is submitted. Its daemons are stopped by their PIDs at the end.
# Installs slurm-wlm and munge when missing (as root, or with sudo); needs
# build/bin/hazmora.
#
#   tools/farm/test-slurm.sh [BUILD]      BUILD defaults to build
#
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="$(cd "${1:-build}" && pwd)"
hazmora="$build/bin/hazmora"
[ -x "$hazmora" ] || { echo "no $hazmora: run tools/setup.sh first" >&2; exit 2; }

tools/need-packages.sh slurm-wlm munge ffmpeg

# The daemons of these names running before the test (the machine's own):
# they must all still run when it ends. (Those of another run of this test,
# with their scratch folder, are not.)
theirs="$(for name in munged slurmctld slurmd; do pgrep -a -x "$name" || true; done | grep -v -e /hazmora-slurm. -e "<defunct>" || true)"

scratch="$(mktemp -d /tmp/hazmora-slurm.XXXXXX)"
chmod 755 "$scratch"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

source tests/tally.sh
finish() {
  local stopped="" pid command
  while read -r pid command; do
    [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || stopped+=" [$pid $command]"
  done <<<"$theirs"
  [ -z "$stopped" ] && one ok "the machine's own daemons still run ($(grep -c . <<<"$theirs" || true) of them)" \
    || one failed "the machine's own daemons still run (stopped:$stopped)"
  tally
  exit $?
}
# What a daemon that did not come up said: the end of its log and its output.
diagnose() {
  local daemon="$1" pid="$2" file
  if kill -0 "$pid" 2>/dev/null; then echo "$daemon is running (PID $pid)"; else echo "$daemon has exited"; fi
  for file in "$scratch/$daemon.log" "$scratch/$daemon.out"; do
    [ -s "$file" ] || continue
    echo "--- the end of $file"
    tail -n 20 "$file" || true
  done
}

# munge: its own key, socket and files.
mkdir -p "$scratch/munge"
chmod 700 "$scratch/munge"
dd if=/dev/urandom of="$scratch/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$scratch/munge/munge.key"
socket="$scratch/munge/munge.socket"
munged --foreground --force --key-file="$scratch/munge/munge.key" --socket="$socket" \
  --pid-file="$scratch/munge/munged.pid" --log-file="$scratch/munge/munged.log" \
  --seed-file="$scratch/munge/munged.seed" >"$scratch/munge/stdout.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { cat "$scratch/munge/"*.log || true; one failed "munged started"; finish; }

# A pair of ports above the usual ones, and names of its own.
port=$((20000 + RANDOM % 20000))
node="hazmora-test-$port"
cpus="$(nproc)"
memory="$(awk '/MemTotal/ { print int($2 / 1024 / 2) }' /proc/meminfo)"
mkdir -p "$scratch/state" "$scratch/spool" "$scratch/logs" "$scratch/shot"
export SLURM_CONF="$scratch/slurm.conf"
cat >"$SLURM_CONF" <<CONF
ClusterName=hazmora$port
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
SlurmUser=$(id -un)
SlurmdUser=root
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/slurmctld.log
SlurmdLogFile=$scratch/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
MinJobAge=30
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
slurmctld -D -i -f "$SLURM_CONF" >"$scratch/slurmctld.out" 2>&1 &
controller=$!
pids+=("$controller")
slurmd -D -N "$node" -f "$SLURM_CONF" >"$scratch/slurmd.out" 2>&1 &
daemon=$!
pids+=("$daemon")
idle=0
for _ in $(seq 150); do
  if sinfo -h -N -o '%T' 2>/dev/null | grep -qx idle; then idle=1; break; fi
  sleep 0.2
done
if [ "$idle" = 0 ]; then
  diagnose slurmctld "$controller"
  diagnose slurmd "$daemon"
  echo "sinfo says: $(sinfo -h -N -o '%N %T %E' 2>&1 || true)"
  one failed "the node came up idle"
  finish
fi
one ok "a single-node cluster is up ($node, $cpus CPUs, ports $port and $((port + 1)))"

# A 30-frame plate, 1001 to 1030, and the single-process reference.
for f in $(seq 1001 1030); do cp samples/sample.png "$scratch/shot/plate.$f.png"; done
mkdir -p "$scratch/shot/reference" "$scratch/shot/farm"
"$hazmora" render redureda "$scratch/shot/plate.####.png" "$scratch/shot/reference/snow.####.png" -j 1 \
  --progress none --set "Number of Flakes=400"

status=0
tools/farm/slurm-render.sh --tasks 3 --hazmora "$hazmora" --wait \
  --sbatch "--output=$scratch/logs/%A_%a.out" --sbatch "--chdir=$scratch" \
  redureda "$scratch/shot/plate.####.png" "$scratch/shot/farm/snow.####.png" --frames 1001-1030 \
  --set "Number of Flakes=400" >"$scratch/submit.out" 2>&1 || status=$?
if [ "$status" = 0 ]; then one ok "the array ran (job $(head -1 "$scratch/submit.out"))"
else cat "$scratch/submit.out" "$scratch/logs/"*.out 2>/dev/null; one failed "the array ran (status $status)"; fi
tasks="$(ls "$scratch/logs" | wc -l)"
[ "$tasks" = 3 ] && one ok "three tasks" || one failed "three tasks (saw $tasks)"
same=0
for f in $(seq 1001 1030); do
  cmp -s "$scratch/shot/reference/snow.$f.png" "$scratch/shot/farm/snow.$f.png" && same=$((same + 1))
done
[ "$same" = 30 ] && one ok "all 30 frames equal the single-process render" \
  || one failed "all 30 frames equal the single-process render ($same did)"
extra="$(ls -A "$scratch/shot/farm" | grep -cv '^snow\.10[0-3][0-9]\.png$' || true)"
[ "$extra" = 0 ] && one ok "nothing else written" || one failed "nothing else written ($extra other files)"

# A requeue: the same submission again renders nothing new.
before="$(stat -c %Y "$scratch/shot/farm/snow.1015.png")"
tools/farm/slurm-render.sh --tasks 3 --hazmora "$hazmora" --wait --sbatch "--output=$scratch/logs/again_%a.out" \
  redureda "$scratch/shot/plate.####.png" "$scratch/shot/farm/snow.####.png" --frames 1001-1030 \
  --set "Number of Flakes=400" >/dev/null 2>&1 && status=0 || status=$?
after="$(stat -c %Y "$scratch/shot/farm/snow.1015.png")"
rendered="$(cat "$scratch/logs/again_"*.out | grep -c '"frame"' || true)"
[ "$status" = 0 ] && [ "$before" = "$after" ] && [ "$rendered" = 0 ] && one ok "a resubmission skips the frames on disk" \
  || one failed "a resubmission skips the frames on disk (status $status, $rendered frames rendered)"

# A video output: the tasks' frames encoded by the final task, as a single
# process encodes its own render.
render_options=(--set "Number of Flakes=400" --codec ffv1)
"$hazmora" render redureda "$scratch/shot/plate.####.png" "$scratch/shot/reference/snow.mkv" --frames 1001-1030 \
  -j 1 --progress none "${render_options[@]}"
tools/farm/slurm-render.sh --tasks 3 --hazmora "$hazmora" --wait --sbatch "--output=$scratch/logs/video_%A_%a.out" \
  redureda "$scratch/shot/plate.####.png" "$scratch/shot/video/snow.mkv" --frames 1001-1030 \
  "${render_options[@]}" >"$scratch/submit.out" 2>&1 && status=0 || status=$?
frames_of() { ffmpeg -v error -i "$1" -f framemd5 - 2>&1 | grep -v '^#' || true; }
reference="$(frames_of "$scratch/shot/reference/snow.mkv")"
farm="$(frames_of "$scratch/shot/video/snow.mkv")"
count="$(grep -c . <<<"$farm" || true)"
if [ "$status" = 0 ] && [ "$count" = 30 ] && [ "$farm" = "$reference" ]; then
  one ok "a video output's 30 frames equal the single-process render's"
else
  cat "$scratch/submit.out" "$scratch/logs/video_"*.out 2>/dev/null || true
  one failed "a video output's 30 frames equal the single-process render's (status $status, $count frames)"
fi

# A frame list with steps, the user's -j, into a folder that is not there yet.
tools/farm/slurm-render.sh --tasks 3 --hazmora "$hazmora" --wait --sbatch "--output=$scratch/logs/list_%A_%a.out" \
  redureda "$scratch/shot/plate.####.png" "$scratch/shot/new/folder/snow.####.png" --frames 1001-1030x7,1002 -j 2 \
  --set "Number of Flakes=400" >"$scratch/submit.out" 2>&1 && status=0 || status=$?
wanted="snow.1001.png snow.1002.png snow.1008.png snow.1015.png snow.1022.png snow.1029.png"
written="$(ls "$scratch/shot/new/folder" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"
same=0
for name in $wanted; do
  cmp -s "$scratch/shot/reference/$name" "$scratch/shot/new/folder/$name" && same=$((same + 1))
done
if [ "$status" = 0 ] && [ "$written" = "$wanted" ] && [ "$same" = 6 ]; then
  one ok "a frame list with steps and -j 2 renders its 6 frames into a new folder"
else
  cat "$scratch/submit.out" "$scratch/logs/list_"*.out 2>/dev/null || true
  one failed "a frame list with steps and -j 2 renders its 6 frames into a new folder (status $status, $same equal: $written)"
fi

# Shots render would refuse are refused before anything is submitted, with
# render's own exit code and line, and leave no folder made for them.
refused=(
  "--frames 0-99999999999999999999|2|--frames takes"
  "--frames 1001-1040|3|outside the input's frames"
  "--frames 1001-1030 --set Nope=1|2|Nope"
  "--frames 1001-1030 -j 0|2|--jobs"
)
for case in "${refused[@]}"; do
  IFS='|' read -r options code says <<<"$case"
  read -r -a options <<<"$options"
  tools/farm/slurm-render.sh --tasks 3 --hazmora "$hazmora" --wait --sbatch "--output=$scratch/logs/refused_%A_%a.out" \
    redureda "$scratch/shot/plate.####.png" "$scratch/shot/refused/new/snow.####.png" "${options[@]}" \
    >"$scratch/submit.out" 2>&1 && status=0 || status=$?
  submitted="$(ls "$scratch/logs" | grep -c '^refused_' || true)"
  if [ "$status" = "$code" ] && [ "$submitted" = 0 ] && grep -qF -- "$says" "$scratch/submit.out" &&
    [ ! -e "$scratch/shot/refused" ]; then
    one ok "refused before submitting: ${case%%|*}"
  else
    cat "$scratch/submit.out"
    one failed "refused before submitting: ${case%%|*} (status $status, $submitted tasks ran$(
      [ -e "$scratch/shot/refused" ] && echo ", a folder was left"))"
  fi
done
finish
