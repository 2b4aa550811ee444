// The preview page: builds the chosen effect's panel from its declaration,
// renders every change through the server, and shows the command line that
// renders what is on screen.
'use strict';

const $ = (id) => document.getElementById(id);

const page = {
  state: null,        // /api/state: the input and the effects found
  effect: null,       // the chosen effect's listing
  declaration: null,  // its parameters
  values: {},         // name -> text in the command line's units, for values changed from the default
  frame: 0,
  zoomed: false,
  pictureUrl: null,
  pictureBytes: null, // the PNG on screen (the test reads it)
  showingInput: false,
  choices: 0,         // effects chosen so far
};

// ---- Values ----

function decimals(p) { return Math.max(0, Math.min(6, p.precision || 0)); }

function numberText(v, places) {
  let s = Number(v).toFixed(places);
  if (s.indexOf('.') >= 0) s = s.replace(/0+$/, '').replace(/\.$/, '');
  return s === '-0' ? '0' : s;
}

function currentText(p) {
  return Object.prototype.hasOwnProperty.call(page.values, p.name) ? page.values[p.name] : p.default;
}

// A point's default is in percent of the layer; the page works in layer pixels.
function pointPixels(p) {
  const text = currentText(p);
  const parts = text.split(',');
  const size = [page.state.input.width, page.state.input.height];
  return parts.map((t, i) => {
    t = t.trim();
    return t.endsWith('%') ? parseFloat(t) * size[i] / 100 : parseFloat(t);
  });
}

function setValue(p, text) {
  if (text === p.default) delete page.values[p.name];
  else page.values[p.name] = text;
}

// ---- The command line ----

