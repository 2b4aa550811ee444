// The preview page: an effect's controls built from its declaration, keys on
// a timeline, every change rendered through the server, and the command line
// that renders what is on screen.
'use strict';

const $ = (id) => document.getElementById(id);
const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

const page = {
  state: null,        // /api/state: the input and the effects found
  effect: null,       // the chosen effect's listing
  declaration: null,  // its parameters, each with `key`: its name as --set takes it
  values: {},         // key -> text in the command line's units, for constants changed from the default
  keys: {},           // key -> [{frame, value, easing}] at layer frames, in frame order
  frame: 0,           // the frame as --frame takes it
  view: { mode: 'fit', scale: 1, x: 0, y: 0 },
  compare: 'off',
  wipe: 0.5,          // the split's position, a fraction of the picture's width
  pictureUrl: null,
  pictureBytes: null, // the PNG on screen (the tests read it)
  picturePart: null,  // a draft's part on screen: {left, top, width, height} in its downsampled pixels, and factor
  loadingPart: null,  // the same of the picture loading
  showingInput: false,
  choices: 0,         // effects chosen so far
  memory: {},         // effect name -> its values, keys and history while the page is open
  history: null,      // the chosen effect's {past, future, committed}
  chosenKey: null,    // {param, key}: the key the timeline's tools act on
  playing: false,
};

// ---- Values ----

function decimals(p) { return Math.max(0, Math.min(6, p.precision || 0)); }

function numberText(v, places) {
  let s = Number(v).toFixed(places);
  if (s.indexOf('.') >= 0) s = s.replace(/0+$/, '').replace(/\.$/, '');
  return s === '-0' ? '0' : s;
}

function layerFrame() { return page.frame - page.state.input.first; }
function keyed(p) { return has(page.keys, p.key) && page.keys[p.key].length > 0; }
function constantText(p) { return has(page.values, p.key) ? page.values[p.key] : p.default; }

// A point's text (pixels, or percent of the layer) in layer pixels.
function pointPixels(text) {
  const size = [page.state.input.width, page.state.input.height];
  return text.split(',').map((t, i) => {
    t = t.trim();
    return t.endsWith('%') ? parseFloat(t) * size[i] / 100 : parseFloat(t);
  });
}

function colourParts(text) {
  const t = text.trim();
  if (t.startsWith('#')) return [1, 3, 5].map((at) => parseInt(t.substr(at, 2), 16));
  return t.split(',').map((c) => Number(c));
}

function colourText(parts) {
  return '#' + parts.map((c) => Math.max(0, Math.min(255, Math.round(c))).toString(16).padStart(2, '0')).join('').toUpperCase();
}

// The value shown at the current frame: between keys as render interpolates
// them (for showing only; renders get the keys themselves).
function currentText(p) {
  if (!keyed(p)) return constantText(p);
  const keys = page.keys[p.key];
  const f = layerFrame();
  if (f <= keys[0].frame) return keys[0].value;
  const last = keys[keys.length - 1];
  if (f >= last.frame) return last.value;
  let k = 0;
  while (keys[k + 1].frame <= f) ++k;
  const a = keys[k], b = keys[k + 1];
  if (a.easing === 'hold' || p.kind === 'checkbox' || p.kind === 'popup') return a.value;
  let t = (f - a.frame) / (b.frame - a.frame);
  if (a.easing === 'ease') t = t * t * (3 - 2 * t);
  const mix = (x, y) => x + (y - x) * t;
  if (p.kind === 'point') {
    const [ax, ay] = pointPixels(a.value), [bx, by] = pointPixels(b.value);
    return numberText(mix(ax, bx), 2) + ',' + numberText(mix(ay, by), 2);
  }
  if (p.kind === 'colour') {
    const ca = colourParts(a.value), cb = colourParts(b.value);
    return colourText(ca.map((c, i) => mix(c, cb[i])));
  }
  return numberText(mix(Number(a.value), Number(b.value)), Math.max(2, decimals(p)));
}

function isDefault(p, text) {
  if (p.kind === 'popup') return p.choices[Number(text) - 1] === p.default || text === p.default;
  if (p.kind === 'colour') return text.toUpperCase() === p.default.toUpperCase();
  if (p.kind === 'slider' || p.kind === 'angle') return Number(text) === Number(p.default);
  return text === p.default;
}

// A changed value: a key at the current frame when the parameter has keys,
// else its constant.
function setValue(p, text) {
  if (keyed(p)) {
    const keys = page.keys[p.key];
    const f = layerFrame();
    const at = keys.find((k) => k.frame === f);
    if (at) at.value = text;
    else {
      keys.push({ frame: f, value: text, easing: 'linear' });
      keys.sort((a, b) => a.frame - b.frame);
    }
    refreshTimeline();
  } else if (isDefault(p, text)) {
    delete page.values[p.key];
  } else {
    page.values[p.key] = text;
  }
}

// ---- Undo: snapshots of the values and keys, one per committed change ----

function snapshot() { return JSON.stringify({ values: page.values, keys: page.keys }); }

function restore(text) {
  const s = JSON.parse(text);
  page.values = s.values;
  page.keys = s.keys;
  page.chosenKey = null;
  refreshAll();
  render(false);
}

// Called after a change is complete (a release, not every step of a drag).
function commit() {
  const h = page.history;
  const now = snapshot();
  if (!h || now === h.committed) return;
  h.past.push(h.committed);
  h.future = [];
  h.committed = now;
  showHistory();
}

function undo() {
  const h = page.history;
  if (!h || !h.past.length) return;
  h.future.push(h.committed);
  h.committed = h.past.pop();
  restore(h.committed);
  showHistory();
}

function redo() {
  const h = page.history;
  if (!h || !h.future.length) return;
  h.past.push(h.committed);
  h.committed = h.future.pop();
  restore(h.committed);
  showHistory();
}

function showHistory() {
  $('undo').disabled = !page.history || !page.history.past.length;
  $('redo').disabled = !page.history || !page.history.future.length;
}

