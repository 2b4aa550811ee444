#!/usr/bin/env bash
# Writes the benchmarks' 1080p picture: the sample enlarged by the benchmark
# program's own scaling, as an 8-bit RGBA PNG.
#   tools/bench-picture.sh BUILD OUT.png
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bin/hazmora_bench" --plugins "$build/plugins" --input samples/sample.png --runs 1 --effects rimliner \
  --save "$work" >/dev/null
python3 - "$work/rimliner-low.argb" "$out" <<'PY'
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
