#!/usr/bin/env bash
# Benchmarks every effect at low and high quality on a 1080p picture.
#   tools/bench.sh [--runs N] [--effects a,b] [--compare REF_BUILD] [BUILD]
# Prints, per effect and quality, the in-process render time (median of N
# renders through the host library) and the whole `hazmora render` process
# (median of N runs), and the command line's start-up and a PNG pass-through
# (Blend 0: reading and writing the picture). With --compare, the same for
# the build REF_BUILD, the ratios new / reference, and a check that every
# output is byte-identical between the two builds.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
effects=""
reference=""
build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --effects) effects=$2; shift 2 ;;
    --compare) reference=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A 1080p picture made from the sample by the benchmark's own enlargement.
picture="$work/picture.png"
"$build/bin/hazmora_bench" --plugins "$build/plugins" --input samples/sample.png --runs 1 --effects rimliner \
  --save "$work" >/dev/null
python3 - "$work/rimliner-low.argb" "$picture" <<'PY'
import struct, sys, zlib
raw = open(sys.argv[1], 'rb').read()
w, h = 1920, 1080
rows = bytearray()
for y in range(h):
    line = raw[y * w * 4:(y + 1) * w * 4]
    pixels = bytearray(w * 4)
    pixels[0::4], pixels[1::4], pixels[2::4], pixels[3::4] = line[1::4], line[2::4], line[3::4], line[0::4]
    rows += b'\0' + pixels
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) + \
      chunk(b'IDAT', zlib.compress(bytes(rows), 6)) + chunk(b'IEND', b'')
open(sys.argv[2], 'wb').write(png)
PY

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Whole-process seconds of a command, median of $runs.
whole() {
  for _ in $(seq "$runs"); do
    /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -1
  done | median
}

measure() {  # BUILD OUT_DIR -> table in OUT_DIR/table
  local b=$1 out=$2
  mkdir -p "$out"
  local effect_args=()
  [ -n "$effects" ] && effect_args=(--effects "$effects")
  "$b/bin/hazmora_bench" --plugins "$b/plugins" --input samples/sample.png --runs "$runs" --save "$out" \
    "${effect_args[@]}" | tail -n +2 >"$out/op"
  : >"$out/table"
  while read -r name quality op _; do
    local secs
    secs=$(whole "$b/bin/hazmora" --plugins "$b/plugins" render "$name" "$picture" "$work/out.png" --quality "$quality")
    printf '%-14s %-5s %10s %10s\n' "$name" "$quality" "$op" "$(awk -v s="$secs" 'BEGIN{printf "%.1f", s*1000}')" >>"$out/table"
  done <"$out/op"
  local start pass
  start=$(whole "$b/bin/hazmora" --help)
  pass=$(whole "$b/bin/hazmora" --plugins "$b/plugins" render rimliner "$picture" "$work/out.png" --set Blend=0)
  echo "start-up $(awk -v s="$start" 'BEGIN{printf "%.1f", s*1000}') ms; PNG pass-through $(awk -v s="$pass" 'BEGIN{printf "%.1f", s*1000}') ms" >"$out/fixed"
}

measure "$build" "$work/new"
if [ -z "$reference" ]; then
  printf '%-14s %-5s %10s %10s\n' effect qual op_ms whole_ms
  cat "$work/new/table"
  cat "$work/new/fixed"
  exit 0
fi
measure "$reference" "$work/ref"
printf '%-14s %-5s %10s %10s %10s %10s %8s %8s\n' effect qual op_ms ref_op whole_ms ref_whole op_x whole_x
paste "$work/new/table" "$work/ref/table" | awk '{printf "%-14s %-5s %10s %10s %10s %10s %8.2f %8.2f\n", $1, $2, $3, $7, $4, $8, $3/$7, $4/$8}'
echo "new: $(cat "$work/new/fixed")"
echo "reference: $(cat "$work/ref/fixed")"
differ=0
for f in "$work"/new/*.argb; do
  cmp -s "$f" "$work/ref/$(basename "$f")" || { echo "pixels differ: $(basename "$f" .argb)"; differ=1; }
done
[ "$differ" -eq 0 ] && echo "every output is identical to the reference's"
exit "$differ"