// ---- The command line ----

function shellWord(word) {
  return /^[A-Za-z0-9_./%,=@:+#-]+$/.test(word) ? word : "'" + word.replace(/'/g, "'\\''") + "'";
}

function shortName(effectName) { return effectName.replace(/^QF /, '').toLowerCase(); }

function quality() { return $('quality').value; }

function keyArgument(p, k) {
  return p.key + '@' + k.frame + '=' + k.value + (k.easing === 'linear' ? '' : ':' + k.easing);
}

function frameShown() { return !page.state.input.still || page.frame !== 0; }

function commandArguments() {
  const args = ['render', shortName(page.effect.name), page.state.input.path, 'out.png'];
  for (const p of page.declaration.params) {
    if (keyed(p)) for (const k of page.keys[p.key]) args.push('--key', keyArgument(p, k));
    else if (has(page.values, p.key)) args.push('--set', p.key + '=' + page.values[p.key]);
  }
  if (frameShown()) args.push('--frame', String(page.frame));
  args.push('--quality', quality());
  return args;
}

// Each argument on one piece: the line wraps between arguments, never inside one.
function showCommand() {
  const args = commandArguments();
  const command = $('command');
  const words = ['hazmora'].concat(args).map(shellWord);
  command.replaceChildren();
  words.forEach((w, i) => {
    if (i) command.append(' ');
    command.append(element('span', { className: 'arg', textContent: w }));
  });
  command.dataset.args = JSON.stringify(args);
}

function keysOf(p) { return page.keys[p.key].map((k) => [p.key, k.frame, k.value, k.easing]); }

function requestBody(draft) {
  const sets = [], keys = [];
  for (const p of page.declaration.params) {
    if (keyed(p)) keys.push(...keysOf(p));
    else if (has(page.values, p.key)) sets.push([p.key, page.values[p.key]]);
  }
  const body = { effect: page.effect.name, frame: page.frame, quality: draft ? 'low' : quality(), draft: !!draft, sets, keys };
  const part = draft ? visiblePart() : null;
  if (part) body.part = part;
  return body;
}

// A preset names every parameter: the constants at their values (defaults too), the others with their keys.
function presetBody() {
  const body = requestBody(false);
  body.sets = [];
  for (const p of page.declaration.params) {
    if (!controls[p.kind] || keyed(p)) continue;
    body.sets.push([p.key, constantText(p)]);
  }
  return body;
}

// ---- Rendering: one request at a time, the latest change waiting ----

const renders = { inFlight: false, pending: null, sequence: 0, shown: 0 };

function render(draft) {
  if (!page.declaration) return;
  showCommand();
  renders.pending = { draft, body: requestBody(draft), sequence: ++renders.sequence, command: $('command').dataset.args };
  document.body.dataset.busy = '1';
  pump();
}

async function pump() {
  if (renders.inFlight || !renders.pending) return;
  const job = renders.pending;
  renders.pending = null;
  renders.inFlight = true;
  const started = performance.now();
  try {
    const response = await fetch('/api/render', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(job.body),
    });
    if (response.status === 409) {
      // A newer render took this one's place.
    } else if (response.ok) {
      const bytes = await response.arrayBuffer();
      if (job.sequence > renders.shown) {
        renders.shown = job.sequence;
        showPicture(bytes, job, Math.round(performance.now() - started), response.headers.get('X-Hazmora-Downsample'),
          response.headers.get('X-Hazmora-Part'));
      }
    } else {
      let message = 'the render failed (HTTP ' + response.status + ')';
      try { message = (await response.json()).error || message; } catch (e) { /* not JSON */ }
      if (job.sequence > renders.shown) {
        renders.shown = job.sequence;
        showError(message);
      }
    }
  } catch (e) {
    showError('the preview server does not answer: ' + e.message);
  } finally {
    renders.inFlight = false;
    if (renders.pending) pump();
    else document.body.dataset.busy = '0';
  }
}

function showPicture(bytes, job, ms, downsample, part) {
  if (page.pictureUrl) URL.revokeObjectURL(page.pictureUrl);
  // Placed where it belongs once it has loaded, so the picture before keeps its place until then.
  const [left, top, width, height] = (part || '').split(',').map(Number);
  page.loadingPart = part ? { left, top, width, height, factor: Number(downsample) } : null;
  page.pictureUrl = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
  page.pictureBytes = new Uint8Array(bytes);
  const picture = $('picture');
  picture.dataset.draft = job.draft ? '1' : '0';
  picture.dataset.args = job.command;
  picture.dataset.sequence = String(job.sequence);
  picture.dataset.part = part || '';
  if (!page.showingInput) picture.src = page.pictureUrl;
  $('error').hidden = true;
  document.body.dataset.error = '';
  $('status').textContent = (job.draft ? 'draft at 1/' + downsample + ' size, ' : '') + ms + ' ms';
}

function showError(message) {
  const error = $('error');
  error.textContent = message;
  error.hidden = false;
  document.body.dataset.error = message;
  $('status').textContent = '';
}

// ---- The panel ----

function element(tag, props, children) {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const c of children || []) e.append(c);
  return e;
}

function named(e, p) {
  e.dataset.name = p.key;
  e.setAttribute('aria-label', p.name);
  return e;
}

function sliderControl(p, box) {
  const places = decimals(p);
  const step = places ? Math.pow(10, -places) : 1;
  const range = named(element('input', { type: 'range', min: p.slider_min, max: p.slider_max, step }), p);
  const typed = named(element('input', { type: 'number', min: p.valid_min, max: p.valid_max, step: 'any' }), p);
  const show = () => { range.value = currentText(p); typed.value = currentText(p); };
  show();
  range.addEventListener('input', () => { setValue(p, numberText(range.value, places)); typed.value = currentText(p); render(true); });
  range.addEventListener('change', () => { setValue(p, numberText(range.value, places)); typed.value = currentText(p); commit(); render(false); });
  typed.addEventListener('change', () => {
    const v = Number(typed.value);
    if (typed.value === '' || !isFinite(v) || v < p.valid_min || v > p.valid_max) {
      showError('"' + p.name + '" must lie from ' + p.valid_min + ' to ' + p.valid_max);
      show();
      return;
    }
    setValue(p, numberText(v, 6));
    range.value = v;
    commit();
    render(false);
  });
  box.append(range, typed);
  return show;
}

