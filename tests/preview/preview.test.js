// The preview page in headless Chromium: pick Pinchex, move a slider, drag
// its centre on the picture, and check that the picture on screen is the
// picture `hazmora render` makes from the command line the page shows; a
// preset saved from the page renders the same file; a module that crashes
// shows an error and the next render works; requests outside are refused.
//
//   HAZMORA_BUILD=build node --test tests/preview/preview.test.js
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const puppeteer = require('puppeteer-core');

const root = path.resolve(__dirname, '..', '..');
const build = path.resolve(root, process.env.HAZMORA_BUILD || 'build');
const hazmora = path.join(build, 'bin', 'hazmora');

// The pixels of an 8-bit RGBA or RGB PNG, as RGBA.
function decodePng(bytes) {
  assert.deepStrictEqual([...bytes.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
  let width = 0, height = 0, channels = 0;
  const data = [];
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.strictEqual(body[8], 8, 'bit depth');
      assert.strictEqual(body[12], 0, 'interlace');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, 'colour type ' + body[9]);
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? rows[y * stride + x - channels] : 0;
      const b = y > 0 ? rows[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? rows[(y - 1) * stride + x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      rows[y * stride + x] = v & 255;
    }
  }
  const rgba = Buffer.alloc(width * height * 4, 255);
  for (let i = 0; i < width * height; ++i) rows.copy(rgba, i * 4, i * channels, i * channels + channels);
  return { width, height, rgba };
}

function samePixels(a, b) {
  assert.strictEqual(a.width, b.width);
  assert.strictEqual(a.height, b.height);
  assert.ok(a.rgba.equals(b.rgba), 'the pixels differ');
}

// The first line of the answer to a request no browser would send.
function rawRequest(port, request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(request));
    let reply = '';
    socket.on('data', (chunk) => { reply += chunk.toString('latin1'); });
    socket.on('end', () => resolve(reply.split('\r\n')[0]));
    socket.on('error', reject);
  });
}

function startServer(plugins, input) {
  return new Promise((resolve, reject) => {
    const server = spawn(hazmora, ['--plugins', plugins, 'preview', input, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (match) resolve({ server, port: Number(match[1]) });
    });
    server.on('exit', (code) => reject(new Error('the preview server ended with ' + code)));
  });
}

async function waitForFile(file) {
  for (let i = 0; i < 200 && !fs.existsSync(file); ++i) await new Promise((r) => setTimeout(r, 50));
  assert.ok(fs.existsSync(file), 'no download ' + file);
}

test('the preview page renders what the command line renders', { timeout: 120000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hazmora-preview-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const plugins = path.join(dir, 'plugins');
  fs.mkdirSync(plugins);
  fs.symlinkSync(path.join(build, 'plugins', 'QF_Pinchex.AEX'), path.join(plugins, 'QF_Pinchex.AEX'));
  fs.symlinkSync(path.join(build, 'test-plugins', 'QF_Faultline.AEX'), path.join(plugins, 'QF_Faultline.AEX'));
  const input = path.join(dir, 'in.png');
  fs.copyFileSync(path.join(root, 'samples', 'sample.png'), input);

  const { server, port } = await startServer(plugins, input);
  t.after(() => server.kill('SIGTERM'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--user-data-dir=' + path.join(dir, 'profile')];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args });
  t.after(() => browser.close());
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.setViewport({ width: 1200, height: 800 });
  const downloads = path.join(dir, 'downloads');
  fs.mkdirSync(downloads);
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });

  await page.goto('http://127.0.0.1:' + port + '/');
  // The first effect listed is the one that crashes: the page says so, naming it.
  await page.waitForFunction(() => (document.body.dataset.error || '').includes('QF Faultline crashed in the worker'));

  // The next render, of Pinchex, works.
  await page.select('#effect', 'QF Pinchex');
  const idle = () => page.waitForFunction(() => {
    const picture = document.getElementById('picture');
    return document.body.dataset.busy === '0' && !document.body.dataset.error && picture.dataset.draft === '0' &&
      picture.dataset.args === document.getElementById('command').dataset.args && picture.complete &&
      picture.naturalWidth > 0;
  });
  await page.waitForSelector('.param[data-name="Strength"] input[type=range]');
  await idle();

  // Move the slider, then drag the centre's cross-hair on the picture.
  const slider = await page.$('.param[data-name="Strength"] input[type=range]');
  const track = await slider.boundingBox();
  await page.mouse.click(track.x + track.width * 0.55, track.y + track.height / 2);
  await idle();
  // A click on the picture places the centre; then its cross-hair is dragged from there.
  const picture = await (await page.$('#picture')).boundingBox();
  await page.mouse.click(picture.x + picture.width * 0.25, picture.y + picture.height * 0.75);
  await idle();
  const placed = await page.$eval('#command', (e) => e.textContent);
  assert.ok(placed.includes("'Squish Centroid=80,180'"), placed);
  const handle = await (await page.$('.handle[data-name="Squish Centroid"]')).boundingBox();
  const start = { x: handle.x + handle.width / 2, y: handle.y + handle.height / 2 };
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  for (let step = 1; step <= 8; ++step) await page.mouse.move(start.x - 6 * step, start.y + 3 * step);
  await page.mouse.up();
  await idle();

  if (process.env.PREVIEW_SCREENSHOT) await page.screenshot({ path: process.env.PREVIEW_SCREENSHOT });
  const shown = await page.evaluate(() => JSON.parse(document.getElementById('command').dataset.args));
  const text = await page.$eval('#command', (e) => e.textContent);
  assert.ok(text.startsWith('hazmora render pinchex ' + input + ' out.png --set '), text);
  assert.ok(shown.some((a) => /^Strength=/.test(a)), text);
  assert.ok(shown.some((a) => /^Squish Centroid=\d+,\d+$/.test(a)), text);
  assert.deepStrictEqual(shown.slice(-2), ['--quality', 'high']);

  // The picture on screen, byte for byte as the page shows it.
  const bytes = Buffer.from(await page.evaluate(async () => {
    const response = await fetch(document.getElementById('picture').src);
    return Array.from(new Uint8Array(await response.arrayBuffer()));
  }));
  const out = path.join(dir, 'cli.png');
  execFileSync(hazmora, ['--plugins', plugins].concat(shown.map((a) => (a === 'out.png' ? out : a))));
  samePixels(decodePng(bytes), decodePng(fs.readFileSync(out)));

  // The preset saved from the page gives the same file.
  await page.click('#save');
  const preset = path.join(downloads, 'pinchex.json');
  await waitForFile(preset);
  const fromPreset = path.join(dir, 'preset.png');
  execFileSync(hazmora, ['--plugins', plugins, 'render', 'pinchex', input, fromPreset, '--preset', preset]);
  assert.ok(fs.readFileSync(fromPreset).equals(fs.readFileSync(out)), 'the preset renders another file');

  assert.strictEqual(await rawRequest(port, 'GET /../ HTTP/1.1\r\nHost: 127.0.0.1:' + port + '\r\nConnection: close\r\n\r\n'),
    'HTTP/1.1 403 Forbidden');
  assert.deepStrictEqual(pageErrors, []);
});