function shellWord(word) {
  return /^[A-Za-z0-9_./%,=@:+-]+$/.test(word) ? word : "'" + word.replace(/'/g, "'\\''") + "'";
}

function shortName(effectName) { return effectName.replace(/^QF /, '').toLowerCase(); }

function quality() { return $('quality').value; }

function commandArguments() {
  const args = ['render', shortName(page.effect.name), page.state.input.path, 'out.png'];
  for (const p of page.declaration.params) {
    if (Object.prototype.hasOwnProperty.call(page.values, p.name)) args.push('--set', p.name + '=' + page.values[p.name]);
  }
  if (page.frame !== 0) args.push('--frame', String(page.frame));
  args.push('--quality', quality());
  return args;
}

function showCommand() {
  const args = commandArguments();
  const command = $('command');
  command.textContent = ['hazmora'].concat(args).map(shellWord).join(' ');
  command.dataset.args = JSON.stringify(args);
}

function requestBody(draft) {
  const sets = [];
  for (const p of page.declaration.params) {
    if (Object.prototype.hasOwnProperty.call(page.values, p.name)) sets.push([p.name, page.values[p.name]]);
  }
  return { effect: page.effect.name, frame: page.frame, quality: draft ? 'low' : quality(), draft: !!draft, sets };
}

// ---- Rendering: one request at a time, the latest change waiting ----

const renders = { inFlight: false, pending: null, sequence: 0, shown: 0 };

function render(draft) {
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
        showPicture(bytes, job, Math.round(performance.now() - started), response.headers.get('X-Hazmora-Downsample'));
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

function showPicture(bytes, job, ms, downsample) {
  if (page.pictureUrl) URL.revokeObjectURL(page.pictureUrl);
  page.pictureUrl = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
  page.pictureBytes = new Uint8Array(bytes);
  const picture = $('picture');
  picture.dataset.draft = job.draft ? '1' : '0';
  picture.dataset.args = job.command;
  picture.dataset.sequence = String(job.sequence);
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

function sliderControl(p, row) {
  const places = decimals(p);
  const step = places ? Math.pow(10, -places) : 1;
  const range = element('input', { type: 'range', min: p.slider_min, max: p.slider_max, step });
  const box = element('input', { type: 'number', min: p.valid_min, max: p.valid_max, step: 'any' });
  range.dataset.name = p.name;
  box.dataset.name = p.name;
  const show = () => { range.value = currentText(p); box.value = currentText(p); };
  show();
  range.addEventListener('input', () => { setValue(p, numberText(range.value, places)); box.value = currentText(p); render(true); });
  range.addEventListener('change', () => { setValue(p, numberText(range.value, places)); box.value = currentText(p); render(false); });
  box.addEventListener('change', () => {
    const v = Number(box.value);
    if (box.value === '' || !isFinite(v) || v < p.valid_min || v > p.valid_max) {
      showError('"' + p.name + '" must lie from ' + p.valid_min + ' to ' + p.valid_max);
      show();
      return;
    }
    setValue(p, numberText(v, 6));
    range.value = v;
    render(false);
  });
  row.append(range, box);
  return show;
}

function angleControl(p, row) {
  const range = element('input', { type: 'range', min: -180, max: 180, step: 1 });
  const box = element('input', { type: 'number', step: 'any', title: 'degrees' });
  range.dataset.name = p.name;
  box.dataset.name = p.name;
  const show = () => { range.value = currentText(p); box.value = currentText(p); };
  show();
  range.addEventListener('input', () => { setValue(p, numberText(range.value, 0)); box.value = currentText(p); render(true); });
  range.addEventListener('change', () => { setValue(p, numberText(range.value, 0)); render(false); });
  box.addEventListener('change', () => {
    if (box.value === '' || !isFinite(Number(box.value))) { show(); return; }
    setValue(p, numberText(box.value, 6));
    range.value = box.value;
    render(false);
  });
  row.append(range, box, '°');
  return show;
}

function checkboxControl(p, row) {
  const box = element('input', { type: 'checkbox' });
  box.dataset.name = p.name;
  const show = () => { box.checked = currentText(p) === 'on'; };
  show();
  box.addEventListener('change', () => { setValue(p, box.checked ? 'on' : 'off'); render(false); });
  row.append(element('label', {}, [box, ' ' + (p.label || '')]));
  return show;
}

function colourControl(p, row) {
  const box = element('input', { type: 'color' });
  box.dataset.name = p.name;
  const show = () => { box.value = currentText(p).toLowerCase(); };
  show();
  box.addEventListener('input', () => { setValue(p, box.value.toUpperCase()); render(true); });
  box.addEventListener('change', () => { setValue(p, box.value.toUpperCase()); render(false); });
  row.append(box);
  return show;
}

function popupControl(p, row) {
  const select = element('select');
  select.dataset.name = p.name;
  p.choices.forEach((c, i) => select.append(element('option', { value: String(i + 1), textContent: c })));
  // The default names its choice; the page sends the choice's number.
  const index = () => {
    const t = currentText(p);
    const byName = p.choices.findIndex((c) => c.toLowerCase() === t.toLowerCase());
    return byName >= 0 ? String(byName + 1) : t;
  };
  const show = () => { select.value = index(); };
  show();
  select.addEventListener('change', () => {
    const chosen = select.value;
    if (p.choices[Number(chosen) - 1] === p.default) delete page.values[p.name];
    else page.values[p.name] = chosen;
    render(false);
  });
  row.append(select);
  return show;
}

function pointControl(p, row) {
  const x = element('input', { type: 'number', step: 1, title: 'x in layer pixels' });
  const y = element('input', { type: 'number', step: 1, title: 'y in layer pixels' });
  x.dataset.name = p.name;
  y.dataset.name = p.name;
  const handle = element('div', { className: 'handle', title: p.name }, [element('span', { textContent: p.name })]);
  handle.dataset.name = p.name;
  $('handles').append(handle);
  const show = () => {
    const [px, py] = pointPixels(p);
    x.value = numberText(px, 2);
    y.value = numberText(py, 2);
    placeHandle(handle, px, py);
  };
  show();
  const typed = () => {
    if (x.value === '' || y.value === '') return;
    setValue(p, numberText(x.value, 4) + ',' + numberText(y.value, 4));
    show();
    render(false);
  };
  x.addEventListener('change', typed);
  y.addEventListener('change', typed);
  // Dragged on the picture: whole layer pixels.
  const moveTo = (event) => {
    const box = $('picture').getBoundingClientRect();
    const scale = page.state.input.width / box.width;
    const px = Math.round((event.clientX - box.left) * scale);
    const py = Math.round((event.clientY - box.top) * scale);
    setValue(p, px + ',' + py);
    show();
  };
  pointMovers.push({ name: p.name, place: (event) => { moveTo(event); page.activePoint = p.name; render(false); } });
  handle.addEventListener('pointerdown', (event) => {
    page.activePoint = p.name;
    handle.setPointerCapture(event.pointerId);
    handle.dataset.dragging = '1';
    event.preventDefault();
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
    render(false);
  };
  handle.addEventListener('pointerup', release);
  handle.addEventListener('pointercancel', release);
  row.append(element('span', { className: 'point' }, [x, ' , ', y]));
  return show;
}

function placeHandle(handle, px, py) {
  const scale = displayWidth() / page.state.input.width;
  handle.style.left = px * scale + 'px';
  handle.style.top = py * scale + 'px';
}

const controls = {
  slider: sliderControl, angle: angleControl, checkbox: checkboxControl,
  colour: colourControl, popup: popupControl, point: pointControl,
};

let refreshers = [];
let pointMovers = [];  // a click on the picture places the point last used (the first at the start)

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
    const row = element('div', { className: 'param' }, [element('span', { className: 'name', textContent: p.name })]);
    row.dataset.name = p.name;
    refreshers.push(make(p, row));
    panel.append(row);
  }
  $('time').hidden = !page.effect.moves;
}

async function chooseEffect(name) {
  // Only the latest choice builds the panel, whichever declaration arrives last.
  const choice = ++page.choices;
  const response = await fetch('/api/effect?name=' + encodeURIComponent(name));
  const answer = await response.json();
  if (choice !== page.choices) return;
  page.effect = page.state.effects.find((e) => e.name === name);
  page.values = {};
  if (!response.ok) {
    // A module that cannot declare its parameters: an empty panel and the reason.
    page.declaration = { effect: name, params: [] };
    buildPanel();
    showError(answer.error || 'cannot read the effect');
    return;
  }
  page.declaration = answer;
  buildPanel();
  layout();
  render(false);
}

// ---- The view ----

function displayWidth() {
  const width = page.state.input.width;
  if (page.zoomed) return width;
  const room = $('viewer').clientWidth - 4;
  return Math.max(16, Math.min(width, room));
}

function layout() {
  const picture = $('picture');
  const width = displayWidth();
  picture.style.width = width + 'px';
  picture.style.height = Math.round(width * page.state.input.height / page.state.input.width) + 'px';
  $('stage').classList.toggle('pixels', page.zoomed);
  for (const refresh of refreshers) refresh();
}

function setFrame(frame) {
  page.frame = Math.max(0, Math.round(Number(frame) || 0));
  $('frame').value = page.frame;
  $('frame-slider').value = page.frame;
}

async function savePreset() {
  const response = await fetch('/api/preset', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(requestBody(false)),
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

async function start() {
  page.state = await (await fetch('/api/state')).json();
  $('input-name').textContent = page.state.input.name + ' (' + page.state.input.width + ' x ' + page.state.input.height + ')';
  const select = $('effect');
  const groups = {};
  for (const e of page.state.effects) {
    if (!groups[e.group]) groups[e.group] = select.appendChild(element('optgroup', { label: e.group }));
    groups[e.group].append(element('option', { value: e.name, textContent: e.name.replace(/^QF /, '') }));
  }
  select.addEventListener('change', () => chooseEffect(select.value));
  $('quality').addEventListener('change', () => render(false));
  $('frame-slider').addEventListener('input', () => { setFrame($('frame-slider').value); render(true); });
  $('frame-slider').addEventListener('change', () => { setFrame($('frame-slider').value); render(false); });
  $('frame').addEventListener('change', () => { setFrame($('frame').value); render(false); });
  $('zoom').addEventListener('click', () => {
    page.zoomed = !page.zoomed;
    $('zoom').textContent = page.zoomed ? 'Fit' : 'Zoom 100 %';
    layout();
  });
  $('reset').addEventListener('click', () => { page.values = {}; buildPanel(); layout(); render(false); });
  const before = $('before');
  const showInput = (on) => {
    page.showingInput = on;
    $('picture').src = on ? '/api/input.png' : (page.pictureUrl || '');
  };
  before.addEventListener('pointerdown', () => showInput(true));
  before.addEventListener('pointerup', () => showInput(false));
  before.addEventListener('pointerleave', () => { if (page.showingInput) showInput(false); });
  $('copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('command').textContent);
      $('status').textContent = 'copied';
    } catch (e) {
      $('status').textContent = 'select the command line and copy it';
    }
  });
  $('save').addEventListener('click', savePreset);
  $('picture').addEventListener('pointerdown', (event) => {
    const mover = pointMovers.find((m) => m.name === page.activePoint) || pointMovers[0];
    event.preventDefault();
    if (mover && !page.showingInput) mover.place(event);
  });
  window.addEventListener('resize', layout);
  const first = page.state.effects[0].name;
  select.value = first;
  await chooseEffect(first);
  layout();
}

start();