function angleControl(p, box) {
  const range = named(element('input', { type: 'range', min: -180, max: 180, step: 1 }), p);
  const typed = named(element('input', { type: 'number', step: 'any' }), p);
  const show = () => { range.value = currentText(p); typed.value = currentText(p); };
  show();
  range.addEventListener('input', () => { setValue(p, numberText(range.value, 0)); typed.value = currentText(p); render(true); });
  range.addEventListener('change', () => { setValue(p, numberText(range.value, 0)); commit(); render(false); });
  typed.addEventListener('change', () => {
    if (typed.value === '' || !isFinite(Number(typed.value))) { show(); return; }
    setValue(p, numberText(typed.value, 6));
    range.value = typed.value;
    commit();
    render(false);
  });
  box.append(range, typed);
  return show;
}

function checkboxControl(p, box) {
  const tick = named(element('input', { type: 'checkbox' }), p);
  const show = () => { tick.checked = currentText(p) === 'on'; };
  show();
  tick.addEventListener('change', () => { setValue(p, tick.checked ? 'on' : 'off'); commit(); render(false); });
  box.append(element('label', {}, [tick, ' ' + (p.label || '')]));
  return show;
}

function colourControl(p, box) {
  const pick = named(element('input', { type: 'color' }), p);
  const show = () => { pick.value = colourText(colourParts(currentText(p))).toLowerCase(); };
  show();
  pick.addEventListener('input', () => { setValue(p, pick.value.toUpperCase()); render(true); });
  pick.addEventListener('change', () => { setValue(p, pick.value.toUpperCase()); commit(); render(false); });
  box.append(pick);
  return show;
}

// A popup's choice by number, whether the text names it or numbers it.
function choiceNumber(p, text) {
  const byName = p.choices.findIndex((c) => c.toLowerCase() === String(text).toLowerCase());
  return byName >= 0 ? String(byName + 1) : String(text);
}

function popupControl(p, box) {
  const select = named(element('select'), p);
  p.choices.forEach((c, i) => select.append(element('option', { value: String(i + 1), textContent: c })));
  const show = () => { select.value = choiceNumber(p, currentText(p)); };
  show();
  select.addEventListener('change', () => { setValue(p, select.value); commit(); render(false); });
  box.append(select);
  return show;
}

function pointControl(p, box) {
  const x = named(element('input', { type: 'number', step: 1, title: 'x in layer pixels' }), p);
  const y = named(element('input', { type: 'number', step: 1, title: 'y in layer pixels' }), p);
  x.setAttribute('aria-label', p.name + ' x');
  y.setAttribute('aria-label', p.name + ' y');
  const handle = element('div', { className: 'handle', title: p.name, tabIndex: 0 }, [element('span', { textContent: p.name })]);
  handle.dataset.name = p.key;
  handle.setAttribute('role', 'button');
  handle.setAttribute('aria-label', p.name + ': arrow keys move it');
  $('handles').append(handle);
  const show = () => {
    const [px, py] = pointPixels(currentText(p));
    x.value = numberText(px, 2);
    y.value = numberText(py, 2);
    placeHandle(handle, px, py);
  };
  show();
  const typed = () => {
    if (x.value === '' || y.value === '') return;
    setValue(p, numberText(x.value, 4) + ',' + numberText(y.value, 4));
    show();
    commit();
    render(false);
  };
  x.addEventListener('change', typed);
  y.addEventListener('change', typed);
  // Dragged on the picture: whole layer pixels.
  const moveTo = (event) => {
    const rect = $('stage').getBoundingClientRect();
    const scale = page.state.input.width / rect.width;
    const px = Math.round((event.clientX - rect.left) * scale);
    const py = Math.round((event.clientY - rect.top) * scale);
    setValue(p, px + ',' + py);
    show();
  };
  pointMovers.push({ name: p.key, place: (event) => { moveTo(event); page.activePoint = p.key; commit(); render(false); } });
  handle.addEventListener('pointerdown', (event) => {
    page.activePoint = p.key;
    handle.setPointerCapture(event.pointerId);
    handle.dataset.dragging = '1';
    event.preventDefault();
    event.stopPropagation();
  });
  handle.addEventListener('pointermove', (event) => {
    if (handle.dataset.dragging !== '1') return;
    moveTo(event);
    render(true);
  });
  const release = (event) => {
    if (handle.dataset.dragging !== '1') return;
    handle.dataset.dragging = '0';
    moveTo(event);
    commit();
    render(false);
    event.stopPropagation();
  };
  handle.addEventListener('pointerup', release);
  handle.addEventListener('pointercancel', release);
  handle.addEventListener('keydown', (event) => {
    const step = event.shiftKey ? 10 : 1;
    const moves = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    if (!moves[event.key]) return;
    event.preventDefault();
    const [px, py] = pointPixels(currentText(p));
    page.activePoint = p.key;
    setValue(p, numberText(px + moves[event.key][0], 4) + ',' + numberText(py + moves[event.key][1], 4));
    show();
    commit();
    render(false);
  });
  box.append(element('span', { className: 'point' }, [x, ' , ', y]));
  return show;
}

const controls = {
  slider: sliderControl, angle: angleControl, checkbox: checkboxControl,
  colour: colourControl, popup: popupControl, point: pointControl,
};

// The catalogue's units as they stand beside a value.
const unitSigns = {
  degrees: '°', pixels: 'px', 'pixels/frame': 'px/frame', percent: '%', levels: 'levels', frames: 'frames',
};

