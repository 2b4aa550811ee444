#!/usr/bin/env bash
# Benchmarks every effect at low and high quality on a 1080p picture.
#   tools/bench.sh [--runs N] [--effects a,b] [--compare REF_BUILD] [BUILD]
# Prints, per effect and quality, the in-process render time (median of N
# renders through the host library) of the 1080p picture and of a noisy one
# (the picture through Staticor at Amount 100), and the whole `hazmora render` process
# (median of N runs), and the command line's start-up (--help, list, a 16 x 16
# PNG render) and PNG pass-throughs (Blend 0: reading and writing the picture)
# of the 1080p picture and of a noisy one, beside ffmpeg's, and the host's
# copies at twice and at half the size on one core, at every depth. Then the op time of every
# effect at 8 bits, at 16 bits and in float (the picture converted as the host
# converts it, rendered through SmartFX at that depth), with the 16/8 and
# float/8 ratios. With --compare, the same for the build REF_BUILD, the ratios
# new / reference, and a check that every output, at every depth, is
# byte-identical between the two builds.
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
tools/bench-picture.sh "$build" "$picture"

# A 16 x 16 picture for the start-up, and a noisy 1080p one.
tiny="$work/tiny.png"
python3 - "$tiny" <<'PY'
import struct, sys, zlib
w = h = 16
rows = b''.join(b'\0' + bytes(v for x in range(w) for v in (x * 16, y * 16, 128, 255)) for y in range(h))
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) +
                              chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
PY
noisy="$work/noisy.png"
"$build/bin/hazmora" --plugins "$build/plugins" render staticor "$picture" "$noisy" --set Amount=100

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Whole-process wall seconds of a command, median of $runs.
whole() {
  for _ in $(seq "$runs"); do
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    local end=$EPOCHREALTIME
    awk -v a="$start" -v b="$end" 'BEGIN{printf "%.4f\n", b - a}'
  done | median
}
ms() { awk -v s="$1" 'BEGIN{printf "%.1f", s*1000}'; }

measure() {  # BUILD OUT_DIR -> table in OUT_DIR/table
  local b=$1 out=$2
  mkdir -p "$out"
  local effect_args=()
  [ -n "$effects" ] && effect_args=(--effects "$effects")
  "$b/bin/hazmora_bench" --plugins "$b/plugins" --input samples/sample.png --runs "$runs" --save "$out" \
    "${effect_args[@]}" | tail -n +2 >"$out/op"
  # The same renders of the noisy picture (1080p already, which the
  # enlargement leaves as it is), where busy pictures cost some effects more.
  mkdir -p "$out/noisy"
  "$b/bin/hazmora_bench" --plugins "$b/plugins" --input "$noisy" --runs "$runs" --save "$out/noisy" \
    "${effect_args[@]}" | tail -n +2 | awk '{print $3}' >"$out/noisy_op"
  # The host's copies at twice and at half the picture's size, one thread's CPU
  # time (a build from before --copies says n/a).
  "$b/bin/hazmora_bench" --input samples/sample.png --runs "$runs" --save "$out" --clock cpu --copies on 2>/dev/null |
    tail -n +2 | awk '{printf "%s %s %s ms", (NR > 1 ? "," : ""), $2, $3}' >"$out/copies" || true
  [ -s "$out/copies" ] || echo " n/a" >"$out/copies"
  for depth in 16 float; do
    local deep_copies
    deep_copies=$("$b/bin/hazmora_bench" --input samples/sample.png --runs "$runs" --save "$out" --clock cpu \
      --copies on --depth "$depth" 2>/dev/null | tail -n +2 | awk '{printf "%s %s %s ms", (NR > 1 ? "," : ""), $2, $3}') ||
      true
    echo "; at $depth:${deep_copies:- n/a}" >>"$out/copies"
  done
  tr -d '\n' <"$out/copies" >"$out/copies.line" && mv "$out/copies.line" "$out/copies"
  # Each effect at 16 bits and in float (a build from before --depth says n/a).
  for depth in 16 float; do
    mkdir -p "$out/deep"
    "$b/bin/hazmora_bench" --plugins "$b/plugins" --input samples/sample.png --runs "$runs" --save "$out/deep" \
      --depth "$depth" "${effect_args[@]}" 2>/dev/null | tail -n +2 | awk '{print $3}' >"$out/op_$depth" || true
    [ -s "$out/op_$depth" ] || awk '{print "n/a"}' "$out/op" >"$out/op_$depth"
  done
  paste -d ' ' "$out/op" "$out/op_16" "$out/op_float" | awk '
    function ratio(a, b) { return a == "n/a" ? "n/a" : sprintf("%.2f", a / b) }
    {printf "%-14s %-5s %9s %9s %9s %7s %7s\n", $1, $2, $3, $6, $7, ratio($6, $3), ratio($7, $3)}' >"$out/depths"
  : >"$out/table"
  while read -r name quality op _ <&3 && read -r noisy_op <&4; do
    local secs
    secs=$(whole "$b/bin/hazmora" --plugins "$b/plugins" render "$name" "$picture" "$work/out.png" --quality "$quality")
    printf '%-14s %-5s %10s %10s %10s\n' "$name" "$quality" "$op" "$noisy_op" "$(ms "$secs")" >>"$out/table"
  done 3<"$out/op" 4<"$out/noisy_op"
  local help list first pass noise
  help=$(whole "$b/bin/hazmora" --help)
  list=$(whole "$b/bin/hazmora" --plugins "$b/plugins" list)
  first=$(whole "$b/bin/hazmora" --plugins "$b/plugins" render rimliner "$tiny" "$work/out.png")
  pass=$(whole "$b/bin/hazmora" --plugins "$b/plugins" render rimliner "$picture" "$work/out.png" --set Blend=0)
  noise=$(whole "$b/bin/hazmora" --plugins "$b/plugins" render rimliner "$noisy" "$work/out.png" --set Blend=0)
  echo "start-up: --help $(ms "$help") ms, list $(ms "$list") ms, a 16x16 PNG render $(ms "$first") ms;" \
    "PNG pass-through $(ms "$pass") ms, noisy $(ms "$noise") ms" >"$out/fixed"
}

