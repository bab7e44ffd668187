// The monitor page: polls the control API of the emulator that served it and
// shows its devices, the frame log as it grows and a time line per connection.
'use strict';

// Everything the page asks of the control API.
const api = {
  async get(path) {
    const response = await fetch(path, { cache: 'no-store' });
    if (!response.ok) throw new Error(await errorText(response));
    return response.json();
  },
  async send(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const response = await fetch(path, init);
    if (!response.ok) throw new Error(await errorText(response));
  },
  frames: since => api.get(`/api/frames?since=${since}`),
  devices: () => api.get('/api/devices'),
  setBehaviour: (device, behaviour) => api.send('PUT', `/api/devices/${device}/behaviour`, behaviour),
  clearBehaviour: device => api.send('DELETE', `/api/devices/${device}/behaviour`),
};

async function errorText(response) {
  try {
    const body = await response.json();
    return body.error || `${response.status}`;
  } catch {
    return `${response.status} ${response.statusText}`;
  }
}

const faults = ['silence', 'close', 'reset', 'badChecksum'];
const keptRows = 2000;      // rows of the frame log on the page
const keptEvents = 500;     // events per connection on its time line
const shownPauseMs = 2;     // shorter gaps are not marked as pauses

const view = {
  nextSeq: 0,
  connections: new Map(),   // connection -> {local, events: []}
  dirty: new Set(),         // connections whose time line needs drawing
};

const $ = selector => document.querySelector(selector);

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
  for (const child of children) node.append(child);
  return node;
}

function svgElement(tag, attributes = {}, text) {
  const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

function directionClass(direction) {
  return direction === 'fromHost' ? 'from-host' : direction === 'toHost' ? 'to-host' : 'note';
}

function arrow(direction) {
  return direction === 'fromHost' ? '<-' : direction === 'toHost' ? '->' : '--';
}

function timeOfDay(ms) {
  const at = new Date(ms);
  const two = n => String(n).padStart(2, '0');
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}.${String(at.getMilliseconds()).padStart(3, '0')}`;
}

function byteCount(hex) {
  return hex ? hex.split(' ').filter(Boolean).length : 0;
}

// 1,2,3,5,100,101 -> "1-3, 5, 100-101"
function ranges(numbers) {
  const parts = [];
  for (let i = 0; i < numbers.length;) {
    let j = i;
    while (j + 1 < numbers.length && numbers[j + 1] === numbers[j] + 1) ++j;
    parts.push(i === j ? `${numbers[i]}` : `${numbers[i]}-${numbers[j]}`);
    i = j + 1;
  }
  return parts.join(', ');
}

// ---- frame log and time lines ----

const shownBytes = 48;  // a long block shows its start in the log, all of it on hover

function bytesCell(hex) {
  const count = byteCount(hex);
  if (count <= shownBytes) return element('td', { class: 'bytes' }, hex);
  const start = hex.split(' ').slice(0, shownBytes).join(' ');
  return element('td', { class: 'bytes', title: hex }, `${start} … (${count} bytes)`);
}

function addFrames(frames) {
  const body = $('#log tbody');
  for (const frame of frames) {
    view.nextSeq = Math.max(view.nextSeq, frame.seq + 1);
    body.append(element('tr', { class: directionClass(frame.direction), 'data-seq': frame.seq },
      element('td', {}, `${frame.seq}`),
      element('td', { class: 'time mono' }, timeOfDay(frame.at)),
      element('td', {}, `#${frame.connection}`),
      element('td', {}, frame.local),
      element('td', { class: 'dir mono' }, arrow(frame.direction)),
      bytesCell(frame.bytes || ''),
      element('td', {}, frame.meaning)));
    let lane = view.connections.get(frame.connection);
    if (!lane) {
      lane = { local: frame.local, events: [] };
      view.connections.set(frame.connection, lane);
    }
    lane.events.push(frame);
    if (lane.events.length > keptEvents) lane.events.splice(0, lane.events.length - keptEvents);
    view.dirty.add(frame.connection);
  }
  while (body.rows.length > keptRows) body.deleteRow(0);
  if (frames.length && $('#follow').checked) {
    const section = $('#log-section');
    section.scrollTop = section.scrollHeight;
  }
}