// What a parameter takes, from its declaration: the control's tooltip.
function takes(p) {
  switch (p.kind) {
    case 'slider': {
      // Ranges as people write them: the 16.16 value of 0.1 is 0.100006...
      const shown = (v) => numberText(v, Math.max(4, decimals(p)));
      return shown(p.valid_min) + ' to ' + shown(p.valid_max) + ' (slider ' + shown(p.slider_min) + ' to ' +
        shown(p.slider_max) + '), default ' + p.default;
    }
    case 'angle': return 'an angle in degrees, default ' + p.default + '°';
    case 'point': return 'a point in layer pixels, default ' + p.default + ' of the layer';
    case 'checkbox': return (p.label ? '"' + p.label + '", ' : '') + 'default ' + p.default;
    case 'colour': return 'a colour, default ' + p.default;
    case 'popup': return p.choices.join(', ') + '; default ' + p.default;
    default: return '';
  }
}

// The parameter's line from the catalogue, or what it takes for a module outside it.
function description(p) { return p.description || takes(p); }

let refreshers = [];
let pointMovers = [];  // a click on the picture places the point last used (the first at the start)

// The stopwatch: keys on (one at the current frame, of the value shown) or off
// (the value at the current frame stays as the constant).
function toggleKeys(p) {
  if (keyed(p)) {
    const text = currentText(p);
    delete page.keys[p.key];
    if (isDefault(p, text)) delete page.values[p.key];
    else page.values[p.key] = text;
  } else {
    page.keys[p.key] = [{ frame: layerFrame(), value: currentText(p), easing: 'linear' }];
    delete page.values[p.key];
  }
  page.chosenKey = null;
  commit();
  refreshAll();
  render(false);
}

function resetOne(p) {
  delete page.values[p.key];
  delete page.keys[p.key];
  page.chosenKey = null;
  commit();
  refreshAll();
  render(false);
}

let rowCount = 0;  // for the ids the controls' descriptions are found by

function parameterRow(p, make) {
  const watch = element('button', { type: 'button', className: 'stopwatch', textContent: '◆', title: 'Keys: set one at this frame, or remove them all' });
  watch.setAttribute('aria-label', 'Keys of ' + p.name);
  watch.addEventListener('click', () => toggleKeys(p));
  const reset = element('button', { type: 'button', className: 'reset-one', textContent: '↺', title: 'Back to the default (' + p.default + ')' });
  reset.setAttribute('aria-label', 'Reset ' + p.name);
  reset.addEventListener('click', () => resetOne(p));
  const box = element('span', { className: 'control', title: takes(p) });
  const row = element('div', { className: 'param' }, [watch, element('span', { className: 'name', textContent: p.name, title: p.name })]);
  row.dataset.name = p.key;
  const show = make(p, box);
  // Angles are degrees and points pixels whatever the module.
  const sign = unitSigns[p.unit] || { angle: '°', point: 'px' }[p.kind] || '';
  box.append(element('span', { className: 'unit', textContent: sign, title: p.unit && p.unit !== 'none' ? p.unit : '' }));
  const help = element('span', { className: 'describe', id: 'describe-' + ++rowCount, textContent: description(p) });
  // Every control of the row is described by the line, as a screen reader reads it.
  const handle = [...document.querySelectorAll('#handles .handle')].find((h) => h.dataset.name === p.key);
  for (const control of [...box.querySelectorAll('input, select, button'), handle].filter(Boolean))
    control.setAttribute('aria-describedby', help.id);
  row.append(box, reset, help);
  return { row, show: () => {
    show();
    const on = keyed(p);
    watch.setAttribute('aria-pressed', on ? 'true' : 'false');
    row.classList.toggle('keyed', on);
  } };
}

// Names as --set takes them: NAME#k for the k-th of parameters sharing a name.
function nameKeys(params) {
  for (const p of params) {
    const same = params.filter((q) => q.name.toLowerCase() === p.name.toLowerCase());
    p.key = same.length > 1 ? p.name + '#' + (same.indexOf(p) + 1) : p.name;
  }
}

function buildPanel() {
  const panel = $('params');
  panel.replaceChildren();
  $('handles').replaceChildren();
  refreshers = [];
  pointMovers = [];
  page.activePoint = null;
  for (const p of page.declaration.params) {
    const make = controls[p.kind];
    if (!make) continue;
    const { row, show } = parameterRow(p, make);
    refreshers.push(show);
    panel.append(row);
  }
  $('effect-description').textContent = page.effect.description || '';
  document.body.dataset.effect = page.effect.name;
  refreshAll();
}

function refreshAll() {
  for (const refresh of refreshers) refresh();
  refreshTimeline();
  showCommand();
}

// The values and history of the effect left, kept for its return.
function keepEffect() {
  if (!page.effect || !page.declaration) return;
  page.memory[page.effect.name] = {
    values: page.values, keys: page.keys, history: page.history, quality: quality(),
  };
}

async function chooseEffect(name) {
  // Only the latest choice builds the panel, whichever declaration arrives last.
  const choice = ++page.choices;
  keepEffect();
  const response = await fetch('/api/effect?name=' + encodeURIComponent(name));
  const answer = await response.json();
  if (choice !== page.choices) return false;
  page.effect = page.state.effects.find((e) => e.name === name);
  $('effect').value = name;
  const kept = page.memory[name];
  page.values = kept ? kept.values : {};
  page.keys = kept ? kept.keys : {};
  page.chosenKey = null;
  if (kept) $('quality').value = kept.quality;
  if (!response.ok) {
    // A module that cannot declare its parameters: an empty panel and the reason.
    page.declaration = { effect: name, params: [] };
    page.history = null;
    buildPanel();
    showHistory();
    showError(answer.error || 'cannot read the effect');
    return false;
  }
  page.declaration = answer;
  nameKeys(page.declaration.params);
  page.history = kept && kept.history ? kept.history : { past: [], future: [], committed: snapshot() };
  buildPanel();
  showHistory();
  layout();
  render(false);
  return true;
}

