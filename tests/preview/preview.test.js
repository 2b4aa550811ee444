// The preview page in headless Chromium: pick Pinchex, move a slider, drag
// its centre on the picture, and check that the picture on screen is the
// picture `hazmora render` makes from the command line the page shows; a
// preset saved from the page renders the same file; a module that crashes
// shows an error and the next render works; requests outside are refused.
// Then as an effect-controls panel: units and descriptions from the
// catalogue, keys set with the stopwatch and shaped on the timeline, undo and redo, a preset with keys saved, reopened and
// rendered, values kept per effect, the split wipe, zoom and pan,
// backgrounds and alpha, play, and the layout at a monitor's and a phone's width.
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

// A PNG's chunks but the ImageHistory line, which says how the file was made
// (the command line's values or the preset's file) and so differs between them.
function withoutHistory(bytes) {
  const kept = [bytes.subarray(0, 8)];
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const history = (type === 'tEXt' || type === 'iTXt') &&
      bytes.toString('latin1', at + 8, at + 8 + 13) === 'ImageHistory\0';
    if (!history) kept.push(bytes.subarray(at, at + 12 + length));
    at += 12 + length;
  }
  return Buffer.concat(kept);
}

function sameFile(a, b, message) {
  assert.ok(withoutHistory(fs.readFileSync(a)).equals(withoutHistory(fs.readFileSync(b))), message);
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

function startServer(plugins, input, ...extra) {
  return new Promise((resolve, reject) => {
    const server = spawn(hazmora, ['--plugins', plugins, 'preview', input, '--port', '0', ...extra], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (match) resolve({ server, port: Number(match[1]) });
    });
    server.on('exit', (code) => reject(new Error('the preview server ended with ' + code)));
  });
}