// A step between axis ticks of about 80 px: 1, 2 or 5 times a power of ten.
function tickStep(pxPerMs) {
  const wanted = 80 / pxPerMs;
  const power = 10 ** Math.floor(Math.log10(wanted));
  for (const factor of [1, 2, 5, 10]) if (factor * power >= wanted) return factor * power;
  return 10 * power;
}

const rowOf = { fromHost: 34, toHost: 64, note: 94 };
const margin = 60;

function drawLane(connection) {
  const lane = view.connections.get(connection);
  const id = `lane-${connection}`;
  let box = document.getElementById(id);
  if (!box) {
    box = element('div', { class: 'lane', id, 'data-connection': connection });
    box.append(element('h3'));
    $('#timelines').prepend(box);
  }
  const events = lane.events;
  const start = events[0].at;
  const span = Math.max(Math.round(events[events.length - 1].at - start), 1);
  box.querySelector('h3').textContent =
    `connection #${connection} on ${lane.local}: ${events.length} events over ${span} ms`;

  const available = Math.max($('#timelines').clientWidth - 2, 400);
  const chosen = $('#scale').value;
  const pxPerMs = chosen === 'fit' ? (available - 2 * margin) / span : Number(chosen);
  const width = Math.max(available, span * pxPerMs + 2 * margin);
  const x = ms => margin + (ms - start) * pxPerMs;
  const svg = svgElement('svg', { width, height: 130, class: 'timeline' });

  for (const [direction, y] of Object.entries(rowOf)) {
    svg.append(svgElement('line', { x1: margin, x2: width - 10, y1: y, y2: y, class: 'axis' }));
    svg.append(svgElement('text', { x: 4, y: y + 4 }, direction === 'fromHost' ? 'host ->' :
      direction === 'toHost' ? '<- dev' : 'events'));
  }
  svg.append(svgElement('text', { x: 4, y: 112 }, 'pauses'));
  const step = tickStep(pxPerMs);
  for (let ms = 0; ms <= span; ms += step) {
    svg.append(svgElement('line', { x1: x(start + ms), x2: x(start + ms), y1: 10, y2: 16, class: 'axis' }));
    svg.append(svgElement('text', { x: x(start + ms) + 2, y: 12 }, `${ms} ms`));
  }

  // The gaps between consecutive events: the host's pauses and waits, the
  // device's delays, and where nothing came at all.
  for (let i = 1; i < events.length; ++i) {
    const gap = Math.round(events[i].at - events[i - 1].at);
    if (gap < shownPauseMs) continue;
    const left = x(events[i - 1].at);
    const right = x(events[i].at);
    const pause = svgElement('rect', { x: left, y: 104, width: Math.max(right - left, 1), height: 8, class: 'pause' });
    pause.append(svgElement('title', {}, `${gap} ms between #${events[i - 1].seq} and #${events[i].seq}`));
    svg.append(pause);
    if (right - left >= 36)
      svg.append(svgElement('text', { x: (left + right) / 2, y: 124, 'text-anchor': 'middle', class: 'pause-label' }, `${gap} ms`));
  }

  for (const frame of events) {
    // The first parts of a frame still arriving go on the host's row, as
    // the chunks they are; the frame itself follows once whole.
    const part = frame.direction === 'note' ? /^(\d+) bytes of a frame arrived/.exec(frame.meaning) : null;
    const y = part ? rowOf.fromHost : rowOf[frame.direction] ?? rowOf.note;
    const kind = part ? 'from-host part' : directionClass(frame.direction);
    const mark = svgElement('rect', { x: x(frame.at) - 2, y: y - 7, width: 4, height: 14, class: `frame ${kind}`,
      'data-seq': frame.seq });
    mark.append(svgElement('title', {},
      `${timeOfDay(frame.at)} +${Math.round(frame.at - start)} ms ${arrow(frame.direction)} ${frame.bytes || ''}\n${frame.meaning}`));
    svg.append(mark);
    const count = part ? Number(part[1]) : byteCount(frame.bytes);
    if (count) svg.append(svgElement('text', { x: x(frame.at) + 4, y: part ? y + 15 : y - 4 }, part ? `part ${count} B` : `${count} B`));
  }
  box.querySelector('svg')?.remove();
  box.append(svg);
}