// ---- The view: zoom, pan, compare, background, alpha ----

function viewportSize() {
  const v = $('viewport');
  return { width: v.clientWidth, height: v.clientHeight };
}

function fitScale() {
  const { width, height } = viewportSize();
  const input = page.state.input;
  return Math.max(0.01, Math.min(1, width / input.width, height / input.height));
}

function displayWidth() { return page.state.input.width * page.view.scale; }

function placeHandle(handle, px, py) {
  const scale = page.view.scale;
  handle.style.left = px * scale + 'px';
  handle.style.top = py * scale + 'px';
}

// Zooms to `scale`, keeping the picture's point under (cx, cy) of the viewport where it is.
function zoomTo(scale, mode, cx, cy) {
  const v = page.view;
  const size = viewportSize();
  if (cx === undefined) { cx = size.width / 2; cy = size.height / 2; }
  scale = Math.max(0.05, Math.min(32, scale));
  v.x = cx - (cx - v.x) * scale / v.scale;
  v.y = cy - (cy - v.y) * scale / v.scale;
  v.scale = scale;
  v.mode = mode;
  layout();
}

function layout() {
  if (!page.state) return;
  const v = page.view;
  const input = page.state.input;
  if (v.mode === 'fit') {
    const size = viewportSize();
    v.scale = fitScale();
    v.x = Math.round((size.width - input.width * v.scale) / 2);
    v.y = Math.round((size.height - input.height * v.scale) / 2);
  }
  const width = input.width * v.scale, height = input.height * v.scale;
  const stage = $('stage');
  stage.style.left = v.x + 'px';
  stage.style.top = v.y + 'px';
  stage.style.width = width + 'px';
  stage.style.height = height + 'px';
  $('before-picture').style.width = width + 'px';
  $('before-picture').style.height = height + 'px';
  placePicture();
  stage.classList.toggle('pixels', v.scale >= 1 && v.mode !== 'fit');
  $('before-clip').style.height = height + 'px';
  $('before-clip').style.width = width * page.wipe + 'px';
  $('wipe').style.left = width * page.wipe + 'px';
  $('wipe').setAttribute('aria-valuenow', String(Math.round(page.wipe * 100)));
  $('zoom-shown').textContent = Math.round(v.scale * 100) + ' %';
  for (const [id, mode, scale] of [['zoom-fit', 'fit'], ['zoom-100', 'fixed', 1], ['zoom-200', 'fixed', 2]])
    $(id).setAttribute('aria-pressed', v.mode === mode && (mode === 'fit' || v.scale === scale) ? 'true' : 'false');
  for (const refresh of refreshers) refresh();
}

// Where the picture stands on the stage: all of it, or a draft's part where
// those pixels of the whole draft would stand.
function pictureBox() {
  const input = page.state.input;
  const width = input.width * page.view.scale, height = input.height * page.view.scale;
  const part = page.showingInput ? null : page.picturePart;
  if (!part) return { left: 0, top: 0, width, height };
  // The downsampled layer spans the stage: each of its pixels this wide and high.
  const cellX = width / Math.ceil(input.width / part.factor), cellY = height / Math.ceil(input.height / part.factor);
  return { left: part.left * cellX, top: part.top * cellY, width: part.width * cellX, height: part.height * cellY };
}

function placePicture() {
  const where = pictureBox();
  for (const id of ['picture', 'alpha-view']) {
    const style = $(id).style;
    style.left = where.left + 'px';
    style.top = where.top + 'px';
    style.width = where.width + 'px';
    style.height = where.height + 'px';
  }
}

// The layer's pixels on screen and a margin around them, when zoomed in so
// far that less than the whole layer shows: what a draft need render.
function visiblePart() {
  const v = page.view, input = page.state.input;
  if (v.mode === 'fit') return null;
  const size = viewportSize();
  const marginX = size.width / v.scale / 8, marginY = size.height / v.scale / 8;
  const left = Math.max(0, Math.floor(-v.x / v.scale - marginX));
  const top = Math.max(0, Math.floor(-v.y / v.scale - marginY));
  const right = Math.min(input.width, Math.ceil((size.width - v.x) / v.scale + marginX));
  const bottom = Math.min(input.height, Math.ceil((size.height - v.y) / v.scale + marginY));
  // Panned off the picture, or all of it on screen: the whole layer.
  if (right <= left || bottom <= top) return null;
  if (left === 0 && top === 0 && right === input.width && bottom === input.height) return null;
  return [left, top, right, bottom];
}

function inputUrl() { return '/api/input.png?frame=' + page.frame; }

function showCompare() {
  const split = page.compare === 'split';
  $('before-clip').hidden = !split;
  $('wipe').hidden = !split;
  if (split && $('before-picture').dataset.frame !== String(page.frame)) {
    $('before-picture').src = inputUrl();
    $('before-picture').dataset.frame = String(page.frame);
  }
  layout();
}

function setWipe(fraction) {
  page.wipe = Math.max(0, Math.min(1, fraction));
  layout();
}

// The alpha view: the picture's alpha as grey.
function showAlpha() {
  const canvas = $('alpha-view');
  const picture = $('picture');
  canvas.hidden = !$('alpha').checked;
  if (canvas.hidden || !picture.naturalWidth) return;
  canvas.width = picture.naturalWidth;
  canvas.height = picture.naturalHeight;
  const context = canvas.getContext('2d');
  context.drawImage(picture, 0, 0);
  const pixels = context.getImageData(0, 0, canvas.width, canvas.height);
  const d = pixels.data;
  for (let i = 0; i < d.length; i += 4) {
    d[i] = d[i + 1] = d[i + 2] = d[i + 3];
    d[i + 3] = 255;
  }
  context.putImageData(pixels, 0, 0);
}

