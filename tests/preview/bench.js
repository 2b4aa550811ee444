// How long the preview takes from a changed value to the new picture's
// bytes, for a 1080p input: the five warps, each with a run of slider
// changes as a drag sends them (one request at a time, each waiting for
// the last), as drafts (downsampled, low quality), full size at low quality,
// and full size at high quality (the release).
//
//   node tests/preview/bench.js [BUILD]      BUILD defaults to build/
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const root = path.resolve(__dirname, '..', '..');
const build = path.resolve(root, process.argv[2] || 'build');
const hazmora = path.join(build, 'bin', 'hazmora');

// A 1920 x 1080 opaque test picture: gradients and a checkerboard.
function picture(file) {
  const width = 1920, height = 1080;
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; ++y) {
    const row = y * (width * 4 + 1);
    for (let x = 0; x < width; ++x) {
      const at = row + 1 + x * 4;
      raw[at] = (x * 255 / width) | 0;
      raw[at + 1] = (y * 255 / height) | 0;
      raw[at + 2] = ((x >> 6) + (y >> 6)) % 2 ? 200 : 40;
      raw[at + 3] = 255;
    }
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, 'latin1');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), body])), 0);
    return Buffer.concat([head, body, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  fs.writeFileSync(file, Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]));
}

// One slider of each warp, swept as a drag would.
const warps = [
  ['QF Pinchex', 'Strength', 10, 60],
  ['QF Whirlix', 'Strength', -50, 50],
  ['QF Orbiflex', 'Strength', 10, 60],
  ['QF Undulor', 'Strength', 10, 60],
  ['QF Cornerax', 'Upper Left', 0, 200],
];

function percentile(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))]; }

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hazmora-bench-'));
  const input = path.join(dir, 'in.png');
  picture(input);
  const server = spawn(hazmora, ['preview', input, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => {
    let out = '';
    server.stdout.on('data', (c) => { out += c; const m = out.match(/:(\d+)\//); if (m) resolve(Number(m[1])); });
  });
  const base = 'http://127.0.0.1:' + port;
  const kinds = [['draft', true, 'low'], ['full low', false, 'low'], ['full high', false, 'high']];
  console.log('effect          mode        median   p90   (ms, 1920 x 1080, %d changes each)', 12);
  for (const [effect, slider, from, to] of warps) {
    const declaration = await (await fetch(base + '/api/effect?name=' + encodeURIComponent(effect))).json();
    const param = declaration.params.find((p) => p.name === slider) || declaration.params[0];
    for (const [label, draft, quality] of kinds) {
      const times = [];
      for (let i = 0; i <= 12; ++i) {
        let value = String(Math.round(from + (to - from) * i / 12));
        if (param.kind === 'point') value = value + ',' + value;
        const body = { effect, frame: 0, quality, draft, sets: [[param.name, value]] };
        const started = performance.now();
        const response = await fetch(base + '/api/render', { method: 'POST', body: JSON.stringify(body) });
        await response.arrayBuffer();
        if (!response.ok) throw new Error(effect + ': HTTP ' + response.status);
        if (i > 0) times.push(performance.now() - started);  // the first loads the module
      }
      times.sort((a, b) => a - b);
      console.log(effect.padEnd(15), label.padEnd(10), String(Math.round(percentile(times, 0.5))).padStart(7),
        String(Math.round(percentile(times, 0.9))).padStart(6));
    }
  }
  server.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