// What a test starts is ended in reverse order when it is over, and its
// folder removed last (Chromium writes into its profile until it is closed).
function teardown(t, dir) {
  const steps = [];
  t.after(async () => {
    for (const step of steps.reverse()) await step();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return (step) => steps.push(step);
}

async function waitForFile(file) {
  for (let i = 0; i < 200 && !fs.existsSync(file); ++i) await new Promise((r) => setTimeout(r, 50));
  assert.ok(fs.existsSync(file), 'no download ' + file);
}

test('the preview page renders what the command line renders', { timeout: 120000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hazmora-preview-'));
  const later = teardown(t, dir);
  const plugins = path.join(dir, 'plugins');
  fs.mkdirSync(plugins);
  fs.symlinkSync(path.join(build, 'plugins', 'QF_Pinchex.AEX'), path.join(plugins, 'QF_Pinchex.AEX'));
  fs.symlinkSync(path.join(build, 'test-plugins', 'QF_Faultline.AEX'), path.join(plugins, 'QF_Faultline.AEX'));
  const input = path.join(dir, 'in.png');
  fs.copyFileSync(path.join(root, 'samples', 'sample.png'), input);

  const { server, port } = await startServer(plugins, input);
  later(() => server.kill('SIGTERM'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--user-data-dir=' + path.join(dir, 'profile')];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args });
  later(() => browser.close());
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
  sameFile(fromPreset, out, 'the preset renders another file');

  assert.strictEqual(await rawRequest(port, 'GET /../ HTTP/1.1\r\nHost: 127.0.0.1:' + port + '\r\nConnection: close\r\n\r\n'),
    'HTTP/1.1 403 Forbidden');
  assert.deepStrictEqual(pageErrors, []);
});

// A headless Chromium on the page, with downloads into `downloads`.
async function openPage(later, dir, port, width, height) {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--user-data-dir=' + path.join(dir, 'profile')];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args });
  later(() => browser.close());
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.setViewport({ width, height });
  const downloads = path.join(dir, 'downloads');
  fs.mkdirSync(downloads, { recursive: true });
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.goto('http://127.0.0.1:' + port + '/');
  return { page, errors, downloads };
}

// Waits until the release render of what the command line says is on screen.
function settled(page) {
  return page.waitForFunction(() => {
    const picture = document.getElementById('picture');
    return document.body.dataset.busy === '0' && !document.body.dataset.error && picture.dataset.draft === '0' &&
      picture.dataset.args === document.getElementById('command').dataset.args && picture.complete &&
      picture.naturalWidth > 0;
  });
}

async function typeInto(page, selector, text) {
  await page.$eval(selector, (e, v) => {
    e.value = v;
    e.dispatchEvent(new Event('change', { bubbles: true }));
  }, text);
}

// Chooses an effect and waits for its panel and its picture.
async function choose(page, effect) {
  await page.select('#effect', effect);
  await page.waitForFunction((name) => document.body.dataset.effect === name, {}, effect);
  await settled(page);
}

const shownArgs = (page) => page.evaluate(() => JSON.parse(document.getElementById('command').dataset.args));
const box = async (page, selector) => (await page.$(selector)).boundingBox();

// The picture on screen against `hazmora render` with the arguments shown; the rendered file's path.
function renderShown(plugins, args, out) {
  execFileSync(hazmora, ['--plugins', plugins].concat(args.map((a) => (a === 'out.png' ? out : a))));
  return out;
}

test('the page as an effect-controls panel: keys, undo, presets, looking, layout', { timeout: 240000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hazmora-panel-'));
  const later = teardown(t, dir);
  const plugins = path.join(dir, 'plugins');
  fs.mkdirSync(plugins);
  for (const module of ['QF_Pinchex.AEX', 'QF_Whirlix.AEX', 'QF_Rimliner.AEX'])
    fs.symlinkSync(path.join(build, 'plugins', module), path.join(plugins, module));
  const input = path.join(dir, 'in.png');
  fs.copyFileSync(path.join(root, 'samples', 'sample.png'), input);
  const { server, port } = await startServer(plugins, input, '--frames', '121');
  later(() => server.kill('SIGTERM'));
  const { page, errors, downloads } = await openPage(later, dir, port, 1440, 900);
  await choose(page, 'QF Pinchex');
  assert.strictEqual(await page.$eval('#frame-slider', (e) => e.max), '120');

  // Each parameter's unit beside its value and its line as the help its controls are described by,
  // the effect's line above: what `hazmora params --json` says.
  const declared = JSON.parse(execFileSync(hazmora, ['--plugins', plugins, 'params', 'pinchex', '--json'], { encoding: 'utf8' }));
  assert.strictEqual(await page.$eval('#effect-description', (e) => e.textContent), declared.description);
  const rows = await page.$$eval('.param', (all) => all.map((row) => {
    const help = row.querySelector('.describe');
    const described = [...row.querySelectorAll('.control input, .control select')]
      .map((c) => (document.getElementById(c.getAttribute('aria-describedby')) || {}).textContent);
    return { name: row.dataset.name, unit: row.querySelector('.unit').textContent, help: help.textContent, described };
  }));
  const signs = { percent: '%', pixels: 'px', degrees: '°', none: '' };
  assert.deepStrictEqual(rows.map((r) => [r.name, r.unit, r.help]),
    declared.params.map((p) => [p.name, signs[p.unit], p.description]));
  for (const row of rows) assert.ok(row.described.length > 0 && row.described.every((d) => d === row.help), row.name);

  // Two keys with the stopwatch: 10 at frame 0, 90 at frame 60; the first eased.
  await page.click('.param[data-name="Strength"] .stopwatch');
  await typeInto(page, '.param[data-name="Strength"] input[type=number]', '10');
  await typeInto(page, '#frame', '60');
  await typeInto(page, '.param[data-name="Strength"] input[type=number]', '90');
  await settled(page);
  const keys = await page.$$('.track[data-name="Strength"] .key');
  assert.strictEqual(keys.length, 2);
  await keys[0].click();  // chooses the key and goes to its frame
  await page.waitForSelector('#key-tools:not([hidden])');
  await page.select('#key-easing', 'ease');
  await typeInto(page, '#frame', '30');
  await settled(page);
  let args = await shownArgs(page);
  const eased = ['--key', 'Strength@0=10:ease', '--key', 'Strength@60=90', '--frame', '30'];
  assert.deepStrictEqual(args.slice(4, 10), eased);
  const out = renderShown(plugins, args, path.join(dir, 'keys.png'));
  const onScreen = await page.evaluate(async () => {
    const response = await fetch(document.getElementById('picture').src);
    return Array.from(new Uint8Array(await response.arrayBuffer()));
  });
  samePixels(decodePng(Buffer.from(onScreen)), decodePng(fs.readFileSync(out)));
  // Between the keys the shown value is eased: more than halfway from 10 to 90 is not reached at frame 30.
  assert.strictEqual(await page.$eval('.param[data-name="Strength"] input[type=number]', (e) => e.value), '50');

  // Undo takes the easing back, redo brings it again; a key dragged and undone returns.
  await page.keyboard.down('Control');
  await page.keyboard.press('z');
  await page.keyboard.up('Control');
  await settled(page);
  assert.deepStrictEqual((await shownArgs(page)).slice(4, 8), ['--key', 'Strength@0=10', '--key', 'Strength@60=90']);
  await page.keyboard.down('Control');
  await page.keyboard.down('Shift');
  await page.keyboard.press('z');
  await page.keyboard.up('Shift');
  await page.keyboard.up('Control');
  await settled(page);
  assert.deepStrictEqual((await shownArgs(page)).slice(4, 10), eased);
  const last = await box(page, '.track[data-name="Strength"] .key[data-frame="60"]');
  await page.mouse.move(last.x + last.width / 2, last.y + last.height / 2);
  await page.mouse.down();
  for (let step = 1; step <= 5; ++step) await page.mouse.move(last.x + last.width / 2 + 12 * step, last.y + last.height / 2);
  await page.mouse.up();
  await settled(page);
  const moved = (await shownArgs(page))[7];
  assert.match(moved, /^Strength@(\d+)=90$/);
  assert.ok(Number(moved.match(/@(\d+)=/)[1]) > 60, moved);
  await page.click('#undo');
  await settled(page);
  assert.deepStrictEqual((await shownArgs(page)).slice(4, 10), eased);
  // A key on Blend, deleted from the keyboard: Blend is constant again.
  await page.click('.param[data-name="Blend"] .stopwatch');
  await settled(page);
  await page.focus('.track[data-name="Blend"] .key');
  await page.keyboard.press('Delete');
  await settled(page);
  assert.ok(!(await shownArgs(page)).some((a) => a.startsWith('Blend')));

  // The preset names every parameter, with the keys, and renders the same bytes as the command line.
  await page.click('#save');
  const preset = path.join(downloads, 'pinchex.json');
  await waitForFile(preset);
  const look = JSON.parse(fs.readFileSync(preset, 'utf8'));
  assert.deepStrictEqual(Object.keys(look.params), ['Strength', 'Squish Centroid', 'Num. of Waves', 'Wrap Around', 'Phase', 'Blend']);
  assert.deepStrictEqual(look.params.Strength, [{ frame: 0, value: 10, ease: 'ease' }, { frame: 60, value: 90 }]);
  const fromPreset = path.join(dir, 'preset.png');
  execFileSync(hazmora, ['--plugins', plugins, 'render', 'pinchex', input, fromPreset, '--preset', preset, '--frame', '30']);
  sameFile(fromPreset, out, 'the preset renders another file');

  // Values are kept per effect while the page is open.
  await choose(page, 'QF Whirlix');
  await typeInto(page, '.param[data-name="Spin Amount"] input[type=number]', '40');
  await settled(page);
  await choose(page, 'QF Pinchex');
  assert.deepStrictEqual((await shownArgs(page)).slice(4, 10), eased);
  await choose(page, 'QF Whirlix');
  assert.ok((await shownArgs(page)).includes('Spin Amount=40'));

  // A reloaded page opens the preset with its keys and shows the same picture.
  await page.reload();
  await page.waitForSelector('.param');
  await settled(page);
  const picker = await page.$('#open-file');
  await picker.uploadFile(preset);
  await page.waitForFunction(() => document.getElementById('effect').value === 'QF Pinchex' &&
    document.querySelectorAll('.track[data-name="Strength"] .key').length === 2);
  await typeInto(page, '#frame', '30');
  await settled(page);
  args = await shownArgs(page);
  assert.deepStrictEqual(args.slice(4, 10), eased);
  const reopened = await page.evaluate(async () => {
    const response = await fetch(document.getElementById('picture').src);
    return Array.from(new Uint8Array(await response.arrayBuffer()));
  });
  samePixels(decodePng(Buffer.from(reopened)), decodePng(fs.readFileSync(out)));

  // Looking: the split wipe, zoom and pan, backgrounds and alpha.
  await page.select('#compare', 'split');
  await page.waitForFunction(() => {
    const before = document.getElementById('before-picture');
    return before.complete && before.naturalWidth > 0 && before.src.endsWith('/api/input.png?frame=30');
  });
  const picture = await box(page, '#picture');
  const wipe = await box(page, '#wipe');
  // Held near its top: the centre's cross-hair stands in the middle.
  await page.mouse.move(wipe.x + wipe.width / 2, wipe.y + 12);
  await page.mouse.down();
  await page.mouse.move(picture.x + picture.width * 0.25, wipe.y + 12, { steps: 5 });
  await page.mouse.up();
  const clip = await box(page, '#before-clip');
  assert.ok(Math.abs(clip.width - picture.width * 0.25) <= 1, clip.width + ' of ' + picture.width);
  assert.deepStrictEqual(await shownArgs(page), args, 'the wipe changes no value');
  await page.click('#zoom-200');
  assert.strictEqual((await box(page, '#picture')).width, 640);
  const viewport = await box(page, '#viewport');
  await page.mouse.move(viewport.x + viewport.width / 2, viewport.y + viewport.height / 2);
  await page.mouse.wheel({ deltaY: -200 });
  await page.waitForFunction(() => document.getElementById('picture').getBoundingClientRect().width > 700);
  const zoomed = await box(page, '#picture');
  await page.mouse.move(viewport.x + 100, viewport.y + 100);
  await page.mouse.down();
  await page.mouse.move(viewport.x + 160, viewport.y + 130, { steps: 6 });
  await page.mouse.up();
  const panned = await box(page, '#picture');
  assert.ok(Math.abs(panned.x - zoomed.x - 60) <= 1 && Math.abs(panned.y - zoomed.y - 30) <= 1, JSON.stringify([zoomed, panned]));
  assert.deepStrictEqual(await shownArgs(page), args, 'a pan places no point');
  await zoomedDraftIsItsPart(page);
  await choose(page, 'QF Pinchex');
  await page.select('#background', 'black');
  assert.strictEqual(await page.$eval('#stage', (e) => getComputedStyle(e).backgroundColor), 'rgb(0, 0, 0)');
  await page.click('#alpha');
  const alpha = await page.$eval('#alpha-view', (canvas) => {
    const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const greys = new Set();
    for (let i = 0; i < d.length; i += 4) if (d[i] === d[i + 1] && d[i] === d[i + 2]) greys.add(d[i]);
    return { hidden: canvas.hidden, width: canvas.width, greys: greys.size };
  });
  assert.deepStrictEqual([alpha.hidden, alpha.width], [false, 320]);
  assert.ok(alpha.greys >= 2, 'the alpha view shows one grey');
  await page.click('#alpha');
  await page.select('#compare', 'off');
  await page.select('#background', 'checker');
  await page.click('#zoom-fit');

  // Play runs through the frames (and loops), pause releases a full render.
  await page.click('#play');
  await page.waitForFunction(() => Number(document.getElementById('frame').value) !== 30);
  await page.click('#play');
  await settled(page);
  assert.match(await page.$eval('#timecode', (e) => e.textContent), /^00:00:0\d:\d\d /);

  // The layout holds: at 1440 the column keeps its place and width whatever the effect; at 390 the
  // controls stand under the picture, and nothing is wider than the screen.
  const column = await box(page, '#panel');
  const shownAt = await box(page, '#viewport');
  await choose(page, 'QF Whirlix');
  assert.deepStrictEqual(await box(page, '#panel'), column);
  assert.deepStrictEqual(await box(page, '#viewport'), shownAt);
  await pictureOnScreen(page, dir, 'wide.png');
  await page.setViewport({ width: 390, height: 844 });
  await page.waitForFunction(() => {
    const picture = document.getElementById('picture').getBoundingClientRect();
    return document.getElementById('panel').getBoundingClientRect().top >=
      document.getElementById('viewport').getBoundingClientRect().bottom && picture.right <= 390;
  });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
  const narrow = await box(page, '#picture');
  assert.ok(narrow.x >= 0 && narrow.x + narrow.width <= 390 && narrow.width > 200, JSON.stringify(narrow));
  await pictureOnScreen(page, dir, 'narrow.png');
  // The command line wraps between its arguments: each one on a single line.
  const pieces = await page.$$eval('#command .arg', (spans) => spans.map((s) => s.getClientRects().length));
  assert.ok(pieces.length > 6 && pieces.every((n) => n === 1), JSON.stringify(pieces));
  assert.deepStrictEqual(errors, []);
});

// Zoomed in far, a draft renders only the part of the layer on screen (and
// a margin): for an effect that works pixel by pixel, the same pixels as that
// part of the whole layer's draft, shown where that part stands. The release
// after it covers the whole layer again.
async function zoomedDraftIsItsPart(page) {
  await choose(page, 'QF Rimliner');
  await page.focus('#viewport');
  for (let i = 0; i < 6; ++i) await page.keyboard.press('+');
  // The draft of a slider's move, and the whole layer's draft of the same values at the same factor
  // (drafts adapt their factor to the time they take: asked again until the two agree).
  let shown;
  for (let attempt = 0; attempt < 5 && !(shown && shown.factor === shown.wholeFactor); ++attempt) {
    shown = await page.evaluate(async (edge) => {
      const range = document.querySelector('.param[data-name="Red Edge"] input[type=range]');
      const picture = document.getElementById('picture');
      const loaded = new Promise((resolve) => picture.addEventListener('load', resolve, { once: true }));
      range.value = edge;
      range.dispatchEvent(new Event('input'));
      await loaded;
      const body = requestBody(true);
      delete body.part;
      const whole = await fetch('/api/render', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      const box = (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; };
      return {
        part: picture.dataset.part, draft: picture.dataset.draft, factor: Number(document.getElementById('status').textContent.match(/1\/(\d+)/)[1]),
        bytes: Array.from(await (await fetch(picture.src)).arrayBuffer().then((b) => new Uint8Array(b))),
        wholeFactor: Number(whole.headers.get('X-Hazmora-Downsample')),
        whole: Array.from(new Uint8Array(await whole.arrayBuffer())),
        picture: box(picture), stage: box(document.getElementById('stage')),
      };
    }, String(100 + attempt * 7));
  }
  assert.strictEqual(shown.draft, '1');
  assert.strictEqual(shown.factor, shown.wholeFactor);
  const [left, top, width, height] = shown.part.split(',').map(Number);
  const drawn = decodePng(Buffer.from(shown.bytes)), whole = decodePng(Buffer.from(shown.whole));
  assert.deepStrictEqual([drawn.width, drawn.height], [width, height]);
  assert.ok(width < whole.width / 2 && height < whole.height / 2, 'the part is no smaller than the screen: ' + shown.part);
  const cut = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; ++y) whole.rgba.copy(cut, y * width * 4, ((top + y) * whole.width + left) * 4, ((top + y) * whole.width + left + width) * 4);
  assert.ok(drawn.rgba.equals(cut), 'the part differs from the whole draft there');
  // Shown where those pixels of the whole draft stand on the stage.
  const cellX = shown.stage.width / whole.width, cellY = shown.stage.height / whole.height;
  const at = [shown.picture.x - shown.stage.x, shown.picture.y - shown.stage.y, shown.picture.width, shown.picture.height];
  const expected = [left * cellX, top * cellY, width * cellX, height * cellY];
  assert.ok(at.every((v, i) => Math.abs(v - expected[i]) < 0.5), JSON.stringify([at, expected]));
  // The part covers what is on screen.
  const viewport = await box(page, '#viewport');
  assert.ok(shown.picture.x <= Math.max(viewport.x, shown.stage.x) && shown.picture.y <= Math.max(viewport.y, shown.stage.y) &&
    shown.picture.x + shown.picture.width >= Math.min(viewport.x + viewport.width, shown.stage.x + shown.stage.width) &&
    shown.picture.y + shown.picture.height >= Math.min(viewport.y + viewport.height, shown.stage.y + shown.stage.height),
  JSON.stringify([shown.picture, viewport]));
  // The release renders the whole layer, over the whole stage.
  await page.$eval('.param[data-name="Red Edge"] input[type=range]', (e) => e.dispatchEvent(new Event('change')));
  await settled(page);
  assert.strictEqual(await page.$eval('#picture', (e) => e.dataset.part), '');
  assert.deepStrictEqual(await box(page, '#picture'), await box(page, '#stage'));
}

// A screenshot shows the picture where the page puts it: many colours, not an empty box.
async function pictureOnScreen(page, dir, name) {
  const where = await box(page, '#picture');
  const file = path.join(dir, name);
  await page.screenshot({ path: file });
  if (process.env.PREVIEW_SCREENSHOT) fs.copyFileSync(file, process.env.PREVIEW_SCREENSHOT.replace(/\.png$/, '-' + name));
  const shot = decodePng(fs.readFileSync(file));
  const colours = new Set();
  for (let y = Math.ceil(where.y); y < Math.floor(where.y + where.height); y += 3)
    for (let x = Math.ceil(where.x); x < Math.floor(where.x + where.width); x += 3)
      colours.add(shot.rgba.readUInt32BE((y * shot.width + x) * 4));
  assert.ok(colours.size > 50, name + ': ' + colours.size + ' colours where the picture stands');
}