function setupView() {
  $('zoom-fit').addEventListener('click', () => { page.view.mode = 'fit'; layout(); });
  $('zoom-100').addEventListener('click', () => zoomTo(1, 'fixed'));
  $('zoom-200').addEventListener('click', () => zoomTo(2, 'fixed'));
  const viewport = $('viewport');
  viewport.addEventListener('wheel', (event) => {
    event.preventDefault();
    const rect = viewport.getBoundingClientRect();
    zoomTo(page.view.scale * Math.pow(1.1, -event.deltaY / 100), 'fixed', event.clientX - rect.left, event.clientY - rect.top);
  }, { passive: false });
  // A press that moves pans; one that does not places the point last moved.
  let press = null;
  viewport.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 && event.button !== 1) return;
    press = { x: event.clientX, y: event.clientY, viewX: page.view.x, viewY: page.view.y, panned: false, id: event.pointerId };
    viewport.setPointerCapture(event.pointerId);
    event.preventDefault();
  });
  viewport.addEventListener('pointermove', (event) => {
    if (!press || press.id !== event.pointerId) return;
    const dx = event.clientX - press.x, dy = event.clientY - press.y;
    if (!press.panned && Math.abs(dx) + Math.abs(dy) < 4) return;
    press.panned = true;
    viewport.classList.add('panning');
    page.view.mode = 'fixed';
    page.view.x = press.viewX + dx;
    page.view.y = press.viewY + dy;
    layout();
  });
  const release = (event) => {
    if (!press || press.id !== event.pointerId) return;
    const was = press;
    press = null;
    viewport.classList.remove('panning');
    if (was.panned || event.type === 'pointercancel') return;
    const mover = pointMovers.find((m) => m.name === page.activePoint) || pointMovers[0];
    if (mover && !page.showingInput) mover.place(event);
  };
  viewport.addEventListener('pointerup', release);
  viewport.addEventListener('pointercancel', release);
  viewport.addEventListener('keydown', (event) => {
    const pans = { ArrowLeft: [40, 0], ArrowRight: [-40, 0], ArrowUp: [0, 40], ArrowDown: [0, -40] };
    if (event.target !== viewport) return;
    if (event.key === '+' || event.key === '=') zoomTo(page.view.scale * 1.25, 'fixed');
    else if (event.key === '-') zoomTo(page.view.scale / 1.25, 'fixed');
    else if (pans[event.key]) {
      page.view.mode = 'fixed';
      page.view.x += pans[event.key][0];
      page.view.y += pans[event.key][1];
      layout();
    } else return;
    event.preventDefault();
  });

  const wipe = $('wipe');
  const wipeTo = (event) => {
    const rect = $('stage').getBoundingClientRect();
    setWipe((event.clientX - rect.left) / rect.width);
  };
  wipe.addEventListener('pointerdown', (event) => {
    wipe.setPointerCapture(event.pointerId);
    wipe.dataset.dragging = '1';
    event.preventDefault();
    event.stopPropagation();
  });
  wipe.addEventListener('pointermove', (event) => { if (wipe.dataset.dragging === '1') wipeTo(event); });
  const endWipe = (event) => {
    if (wipe.dataset.dragging !== '1') return;
    wipe.dataset.dragging = '0';
    wipeTo(event);
    event.stopPropagation();
  };
  wipe.addEventListener('pointerup', endWipe);
  wipe.addEventListener('pointercancel', endWipe);
  wipe.addEventListener('keydown', (event) => {
    const step = event.shiftKey ? 0.1 : 0.01;
    if (event.key === 'ArrowLeft') setWipe(page.wipe - step);
    else if (event.key === 'ArrowRight') setWipe(page.wipe + step);
    else return;
    event.preventDefault();
  });
  $('compare').addEventListener('change', () => { page.compare = $('compare').value; showCompare(); });
  $('background').addEventListener('change', () => { $('stage').className = $('background').value; layout(); });
  $('alpha').addEventListener('change', showAlpha);
  $('picture').addEventListener('load', () => {
    if (!page.showingInput) page.picturePart = page.loadingPart;
    placePicture();
    showAlpha();
  });
  const before = $('before');
  const showInput = (on) => {
    page.showingInput = on;
    $('picture').src = on ? inputUrl() : (page.pictureUrl || '');
  };
  before.addEventListener('pointerdown', () => showInput(true));
  before.addEventListener('pointerup', () => showInput(false));
  before.addEventListener('pointerleave', () => { if (page.showingInput) showInput(false); });
  before.addEventListener('keydown', (event) => { if (event.key === ' ' && !page.showingInput) showInput(true); });
  before.addEventListener('keyup', (event) => { if (event.key === ' ') showInput(false); });
  // The viewport's size changes with the window, and with the layout when the page narrows.
  window.addEventListener('resize', layout);
  new ResizeObserver(() => layout()).observe($('viewport'));
}

// ---- Time: the frame, play and loop, the timeline of keys ----

function lastFrame() { return page.state.input.first + page.state.input.frames - 1; }

function rate() {
  const [num, den] = page.state.input.rate;
  return num > 0 && den > 0 ? num / den : 30;
}

function timecode(frame) {
  const fps = Math.max(1, Math.round(rate()));
  const two = (n) => String(n).padStart(2, '0');
  const seconds = Math.floor(frame / fps);
  return two(Math.floor(seconds / 3600)) + ':' + two(Math.floor(seconds / 60) % 60) + ':' + two(seconds % 60) + ':' + two(frame % fps);
}

function setFrame(frame) {
  const first = page.state.input.first;
  page.frame = Math.max(first, Math.min(lastFrame(), Math.round(Number(frame) || 0)));
  $('frame').value = page.frame;
  $('frame-slider').value = page.frame;
  $('timecode').textContent = timecode(page.frame) + ' (' + rate().toFixed(3).replace(/\.?0+$/, '') + ' fps)';
  for (const refresh of refreshers) refresh();
  showPlayhead();
  if (page.compare === 'split') showCompare();
}

function keyFrames() {
  const frames = new Set();
  for (const p of page.declaration ? page.declaration.params : []) if (keyed(p)) for (const k of page.keys[p.key]) frames.add(k.frame + page.state.input.first);
  return [...frames].sort((a, b) => a - b);
}