measure "$build" "$work/new"
ffmpeg_pass="ffmpeg pass-through (ffmpeg -i in.png out.png): $(ms "$(whole ffmpeg -v error -y -i "$picture" "$work/ff.png")") ms,"
ffmpeg_pass+=" noisy $(ms "$(whole ffmpeg -v error -y -i "$noisy" "$work/ff.png")") ms"
if [ -z "$reference" ]; then
  printf '%-14s %-5s %10s %10s %10s\n' effect qual op_ms noisy_ms whole_ms
  cat "$work/new/table"
  cat "$work/new/fixed"
  echo "copies on one core:$(cat "$work/new/copies")"
  echo "$ffmpeg_pass"
  echo "op time by depth ($(uptime | sed 's/.*load/load/')):"
  printf '%-14s %-5s %9s %9s %9s %7s %7s\n' effect qual op8_ms op16_ms float_ms 16/8 float/8
  cat "$work/new/depths"
  exit 0
fi
measure "$reference" "$work/ref"
printf '%-14s %-5s %9s %9s %9s %9s %9s %9s %7s %7s %7s\n' effect qual op_ms ref_op noisy_ms ref_noisy whole_ms \
  ref_whole op_x noisy_x whole_x
paste "$work/new/table" "$work/ref/table" | awk '{printf "%-14s %-5s %9s %9s %9s %9s %9s %9s %7.2f %7.2f %7.2f\n",
  $1, $2, $3, $8, $4, $9, $5, $10, $3/$8, $4/$9, $5/$10}'
echo "new: $(cat "$work/new/fixed")"
echo "reference: $(cat "$work/ref/fixed")"
echo "copies on one core, new:$(cat "$work/new/copies"); reference:$(cat "$work/ref/copies")"
echo "$ffmpeg_pass"
echo "op time by depth, new ($(uptime | sed 's/.*load/load/')):"
printf '%-14s %-5s %9s %9s %9s %7s %7s %9s %9s\n' effect qual op8_ms op16_ms float_ms 16/8 float/8 ref_op16 ref_float
paste -d ' ' "$work/new/depths" "$work/ref/depths" | awk '{printf "%-14s %-5s %9s %9s %9s %7s %7s %9s %9s\n",
  $1, $2, $3, $4, $5, $6, $7, $11, $12}'
differ=0
for f in "$work"/new/*.argb; do
  # A reference from before the copies' timing has no copies to compare.
  case "$(basename "$f")" in copy-*) [ -e "$work/ref/$(basename "$f")" ] || continue ;; esac
  cmp -s "$f" "$work/ref/$(basename "$f")" || { echo "pixels differ: $(basename "$f" .argb)"; differ=1; }
done
for f in "$work"/new/deep/*.argb; do
  # A reference from before --depth has no deep outputs to compare.
  [ -e "$work/ref/deep/$(basename "$f")" ] || continue
  cmp -s "$f" "$work/ref/deep/$(basename "$f")" || { echo "pixels differ: $(basename "$f" .argb)"; differ=1; }
done
for f in "$work"/new/noisy/*.argb; do
  cmp -s "$f" "$work/ref/noisy/$(basename "$f")" || { echo "pixels differ: $(basename "$f" .argb), noisy"; differ=1; }
done
[ "$differ" -eq 0 ] && echo "every output is identical to the reference's"
exit "$differ"
