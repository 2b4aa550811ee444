// How long the preview takes from a changed value to the new picture's
// bytes, for a 1080p input: the five warps, each with a run of slider
// changes as a drag sends them (one request at a time, each waiting for
// the last), as drafts (downsampled, low quality), full size at low quality,
// and full size at high quality (the release). Then the same in the page in
// headless Chromium, from a slider's input event to the new picture loaded
// in the page (decoded and shown), for drafts at Fit and zoomed to 200 %.
//
//   node tests/preview/bench.js [BUILD]      BUILD defaults to build/
// (Chromium from $CHROMIUM or /usr/bin/chromium; skipped when missing.)
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const root = path.resolve(__dirname, '..', '..');
const build = process.argv[2] ? path.resolve(process.argv[2]) : path.join(root, 'build');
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

const json = { 'Content-Type': 'application/json' };

function percentile(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))]; }

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hazmora-bench-'));
  const input = path.join(dir, 'in.png');
  picture(input);
  const server = spawn(hazmora, ['preview', input, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  process.on('exit', () => server.kill('SIGTERM'));
  const port = await new Promise((resolve) => {
    let out = '';
    server.stdout.on('data', (c) => { out += c; const m = out.match(/:(\d+)\//); if (m) resolve(Number(m[1])); });
  });
  const base = 'http://127.0.0.1:' + port;
  // "draft part": what the page asks zoomed in to 200 % on a 1000 x 700 picture area (the part on screen
  // and a margin); the rest the whole layer.
  const kinds = [['draft', true, 'low'], ['draft part', true, 'low', [640, 300, 1280, 780]], ['full low', false, 'low'],
    ['full high', false, 'high']];
  // "server": the server's own median, from reading the request to the PNG
  // encoded (the rest is the worker's wait, sending and HTTP).
  console.log('effect          mode        median   p90  server  (ms, 1920 x 1080, %d changes each)', 12);
  for (const [effect, slider, from, to] of warps) {
    const declaration = await (await fetch(base + '/api/effect?name=' + encodeURIComponent(effect))).json();
    const param = declaration.params.find((p) => p.name === slider) || declaration.params[0];
    for (const [label, draft, quality, part] of kinds) {
      const times = [], served = [];
      const factors = new Set();
      for (let i = 0; i <= 12; ++i) {
        let value = String(Math.round(from + (to - from) * i / 12));
        if (param.kind === 'point') value = value + ',' + value;
        const body = { effect, frame: 0, quality, draft, sets: [[param.name, value]] };
        if (part) body.part = part;
        const started = performance.now();
        const response = await fetch(base + '/api/render', { method: 'POST', headers: json, body: JSON.stringify(body) });
        await response.arrayBuffer();
        if (!response.ok) throw new Error(effect + ': HTTP ' + response.status);
        if (i > 0) times.push(performance.now() - started);  // the first loads the module
        if (i > 0) served.push(Number(response.headers.get('X-Hazmora-Milliseconds')));
        if (draft) factors.add(response.headers.get('X-Hazmora-Downsample'));
      }
      times.sort((a, b) => a - b);
      served.sort((a, b) => a - b);
      console.log(effect.padEnd(15), label.padEnd(10), String(Math.round(percentile(times, 0.5))).padStart(7),
        String(Math.round(percentile(times, 0.9))).padStart(6), String(percentile(served, 0.5)).padStart(7),
        draft ? '  at 1/' + [...factors].join(', 1/') + ' size' : '');
    }
  }
  await everyEffectsDrafts(base);
  await inThePage(base, dir);
  server.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
}

// Drafts of every effect found: its first slider swept, over HTTP.
async function everyEffectsDrafts(base) {
  const state = await (await fetch(base + '/api/state')).json();
  console.log('\nevery effect, drafts: median / p90 (ms), the factor drafts settled at');
  for (const effect of state.effects) {
    const declaration = await (await fetch(base + '/api/effect?name=' + encodeURIComponent(effect.name))).json();
    const param = declaration.params.find((p) => p.kind === 'slider' && p.name !== 'Blend') ||
      declaration.params.find((p) => p.kind === 'slider');
    const times = [];
    let factor = '';
    for (let i = 0; i <= 8; ++i) {
      const value = String(param.slider_min + (param.slider_max - param.slider_min) * i / 8);
      const body = { effect: effect.name, frame: 0, quality: 'low', draft: true, sets: [[param.name, value]] };
      const started = performance.now();
      const response = await fetch(base + '/api/render', { method: 'POST', headers: json, body: JSON.stringify(body) });
      await response.arrayBuffer();
      if (!response.ok) throw new Error(effect.name + ': HTTP ' + response.status);
      if (i > 0) times.push(performance.now() - started);
      factor = response.headers.get('X-Hazmora-Downsample');
    }
    times.sort((a, b) => a - b);
    console.log(effect.name.padEnd(17), String(Math.round(percentile(times, 0.5))).padStart(6),
      String(Math.round(percentile(times, 0.9))).padStart(6), '  1/' + factor);
  }
}

async function inThePage(base, dir) {
  const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(chromium)) return;
  const puppeteer = require('puppeteer-core');
  
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--user-data-dir=' + path.join(dir, 'profile')];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args });
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 900 });
  await page.goto(base + '/');
  await page.waitForSelector('#effect option[value="QF Pinchex"]');
  console.log('\nin the page: slider input event to the draft picture loaded (ms)');
  // Each warp at Fit, then zoomed to 200 %, where drafts render the part on screen.
  for (const zoom of ['zoom-fit', 'zoom-200']) {
    await page.click('#' + zoom);
    for (const [effect, slider, from, to] of warps) {
      if (effect === 'QF Cornerax') continue;  // its parameters are points, dragged rather than slid
      await page.select('#effect', effect);
      // Shown: a picture of this effect, and the page waiting for nothing.
      await page.waitForFunction((short) => document.body.dataset.busy === '0' &&
        (document.getElementById('picture').dataset.args || '').startsWith('["render","' + short + '"') &&
        document.getElementById('picture').complete, { timeout: 120000 }, effect.replace(/^QF /, '').toLowerCase());
      const times = [];
      for (let i = 0; i <= 12; ++i) {
        const value = String(Math.round(from + (to - from) * i / 12));
        const ms = await page.evaluate(async (name, v) => {
          const range = document.querySelector('.param[data-name="' + name + '"] input[type=range]');
          const picture = document.getElementById('picture');
          const loaded = new Promise((resolve) => picture.addEventListener('load', resolve, { once: true }));
          const started = performance.now();
          range.value = v;
          range.dispatchEvent(new Event('input'));
          await loaded;
          return performance.now() - started;
        }, slider, value);
        if (i > 0) times.push(ms);
      }
      times.sort((a, b) => a - b);
      console.log(effect.padEnd(15), (zoom === 'zoom-fit' ? 'draft' : 'draft 200 %').padEnd(11),
        String(Math.round(percentile(times, 0.5))).padStart(6), String(Math.round(percentile(times, 0.9))).padStart(6));
    }
  }
  await browser.close();
}

main().catch((e) => { console.error(e); process.exit(1); });