function stepToKey(direction) {
  const frames = keyFrames();
  const target = direction < 0 ? frames.filter((f) => f < page.frame).pop() : frames.find((f) => f > page.frame);
  if (target === undefined) return;
  setFrame(target);
  render(false);
}

function play(on) {
  page.playing = on;
  $('play').setAttribute('aria-pressed', on ? 'true' : 'false');
  $('play').textContent = on ? 'Pause' : 'Play';
  if (!on) { render(false); return; }
  const first = page.state.input.first;
  if (page.frame >= lastFrame()) setFrame(first);
  const start = performance.now(), from = page.frame, span = lastFrame() - first + 1;
  const tick = () => {
    if (!page.playing) return;
    let frame = from + Math.floor((performance.now() - start) * rate() / 1000);
    if (frame > lastFrame()) {
      if (!$('loop').checked) { setFrame(lastFrame()); play(false); return; }
      frame = first + (frame - first) % span;
    }
    if (frame !== page.frame) { setFrame(frame); render(true); }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

function laneFraction(frame) {
  const span = Math.max(1, page.state.input.frames - 1);
  return Math.max(0, Math.min(1, frame / span));
}

// Marks the chosen key without rebuilding the timeline (its button may be held).
function chooseKey(p, key) {
  page.chosenKey = key ? { param: p, key } : null;
  for (const b of document.querySelectorAll('.key')) b.setAttribute('aria-selected', 'false');
  showChosenKey();
}

function showChosenKey() {
  const chosen = page.chosenKey;
  const alive = chosen && keyed(chosen.param) && page.keys[chosen.param.key].includes(chosen.key);
  $('key-tools').hidden = !alive;
  if (!alive) return;
  $('key-chosen').textContent = chosen.param.name + ' at frame ' + (chosen.key.frame + page.state.input.first) + ': ' + chosen.key.value;
  $('key-easing').value = chosen.key.easing;
  if (chosen.button) chosen.button.setAttribute('aria-selected', 'true');
}

function moveKey(p, key, frame) {
  if (frame === key.frame || page.keys[p.key].some((k) => k !== key && k.frame === frame)) return false;
  key.frame = frame;
  page.keys[p.key].sort((a, b) => a.frame - b.frame);
  return true;
}

function deleteKey(p, key) {
  const keys = page.keys[p.key];
  keys.splice(keys.indexOf(key), 1);
  if (!keys.length) {
    delete page.keys[p.key];
    if (!isDefault(p, key.value)) page.values[p.key] = key.value;
  }
  page.chosenKey = null;
  commit();
  refreshAll();
  render(false);
}

function keyButton(p, key, lane) {
  const button = element('button', { type: 'button', className: 'key ' + key.easing });
  button.style.left = laneFraction(key.frame) * 100 + '%';
  button.dataset.name = p.key;
  button.dataset.frame = String(key.frame);
  button.setAttribute('aria-label', p.name + ' key at frame ' + (key.frame + page.state.input.first) + ', ' + key.value + ', ' + key.easing);
  const chosen = page.chosenKey && page.chosenKey.key === key;
  button.setAttribute('aria-selected', chosen ? 'true' : 'false');
  let drag = null;
  if (chosen) page.chosenKey.button = button;
  button.addEventListener('pointerdown', (event) => {
    chooseKey(p, key);
    page.chosenKey.button = button;
    button.setAttribute('aria-selected', 'true');
    drag = { moved: false };
    event.preventDefault();
    event.target.setPointerCapture(event.pointerId);
  });
  button.addEventListener('pointermove', (event) => {
    if (!drag) return;
    const rect = lane.getBoundingClientRect();
    const span = Math.max(1, page.state.input.frames - 1);
    const frame = Math.max(0, Math.min(span, Math.round((event.clientX - rect.left) / rect.width * span)));
    if (moveKey(p, key, frame)) {
      drag.moved = true;
      button.style.left = laneFraction(frame) * 100 + '%';
      for (const refresh of refreshers) refresh();
      render(true);
    }
  });
  const release = () => {
    if (!drag) return;
    const moved = drag.moved;
    drag = null;
    if (moved) commit();
    else setFrame(key.frame + page.state.input.first);
    refreshAll();
    render(false);
    const again = document.querySelector('.key[aria-selected="true"]');
    if (again) again.focus();
  };
  button.addEventListener('pointerup', release);
  button.addEventListener('pointercancel', release);
  button.addEventListener('keydown', (event) => {
    const step = event.shiftKey ? 10 : 1;
    if (event.key === 'Delete' || event.key === 'Backspace') deleteKey(p, key);
    else if ((event.key === 'ArrowLeft' || event.key === 'ArrowRight') &&
             moveKey(p, key, Math.max(0, key.frame + (event.key === 'ArrowLeft' ? -step : step)))) {
      chooseKey(p, key);
      commit();
      refreshAll();
      render(false);
      const again = document.querySelector('.key[aria-selected="true"]');
      if (again) again.focus();
    } else if (event.key === 'Enter') {
      setFrame(key.frame + page.state.input.first);
      render(false);
    } else return;
    event.preventDefault();
  });
  return button;
}

function refreshTimeline() {
  const tracks = $('tracks');
  if (!tracks || !page.declaration) return;
  tracks.replaceChildren();
  for (const p of page.declaration.params) {
    if (!keyed(p)) continue;
    const lane = element('div', { className: 'lane' });
    lane.append(element('div', { className: 'playhead' }));
    lane.lastChild.style.left = laneFraction(layerFrame()) * 100 + '%';
    for (const key of page.keys[p.key]) lane.append(keyButton(p, key, lane));
    const track = element('div', { className: 'track' }, [element('span', { className: 'name', textContent: p.name }), lane]);
    track.dataset.name = p.key;
    tracks.append(track);
  }
  showChosenKey();
}

function showPlayhead() {
  for (const head of document.querySelectorAll('.playhead')) head.style.left = laneFraction(layerFrame()) * 100 + '%';
}

function setupTime() {
  const input = page.state.input;
  for (const id of ['frame-slider', 'frame']) {
    $(id).min = input.first;
    $(id).max = lastFrame();
  }
  $('frame-slider').addEventListener('input', () => { setFrame($('frame-slider').value); render(true); });
  $('frame-slider').addEventListener('change', () => { setFrame($('frame-slider').value); render(false); });
  $('frame').addEventListener('change', () => { setFrame($('frame').value); render(false); });
  $('play').addEventListener('click', () => play(!page.playing));
  $('key-previous').addEventListener('click', () => stepToKey(-1));
  $('key-next').addEventListener('click', () => stepToKey(1));
  $('key-easing').addEventListener('change', () => {
    const chosen = page.chosenKey;
    if (!chosen) return;
    chosen.key.easing = $('key-easing').value;
    commit();
    refreshAll();
    render(false);
  });
  $('key-delete').addEventListener('click', () => { if (page.chosenKey) deleteKey(page.chosenKey.param, page.chosenKey.key); });
  setFrame(input.first);
}

// ---- Presets in and out ----

async function savePreset() {
  const response = await fetch('/api/preset', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(presetBody()),
  });
  const answer = await response.json();
  if (!response.ok) {
    showError(answer.error || 'cannot make the preset');
    return;
  }
  const link = element('a', {
    href: URL.createObjectURL(new Blob([answer.preset], { type: 'application/json' })),
    download: shortName(page.effect.name) + '.json',
  });
  document.body.append(link);
  link.click();
  link.remove();
  $('status').textContent = 'saved ' + link.download;
}

// A preset's value as the page keeps it (the command line's text).
function presetText(p, v) {
  if (typeof v === 'boolean') return v ? 'on' : 'off';
  if (typeof v === 'number') return String(v);
  if (typeof v !== 'string') throw new Error('"' + p.name + '" needs a number, true/false or a text value');
  if (p.kind === 'popup') return choiceNumber(p, v);
  if (p.kind === 'colour') return colourText(colourParts(v));
  if (p.kind === 'checkbox') return ['on', 'true', 'yes', '1'].includes(v.toLowerCase()) ? 'on' : 'off';
  return v;
}

function presetParam(params, name) {
  const wanted = name.toLowerCase();
  return params.find((p) => p.key.toLowerCase() === wanted) || params.find((p) => p.name.toLowerCase() === wanted);
}

async function openPreset(text, source) {
  let preset;
  try {
    preset = JSON.parse(text);
  } catch (e) {
    showError(source + ' is not a preset (not JSON)');
    return;
  }
  const wanted = String(preset.effect || '').toLowerCase().replace(/^qf /, '');
  const effect = page.state.effects.find((e) => shortName(e.name) === wanted);
  if (!effect) {
    showError(source + ' is a preset for "' + preset.effect + '", which is not among the effects found');
    return;
  }
  if (!(await chooseEffect(effect.name))) return;
  const values = {}, keys = {};
  try {
    for (const [name, v] of Object.entries(preset.params || {})) {
      const p = presetParam(page.declaration.params, name);
      if (!p) throw new Error('"' + effect.name + '" has no parameter "' + name + '"');
      if (Array.isArray(v)) {
        keys[p.key] = v.map((k) => ({ frame: k.frame, value: presetText(p, k.value), easing: k.ease || 'linear' }))
          .sort((a, b) => a.frame - b.frame);
      } else if (!isDefault(p, presetText(p, v))) {
        values[p.key] = presetText(p, v);
      }
    }
  } catch (e) {
    showError(source + ': ' + e.message);
    return;
  }
  page.values = values;
  page.keys = keys;
  page.chosenKey = null;
  if (preset.quality === 'high' || preset.quality === 'low') $('quality').value = preset.quality;
  commit();
  refreshAll();
  render(false);
  $('status').textContent = 'opened ' + source;
}

async function openFile(file) {
  if (!file) return;
  await openPreset(await file.text(), file.name);
}

function setupPresets() {
  $('save').addEventListener('click', savePreset);
  $('open-file').addEventListener('change', async () => {
    await openFile($('open-file').files[0]);
    $('open-file').value = '';
  });
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    openFile(event.dataTransfer.files[0]);
  });
}