function drawLanes() {
  for (const connection of view.dirty) drawLane(connection);
  view.dirty.clear();
  $('#timelines-empty').hidden = view.connections.size > 0;
}

// ---- devices ----

function faultControls(device) {
  const choice = element('select', { 'data-role': 'fault' });
  for (const fault of faults) choice.append(element('option', { value: fault }, fault));
  const delay = element('input', { type: 'number', min: 0, max: 3600000, placeholder: 'delay ms', 'data-role': 'delay' });
  const apply = element('button', { type: 'button', 'data-role': 'apply' }, 'Apply');
  const clear = element('button', { type: 'button', 'data-role': 'clear' }, 'Clear');
  const problem = element('span', { class: 'error' });
  apply.onclick = () => act(problem, () => {
    const behaviour = { code: 'any', fault: choice.value };
    if (delay.value !== '') behaviour.delayMs = Number(delay.value);
    return api.setBehaviour(device, behaviour);
  });
  clear.onclick = () => act(problem, () => api.clearBehaviour(device));
  return element('td', { class: 'faults' }, choice, delay, apply, clear, problem);
}

async function act(problem, call) {
  problem.textContent = '';
  try {
    await call();
    await refreshDevices();
  } catch (error) {
    problem.textContent = error.message;
  }
}

function behaviourText(behaviours) {
  return behaviours.map(b => `${b.code === 'any' ? 'every code' : `code ${b.code}`}: ${JSON.stringify(b.set)}`).join('; ');
}

function renderDevices(devices) {
  const body = $('#devices tbody');
  for (const device of devices) {
    const key = String(device.device);
    let row = body.querySelector(`tr[data-device="${key}"]`);
    if (!row) {
      row = element('tr', { 'data-device': key },
        element('td'), element('td'), element('td', { class: 'mono' }), element('td', { class: 'bytes' }),
        element('td', { 'data-role': 'behaviour' }));
      row.append(faultControls(device.device));
      body.append(row);
    }
    const cells = row.cells;
    cells[0].textContent = key;
    cells[1].textContent = `${device.commands} commands, ${device.writes} writes, ${device.lists} lists` +
      (device.badChecksums ? `, ${device.badChecksums} with a bad checksum` : '');
    const list = device.blackList;
    cells[2].textContent = list ? `${ranges(list.numbers)} (${list.numbers.length}, ${list.form}${list.sound ? '' : ', bad checksum'})` : '';
    const write = device.lastWrite;
    cells[3].textContent = write ? `code ${write.code}: ${write.block}${write.sound ? '' : ' (bad checksum)'}` : '';
    cells[4].textContent = device.behaviours.length ? behaviourText(device.behaviours) : 'as the scenario says';
  }
  $('#devices-empty').hidden = devices.length > 0;
}

async function refreshDevices() {
  renderDevices((await api.devices()).devices);
}

// ---- polling ----

function setStatus(ok, text) {
  const status = $('#status');
  status.textContent = text;
  status.className = `status ${ok ? 'ok' : 'down'}`;
}

async function poll() {
  try {
    let answer = await api.frames(view.nextSeq);
    if (answer.next < view.nextSeq) {
      // The records were cleared or the emulator restarted: start over.
      clearView();
      answer = await api.frames(0);
    }
    addFrames(answer.frames);
    drawLanes();
    await refreshDevices();
    setStatus(true, `live, ${view.nextSeq} frames`);
  } catch (error) {
    setStatus(false, `no answer from the emulator: ${error.message}`);
  }
  setTimeout(poll, 300);
}

$('#scale').onchange = () => {
  for (const connection of view.connections.keys()) view.dirty.add(connection);
  drawLanes();
};
function clearView() {
  $('#log tbody').replaceChildren();
  $('#timelines').replaceChildren();
  view.connections.clear();
  view.dirty.clear();
  view.nextSeq = 0;
  drawLanes();
}
$('#clear-view').onclick = () => {
  const next = view.nextSeq;
  clearView();
  view.nextSeq = next;  // the page forgets what it showed, not where it was
};
poll();