// ---- Start ----

function setupPanel() {
  const select = $('effect');
  const groups = {};
  for (const e of page.state.effects) {
    if (!groups[e.group]) groups[e.group] = select.appendChild(element('optgroup', { label: e.group }));
    groups[e.group].append(element('option', { value: e.name, textContent: e.name.replace(/^QF /, ''), title: e.description || '' }));
  }
  select.addEventListener('change', () => chooseEffect(select.value));
  $('quality').addEventListener('change', () => render(false));
  $('reset').addEventListener('click', () => {
    page.values = {};
    page.keys = {};
    page.chosenKey = null;
    commit();
    refreshAll();
    render(false);
  });
  $('undo').addEventListener('click', undo);
  $('redo').addEventListener('click', redo);
  document.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey)) return;
    const key = event.key.toLowerCase();
    if (key === 'z' && !event.shiftKey) undo();
    else if ((key === 'z' && event.shiftKey) || key === 'y') redo();
    else return;
    event.preventDefault();
  });
  $('copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('command').textContent);
      $('status').textContent = 'copied';
    } catch (e) {
      $('status').textContent = 'select the command line and copy it';
    }
  });
}

async function start() {
  page.state = await (await fetch('/api/state')).json();
  const input = page.state.input;
  $('input-name').textContent = input.name + ' (' + input.width + ' x ' + input.height +
    (input.still ? '' : ', ' + input.frames + ' frames') + ')';
  setupPanel();
  setupView();
  setupTime();
  setupPresets();
  layout();
  await chooseEffect(page.state.effects[0].name);
  layout();
}

start();
