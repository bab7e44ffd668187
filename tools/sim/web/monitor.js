// The monitor page: polls the control API of the emulator that served it and
// shows its devices, a lane per connection that tells what the connection
// was and draws it on a time axis, and the frame log as it grows. Everything
// it shows comes from the fields of the API's answers; the meaning texts are
// shown, never parsed.
'use strict';

// ---- the control API, with the access token where the emulator asks for one ----

const tokenKey = 'morlune-sim-token';
let tokenAsked = null;  // the pending question, shared by every request that met a 401

// Shows the token form once, however many requests are waiting, and
// resolves when a token has been given.
function askForToken(refused) {
  if (tokenAsked) return tokenAsked;
  tokenAsked = new Promise(resolve => {
    const form = $('#token-form');
    const input = $('#token');
    $('#token-problem').textContent = refused ? 'That token was refused; give the right one.' : '';
    form.hidden = false;
    input.value = '';
    input.focus();
    form.onsubmit = event => {
      event.preventDefault();
      const token = input.value.trim();
      if (!token) return;
      sessionStorage.setItem(tokenKey, token);
      form.hidden = true;
      tokenAsked = null;
      resolve();
    };
  });
  return tokenAsked;
}

// Every API request: the token goes along as a bearer token; a 401 asks
// for it (again, when the one sent was refused) and repeats the request.
async function request(path, init = {}) {
  for (;;) {
    const token = sessionStorage.getItem(tokenKey);
    const headers = { ...(init.headers || {}) };
    if (token !== null) headers.Authorization = `Bearer ${token}`;
    const response = await fetch(path, { ...init, headers, cache: 'no-store' });
    if (response.status !== 401) {
      if (!response.ok) throw new Error(await errorText(response));
      return response;
    }
    if (sessionStorage.getItem(tokenKey) !== token) continue;  // a newer token came meanwhile: try it
    if (token !== null) sessionStorage.removeItem(tokenKey);
    setStatus(false, 'waiting for the access token');
    await askForToken(token !== null);
  }
}

async function errorText(response) {
  try {
    const body = await response.json();
    return body.error || `${response.status}`;
  } catch {
    return `${response.status} ${response.statusText}`;
  }
}

const api = {
  get: async path => (await request(path)).json(),
  async send(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    await request(path, init);
  },
  frames: since => api.get(`/api/frames?since=${since}`),
  devices: () => api.get('/api/devices'),
  setBehaviour: (device, behaviour) => api.send('PUT', `/api/devices/${device}/behaviour`, behaviour),
  clearBehaviour: device => api.send('DELETE', `/api/devices/${device}/behaviour`),
  clearRecords: () => api.send('DELETE', '/api/records'),
  addresses: query => api.get(`/api/addresses?${new URLSearchParams(query)}`),
  setFaults: specs => api.send('PUT', '/api/faults', { faults: specs }),
  clearFaults: () => api.send('DELETE', '/api/faults'),
};

// ---- helpers ----

const faults = ['silence', 'close', 'reset', 'badChecksum'];
const keptRows = 2000;      // rows of the frame log on the page
const keptEvents = 500;     // events per connection on its lane
const keptLanes = 60;       // the latest connections drawn; a fleet makes thousands
const addressPage = 50;     // device addresses per page of the fleet's table
const shownPauseMs = 2;     // shorter host pauses are not drawn
const oneShotPort = '8000';

const view = {
  nextSeq: 0,
  firstSeq: Infinity,       // the oldest event the page shows
  clearedAt: 0,             // the emulator's records were last cleared before this event
  cleared: 0,               // how often the view was cleared: answers asked for before are stale
  events: 0,                // events received since the page started or was cleared
  connections: new Map(),   // connection -> lane
  devices: new Set(),       // device numbers seen in the log
  dirty: new Set(),         // connections whose lane needs drawing
  open: new Set(),          // connections whose frames are shown in hex
  oldestLane: 0,            // connections before it are no longer drawn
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

// "1 write", "2 writes"; "1 number", "0 numbers".
function count(n, noun, plural = `${noun}s`) {
  return `${n} ${n === 1 ? noun : plural}`;
}

// "a presence query", "2 presence queries".
function some(n, noun, plural) {
  return n === 1 ? `a ${noun}` : count(n, noun, plural);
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

function duration(ms) {
  return ms >= 10000 ? `${(ms / 1000).toFixed(1)} s` : `${Math.round(ms)} ms`;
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

// ---- the story of a connection, told from its events' fields ----

function newLane(frame) {
  return {
    local: frame.local,
    port: frame.local.split(':').pop(),
    events: [],
    first: frame.at,
    last: frame.at,
    face: null,
    exchanges: [],     // what the host asked for, in order
    current: null,     // the exchange under way
    device: undefined, // the device of the exchange under way, for the log's filter
    devices: new Set(),
    scripted: { received: 0, sent: 0 },
    end: null,
  };
}

// The exchange that events without a command of their own belong to.
function exchangeOf(lane) {
  if (!lane.current) {
    lane.current = { type: 'frames' };
    lane.exchanges.push(lane.current);
  }
  return lane.current;
}

function startExchange(lane, frame) {
  const type = frame.sound === false ? 'badCommand' : frame.op;
  const exchange = { type, device: frame.device, code: frame.code, replyLength: frame.replyLength,
    dataLength: frame.dataLength, stages: 1 };
  lane.exchanges.push(exchange);
  lane.current = exchange;
}

// Takes one event into the lane's story.
function tell(lane, frame) {
  lane.last = frame.at;
  if (frame.device !== undefined) {
    lane.device = frame.device;
    lane.devices.add(frame.device);
  }
  const bytes = byteCount(frame.bytes);
  switch (frame.kind) {
    case 'open':
      lane.face = frame.face;
      break;
    case 'command': {
      const current = lane.current;
      if (frame.op === 'presenceSecond' && current && current.type === 'presence' && current.device === frame.device &&
          current.stages === 1) {
        current.stages = 2;
      } else {
        startExchange(lane, frame);
      }
      break;
    }
    case 'reply': {
      const exchange = exchangeOf(lane);
      exchange.replies = (exchange.replies || 0) + (frame.piece > 1 ? 0 : 1);
      exchange.replyBytes = (exchange.replyBytes || 0) + bytes;
      exchange.replyPieces = frame.pieces || 1;
      exchange.surplus = frame.surplus || 0;
      if (frame.sound === false) exchange.spoiled = true;
      break;
    }
    case 'acknowledgement': {
      const exchange = exchangeOf(lane);
      if (frame.direction === 'fromHost') {
        exchange.hostAck = true;
      } else if (!(frame.piece > 1)) {
        // The host reads the acknowledgement once: what the first piece holds.
        exchange.ack = { bytes: frame.bytes, whole: frame.bytes.startsWith('02 4F'), pieces: frame.pieces || 1 };
      }
      break;
    }
    case 'zeros':
      exchangeOf(lane).zeros = true;
      break;
    case 'listBlock':
    case 'dataBlock': {
      const exchange = exchangeOf(lane);
      exchange.block = { bytes, numbers: frame.numbers, form: frame.form, dataLength: frame.dataLength,
        sound: frame.sound, chunks: (frame.parts || 0) + (frame.arrived > 0 ? 1 : 0) };
      break;
    }
    case 'fault':
      exchangeOf(lane).fault = frame.fault;
      break;
    case 'refused':
      exchangeOf(lane).refused = true;
      break;
    case 'cutShort':
      if (frame.of === 'frame' || frame.of === 'command' || frame.of === 'expected') {
        lane.exchanges.push(lane.current = { type: 'cut', device: frame.device, code: frame.code, bytes,
          expected: frame.expected });
      } else {
        exchangeOf(lane).cut = { of: frame.of, bytes };
      }
      break;
    case 'sendFailed':
      exchangeOf(lane).sendFailed = true;
      break;
    case 'expected':
    case 'taken':
      lane.scripted.received += bytes;
      break;
    case 'scripted':
      lane.scripted.sent += bytes;
      break;
    case 'end':
      lane.end = frame.end;
      break;
  }
}

function instead(fault, what) {
  return { silence: `device silent instead of ${what}`, close: `device closed instead of ${what}`,
    reset: `device reset instead of ${what}` }[fault];
}

// How the device answered a block that wants 02 4F.
function acknowledged(exchange, quiet) {
  if (exchange.cut) return `cut short after ${count(exchange.cut.bytes, 'byte')}`;
  if (exchange.block && exchange.block.sound === false) return 'bad checksum, not acknowledged';
  if (exchange.fault) return instead(exchange.fault, 'acknowledging');
  if (exchange.sendFailed) return 'acknowledgement not sent: the host had gone';
  const ack = exchange.ack;
  if (!ack) return quiet ? 'no acknowledgement due' : exchange.block ? 'not acknowledged' : 'no block';
  if (ack.whole && ack.pieces === 1) return 'acknowledged';
  if (ack.pieces > 1) return `acknowledgement in ${ack.pieces} pieces: the host reads only "${ack.bytes}", not acknowledged`;
  return `answered ${ack.bytes} instead of 02 4F, not acknowledged`;
}

function inChunks(block) {
  return block && block.chunks > 1 ? ` in ${block.chunks} chunks` : '';
}

// One exchange in the protocol's words, with how it went.
function describe(exchange) {
  const who = `device ${exchange.device}`;
  switch (exchange.type) {
    case 'read': {
      const what = `read of code ${exchange.code} by ${who}`;
      if (exchange.sendFailed) return `${what}: reply not sent, the host had gone`;
      if (exchange.fault) return `${what}: ${instead(exchange.fault, 'replying')}`;
      if (!exchange.replies) return `${what}: no reply`;
      // The reply's bytes before its checksum, as the host asked for them.
      let reply = `reply ${count(exchange.replyBytes - 1 - exchange.surplus, 'byte')}`;
      if (exchange.spoiled) reply += ' with a wrong checksum';
      if (exchange.replyPieces > 1) reply += ` in ${exchange.replyPieces} pieces`;
      if (exchange.surplus) reply += ` and ${count(exchange.surplus, 'surplus byte')}`;
      const then = exchange.hostAck ? 'acknowledged' : exchange.zeros ? 'followed by 00 00' : 'not acknowledged';
      return `${what}: ${reply}, ${then}`;
    }
    case 'write': {
      const block = exchange.block;
      const size = block ? count(block.dataLength ?? 0, 'byte') : exchange.cut ? 'a block' : 'no data';
      const quiet = ['B5', 'B6'].includes(exchange.code) || (!block && !exchange.cut);
      return `write of ${size} to code ${exchange.code} by ${who}${inChunks(block)}: ${acknowledged(exchange, quiet)}`;
    }
    case 'blackList': {
      const block = exchange.block;
      if (!block && !exchange.cut) return `black-list header for ${who}, no list block`;
      const what = block ? `black list of ${count(block.numbers, 'number')} for ${who}` : `black list for ${who}`;
      return `${what}${inChunks(block)}: ${acknowledged(exchange, false)}`;
    }
    case 'presence': {
      const what = `presence query of ${who}`;
      if (exchange.fault) return `${what}: ${instead(exchange.fault, 'answering')}`;
      if (exchange.stages === 2 && exchange.replies >= 2) return `${what}: both stages answered`;
      return `${what}: ${count(exchange.replies || 0, 'stage')} of 2 answered`;
    }
    case 'presenceSecond':
      return `presence stage 2 for ${who} without stage 1: ${exchange.replies ? 'answered' : 'no answer'}`;
    case 'noAnswer':
      return `command code ${exchange.code} by ${who}, no answer due`;
    case 'badCommand':
      return `command with a bad checksum (code ${exchange.code}, ${who}), ignored`;
    case 'cut':
      if (exchange.expected !== undefined)
        return `cut short: ${count(exchange.bytes, 'byte')} of ${exchange.expected} expected`;
      return exchange.code !== undefined
        ? `command code ${exchange.code} by ${who} cut short after ${count(exchange.bytes, 'byte')}`
        : `a frame cut short after ${count(exchange.bytes, 'byte')}`;
  }
  return 'frames outside any command';
}

function faulty(exchange) {
  return Boolean(exchange.fault || exchange.refused || exchange.cut || exchange.spoiled || exchange.sendFailed ||
    exchange.type === 'badCommand' || exchange.type === 'cut' ||
    (exchange.ack && !(exchange.ack.whole && exchange.ack.pieces === 1)));
}

const oneShot = { read: 'one-shot read', write: 'one-shot write', blackList: 'one-shot black list' };

// The lane's headline: what the connection was. Held connections also get
// one line per exchange.
function headline(lane) {
  const exchanges = lane.exchanges;
  if (lane.face === 'scripted')
    return { title: `scripted connection: received ${count(lane.scripted.received, 'byte')}, sent ${count(lane.scripted.sent, 'byte')}`, details: [] };
  if (exchanges.length === 0) return { title: 'connection: nothing sent yet', details: [] };
  const only = exchanges[0];
  if (lane.port === oneShotPort && exchanges.length === 1 && oneShot[only.type] && !only.zeros)
    return { title: `one-shot ${describe(only)}`, details: [] };
  const presence = exchanges.filter(e => e.type === 'presence');
  const raw = exchanges.length - presence.length;
  const parts = [];
  if (raw) parts.push(some(raw, 'raw exchange', 'raw exchanges'));
  if (presence.length) {
    const devices = [...new Set(presence.map(e => e.device))];
    parts.push(`${some(presence.length, 'presence query', 'presence queries')} of ${devices.length === 1 ? 'device' : 'devices'} ${devices.join(', ')}`);
  }
  return { title: `held connection: ${parts.join(' and ')}`, details: exchanges.map(describe) };
}

const endings = {
  hostClosed: 'host closed', hostReset: 'host reset the connection', deviceClosed: 'device closed',
  deviceReset: 'device reset the connection', stopped: 'closed as the emulator stopped', broken: 'connection broke',
};

function ending(lane) {
  const span = duration(lane.last - lane.first);
  return lane.end ? `${endings[lane.end]} after ${span}` : `still open, ${span} so far`;
}

// ---- the drawing of a lane ----

const marginLeft = 112;
const lineHeight = 14;
const maxLabelLines = 6;
const measure = document.createElement('canvas').getContext('2d');
measure.font = '11px ui-monospace, monospace';
const textWidth = text => measure.measureText(text).width;

// A short label for a mark, and the class it is drawn with.
function markOf(frame) {
  const n = byteCount(frame.bytes);
  const piece = frame.pieces ? ` ${frame.piece}/${frame.pieces}` : '';
  const chunk = frame.parts ? `last chunk ${frame.arrived} B, ` : '';
  switch (frame.kind) {
    case 'command': {
      const names = { read: 'read', write: 'write', blackList: 'list header', presence: 'presence 1',
        presenceSecond: 'presence 2', noAnswer: 'command' };
      return { row: 'host', label: `${frame.sound === false ? 'bad command' : names[frame.op] || 'command'} ${n} B`,
        kind: frame.sound === false ? 'fault' : 'from-host' };
    }
    case 'reply': return { row: 'device', label: `reply${piece} ${n} B`, kind: frame.sound === false ? 'fault' : 'to-host' };
    case 'acknowledgement':
      return frame.direction === 'fromHost' ? { row: 'host', label: `ack ${n} B`, kind: 'from-host' }
        : { row: 'device', label: `ack${piece} ${n} B`, kind: 'to-host' };
    case 'zeros': return { row: 'host', label: '00 00', kind: 'from-host' };
    case 'listBlock':
      if (frame.arrived === 0) return { row: 'host', label: `list ${n} B whole`, kind: 'from-host' };
      return { row: 'host', label: `${chunk}list ${n} B`, kind: frame.sound === false ? 'fault' : 'from-host' };
    case 'dataBlock':
      if (frame.arrived === 0) return { row: 'host', label: `data ${n} B whole`, kind: frame.sound === false ? 'fault' : 'from-host' };
      return { row: 'host', label: `${chunk}data ${n} B`, kind: frame.sound === false ? 'fault' : 'from-host' };
    case 'part': return { row: 'host', label: `chunk ${frame.arrived} B`, kind: 'part' };
    case 'cutShort': return { row: 'host', label: `cut ${n} B`, kind: 'fault' };
    case 'expected': case 'taken': return { row: 'host', label: `${n} B`, kind: 'from-host' };
    case 'scripted': return { row: 'device', label: `${n} B${piece}`, kind: 'to-host' };
    case 'fault': return { row: 'events', label: { silence: 'silent', close: 'closes', reset: 'resets' }[frame.fault], kind: 'fault' };
    case 'refused': return { row: 'events', label: 'no ack: bad checksum', kind: 'fault' };
    case 'sendFailed': return { row: 'events', label: 'send failed', kind: 'fault' };
    case 'open': return { row: 'events', label: 'open', kind: 'note' };
    case 'end': return { row: 'events', label: endings[frame.end] || 'end', kind: 'note' };
    case 'wait': return null;  // drawn as a bar of its own
  }
  return { row: frame.direction === 'fromHost' ? 'host' : frame.direction === 'toHost' ? 'device' : 'events',
    label: n ? `${n} B` : '', kind: directionClass(frame.direction) };
}

// The emulator's waits, from their events: each is logged when over, with
// how long it took.
function waitsOf(events) {
  return events.filter(e => e.kind === 'wait').map(e => ({ from: e.at - e.waitMs, to: e.at, event: e }));
}

// The host's pauses: the gaps between events that no wait of the emulator covers.
function pausesOf(events, waits) {
  const pauses = [];
  for (let i = 1; i < events.length; ++i) {
    let segments = [[events[i - 1].at, events[i].at]];
    for (const wait of waits) {
      segments = segments.flatMap(([from, to]) => {
        if (wait.to <= from || wait.from >= to) return [[from, to]];
        const left = wait.from > from ? [[from, wait.from]] : [];
        const right = wait.to < to ? [[wait.to, to]] : [];
        return [...left, ...right];
      });
    }
    for (const [from, to] of segments) if (to - from >= shownPauseMs) pauses.push({ from, to });
  }
  return pauses;
}

// Puts labels on lines below their row so that none overlaps another:
// each goes on the first line where it fits; a label that fits on none is
// left out (its mark keeps its tooltip). Returns the lines used.
function placeLabels(labels) {
  const ends = [];
  let dropped = 0;
  labels.sort((a, b) => a.x - b.x);
  for (const label of labels) {
    const width = textWidth(label.text);
    let line = ends.findIndex(end => end + 6 <= label.x);
    if (line < 0 && ends.length < maxLabelLines) line = ends.push(-Infinity) - 1;
    if (line < 0) {
      label.line = -1;
      ++dropped;
      continue;
    }
    label.line = line;
    ends[line] = label.x + width;
  }
  return { lines: Math.max(ends.length, 1), dropped };
}

// A step between axis ticks of about 80 px: 1, 2 or 5 times a power of ten.
function tickStep(pxPerMs) {
  const wanted = 80 / pxPerMs;
  const power = 10 ** Math.floor(Math.log10(wanted));
  for (const factor of [1, 2, 5, 10]) if (factor * power >= wanted) return factor * power;
  return 10 * power;
}

function tooltip(frame, start) {
  const head = `${timeOfDay(frame.at)} +${Math.round(frame.at - start)} ms ${arrow(frame.direction)} ${frame.bytes || ''}`;
  return `${head}\n${frame.meaning}`;
}

function drawing(lane) {
  const events = lane.events;
  const start = Math.min(events[0].at, ...waitsOf(events).map(w => w.from));
  const span = Math.max(events[events.length - 1].at - start, 1);
  const available = Math.max($('#timelines').clientWidth - 4, 500);
  const chosen = $('#scale').value;
  const right = 120;  // room for the last labels
  const pxPerMs = chosen === 'fit' ? (available - marginLeft - right) / span : Number(chosen);
  const width = Math.max(available, marginLeft + span * pxPerMs + right);
  const x = ms => marginLeft + (ms - start) * pxPerMs;

  // What goes on each row: marks, bars and their labels.
  const rows = { host: [], device: [], events: [], waits: [], pauses: [] };
  for (const frame of events) {
    const mark = markOf(frame);
    if (!mark) continue;
    rows[mark.row].push({ x: x(frame.at), text: mark.label, kind: mark.kind, frame });
  }
  const waits = waitsOf(events);
  const whyText = { delay: 'delay', gap: 'gap', quiet: 'quiet', pause: 'pause' };
  for (const wait of waits)
    rows.waits.push({ x: x(wait.from), to: x(wait.to), text: `${duration(wait.event.waitMs)} ${whyText[wait.event.wait] || ''}`,
      kind: 'wait', frame: wait.event });
  for (const pause of pausesOf(events, waits))
    rows.pauses.push({ x: x(pause.from), to: x(pause.to), text: duration(pause.to - pause.from), kind: 'pause', pause });

  const names = { host: 'host ->', device: '<- device', events: 'events', waits: "emulator's wait", pauses: "host's pause" };
  const layout = [];
  let y = 24;
  let dropped = 0;
  for (const [row, items] of Object.entries(rows)) {
    const placed = placeLabels(items.filter(item => item.text));
    dropped += placed.dropped;
    layout.push({ row, items, y: y + 8 });
    y += 18 + placed.lines * lineHeight + 4;
  }
  const height = y;
  const svg = svgElement('svg', { width, height, class: 'timeline' });
  const step = tickStep(pxPerMs);
  for (let ms = 0; ms <= span; ms += step) {
    svg.append(svgElement('line', { x1: x(start + ms), x2: x(start + ms), y1: 4, y2: height - 2, class: 'axis', 'stroke-dasharray': '2 4' }));
    svg.append(svgElement('text', { x: x(start + ms) + 2, y: 12 }, step < 1 ? `${ms.toFixed(1)} ms` : duration(ms)));
  }
  for (const { row, items, y: rowY } of layout) {
    svg.append(svgElement('line', { x1: marginLeft, x2: width - 10, y1: rowY, y2: rowY, class: 'axis' }));
    svg.append(svgElement('text', { x: 4, y: rowY + 4, class: 'row-name' }, names[row]));
    for (const item of items) {
      let shape;
      if (item.to !== undefined) {
        shape = svgElement('rect', { x: item.x, y: rowY - 5, width: Math.max(item.to - item.x, 1), height: 10,
          class: `bar ${item.kind}` });
        const text = item.frame ? tooltip(item.frame, start)
          : `the host's pause or wait: ${duration(item.pause.to - item.pause.from)}, from +${Math.round(item.pause.from - start)} ms`;
        shape.append(svgElement('title', {}, text));
      } else {
        shape = svgElement('rect', { x: item.x - 2, y: rowY - 7, width: 4, height: 14, class: `frame ${item.kind}`,
          'data-seq': item.frame.seq, 'data-kind': item.frame.kind });
        shape.append(svgElement('title', {}, tooltip(item.frame, start)));
      }
      svg.append(shape);
      if (item.text && item.line >= 0) {
        const labelClass = { wait: 'wait-label', pause: 'pause-label', fault: 'fault-label' }[item.kind] || '';
        svg.append(svgElement('text', { x: item.x + (item.to !== undefined ? 0 : 3), y: rowY + 18 + item.line * lineHeight,
          class: `label ${labelClass}`, 'data-kind': item.kind }, item.text));
      }
    }
  }
  return { svg, dropped };
}

function framesTable(lane) {
  const start = lane.events[0].at;
  const body = element('tbody');
  for (const frame of lane.events) {
    body.append(element('tr', { class: directionClass(frame.direction) },
      element('td', { class: 'mono' }, `+${(frame.at - start).toFixed(1)} ms`),
      element('td', { class: 'dir mono' }, arrow(frame.direction)),
      element('td', {}, frame.kind || ''),
      element('td', { class: 'bytes' }, frame.bytes || ''),
      element('td', {}, frame.meaning)));
  }
  return element('table', { class: 'frames' },
    element('thead', {}, element('tr', {}, element('th', {}, 'time'), element('th'), element('th', {}, 'kind'),
      element('th', {}, 'bytes (hex)'), element('th', {}, 'meaning'))), body);
}

function drawLane(connection) {
  const lane = view.connections.get(connection);
  const id = `lane-${connection}`;
  let box = document.getElementById(id);
  if (!box) {
    const toggle = element('button', { type: 'button', 'data-role': 'frames' }, 'frames in hex');
    toggle.onclick = () => {
      if (view.open.has(connection)) view.open.delete(connection);
      else view.open.add(connection);
      drawLane(connection);
    };
    box = element('div', { class: 'lane', id, 'data-connection': connection },
      element('div', { class: 'lane-head' },
        element('h3', {}, element('span', { class: 'where' }), element('span', { class: 'story' })),
        element('span', { class: 'end' }), toggle),
      element('ol', { class: 'details' }), element('div', { class: 'drawing' }));
    $('#timelines').prepend(box);
  }
  const told = headline(lane);
  box.querySelector('.where').textContent = `#${connection} ${lane.local}`;
  box.querySelector('.story').textContent = told.title;
  box.querySelector('.end').textContent = ending(lane);
  box.classList.toggle('faulty', lane.exchanges.some(faulty) || lane.end === 'hostReset' || lane.end === 'broken');
  box.querySelector('.details').replaceChildren(...told.details.map(text => element('li', {}, text)));
  box.querySelector('.details').hidden = told.details.length === 0;

  const { svg, dropped } = drawing(lane);
  const parts = [svg];
  if (dropped)
    parts.push(element('p', { class: 'dropped' }, `${count(dropped, 'label')} left out where marks crowd; point at a mark, or choose a larger scale`));
  box.querySelector('.drawing').replaceChildren(...parts);
  box.querySelector('table.frames')?.remove();
  box.querySelector('[data-role=frames]').textContent = view.open.has(connection) ? 'hide frames' : 'frames in hex';
  if (view.open.has(connection)) box.append(framesTable(lane));
  box.hidden = !shownByFilter(connection, lane.devices);
}

function drawLanes() {
  for (const connection of view.dirty) drawLane(connection);
  view.dirty.clear();
  $('#timelines-empty').hidden = view.connections.size > 0;
}

// ---- the frame log and its filter ----

const shownBytes = 48;  // a long block shows its start in the log, all of it on hover

function bytesCell(hex) {
  const n = byteCount(hex);
  if (n <= shownBytes) return element('td', { class: 'bytes' }, hex);
  const start = hex.split(' ').slice(0, shownBytes).join(' ');
  return element('td', { class: 'bytes', title: hex }, `${start} … (${n} bytes)`);
}

function shownByFilter(connection, devices) {
  const wantConnection = $('#filter-connection').value;
  const wantDevice = $('#filter-device').value;
  if (wantConnection !== '' && String(connection) !== wantConnection) return false;
  return wantDevice === '' || [...devices].some(d => String(d) === wantDevice);
}

function applyFilter() {
  for (const row of $('#log tbody').rows)
    row.hidden = !shownByFilter(row.dataset.connection, row.dataset.device === '' ? [] : [row.dataset.device]);
  for (const [connection, lane] of view.connections) {
    const box = document.getElementById(`lane-${connection}`);
    if (box) box.hidden = !shownByFilter(connection, lane.devices);
  }
}

// Adds a choice to a filter, in numeric order, once.
function offer(select, value, text) {
  if (select.querySelector(`option[value="${value}"]`)) return;
  const option = element('option', { value: String(value) }, text);
  const after = [...select.options].find(o => o.value !== '' && Number(o.value) > value);
  select.insertBefore(option, after || null);
}

// Keeps the lanes of the latest connections: a fleet's thousands of
// connections would otherwise make the page draw for seconds at a time.
function pruneLanes() {
  if (view.connections.size <= keptLanes) return;
  const kept = [...view.connections.keys()].sort((a, b) => a - b).slice(-keptLanes);
  view.oldestLane = kept[0];
  for (const connection of [...view.connections.keys()]) {
    if (connection >= view.oldestLane) continue;
    view.connections.delete(connection);
    view.dirty.delete(connection);
    view.open.delete(connection);
    document.getElementById(`lane-${connection}`)?.remove();
    $('#filter-connection').querySelector(`option[value="${connection}"]`)?.remove();
  }
}

function addFrames(frames) {
  const body = $('#log tbody');
  const firstRow = Math.max(0, frames.length - keptRows);  // earlier ones would be dropped at once
  frames.forEach((frame, index) => {
    view.nextSeq = Math.max(view.nextSeq, frame.seq + 1);
    view.firstSeq = Math.min(view.firstSeq, frame.seq);
    ++view.events;
    let lane = view.connections.get(frame.connection);
    if (!lane && frame.connection >= view.oldestLane) {
      lane = newLane(frame);
      view.connections.set(frame.connection, lane);
      offer($('#filter-connection'), frame.connection, `#${frame.connection}`);
    }
    if (lane) {
      tell(lane, frame);
      lane.events.push(frame);
      if (lane.events.length > keptEvents) lane.events.splice(0, lane.events.length - keptEvents);
      view.dirty.add(frame.connection);
    }
    const device = frame.device ?? lane?.device;
    if (device !== undefined && !view.devices.has(device)) {
      view.devices.add(device);
      offer($('#filter-device'), device, `${device}`);
    }
    if (index < firstRow) return;
    const row = element('tr', { class: directionClass(frame.direction), 'data-seq': frame.seq,
      'data-connection': frame.connection, 'data-device': device ?? '', 'data-kind': frame.kind || '' },
    element('td', {}, `${frame.seq}`),
    element('td', { class: 'time mono' }, timeOfDay(frame.at)),
    element('td', {}, `#${frame.connection}`),
    element('td', {}, frame.local),
    element('td', { class: 'dir mono' }, arrow(frame.direction)),
    bytesCell(frame.bytes || ''),
    element('td', {}, frame.meaning));
    row.hidden = !shownByFilter(frame.connection, device === undefined ? [] : [device]);
    body.append(row);
  });
  pruneLanes();
  while (body.rows.length > keptRows) body.deleteRow(0);
  if (frames.length && $('#follow').checked) {
    const box = $('#log-box');
    box.scrollTop = box.scrollHeight;
  }
}

// ---- devices ----

function faultControls(device) {
  const choice = element('select', { 'data-role': 'fault' });
  for (const fault of faults) choice.append(element('option', { value: fault }, fault));
  const delay = element('input', { type: 'number', min: 0, max: 3600000, placeholder: 'delay ms', 'data-role': 'delay',
    title: 'wait this long (ms) before the fault' });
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
    await refreshAddresses();
  } catch (error) {
    problem.textContent = error.message;
  }
}

function behaviourText(behaviours) {
  return behaviours.map(b => `${b.code === 'any' ? 'every code' : `code ${b.code}`}: ${JSON.stringify(b.set)}`).join('; ');
}

// The table follows the emulator: a device it no longer lists (its records
// were cleared) leaves the table.
function renderDevices(devices) {
  const body = $('#devices tbody');
  const listed = new Set(devices.map(d => String(d.device)));
  for (const row of [...body.rows]) if (!listed.has(row.dataset.device)) row.remove();
  for (const device of devices) {
    const key = String(device.device);
    let row = body.querySelector(`tr[data-device="${key}"]`);
    if (!row) {
      row = element('tr', { 'data-device': key },
        element('td'), element('td', { 'data-role': 'taken' }), element('td', { class: 'mono' }), element('td', { class: 'bytes' }),
        element('td', { 'data-role': 'behaviour' }));
      row.append(faultControls(device.device));
      const after = [...body.rows].find(r => Number(r.dataset.device) > device.device);
      body.insertBefore(row, after || null);
    }
    const cells = row.cells;
    cells[0].textContent = key;
    cells[1].textContent = `${count(device.commands, 'command')}, ${count(device.writes, 'write')}, ${count(device.lists, 'list')}` +
      (device.badChecksums ? `, ${device.badChecksums} with a bad checksum` : '');
    const list = device.blackList;
    cells[2].textContent = list ? `${ranges(list.numbers)} (${count(list.numbers.length, 'number')}, ${list.form}${list.sound ? '' : ', bad checksum'})` : '';
    const write = device.lastWrite;
    cells[3].textContent = write ? `code ${write.code}: ${write.block}${write.sound ? '' : ' (bad checksum)'}` : '';
    cells[4].textContent = device.behaviours.length ? behaviourText(device.behaviours) : 'as the scenario says';
  }
  $('#devices-empty').hidden = devices.length > 0;
}

async function refreshDevices() {
  renderDevices((await api.devices()).devices);
}

// ---- a fleet: the device addresses, a page at a time ----

const fleet = { offset: 0, total: 0 };

function fleetQuery() {
  const query = { offset: fleet.offset, limit: addressPage };
  const fault = $('#fleet-fault').value;
  const result = $('#fleet-result').value;
  const address = $('#fleet-address').value.trim();
  if (fault) query.fault = fault;
  if (result) query.result = result;
  if (address) query.address = address;
  return query;
}

const results = ['none', 'answered', 'taken', 'refused', 'silent', 'closed'];

// Counts of the devices by fault and result: a row a fault that some
// device has (and none), a column a result.
function renderSummary(summary) {
  const head = element('tr', {}, element('th', {}, 'fault'), element('th', {}, 'devices'),
    ...results.map(r => element('th', {}, r)));
  const rows = summary.filter(s => s.devices > 0 || s.fault === 'none').map(s =>
    element('tr', { 'data-fault': s.fault }, element('th', {}, s.fault), element('td', { 'data-result': 'devices' }, `${s.devices}`),
      ...results.map(r => element('td', { 'data-result': r }, `${s.results[r]}`))));
  $('#fleet-summary').replaceChildren(element('thead', {}, head), element('tbody', {}, ...rows));
}

function listText(list) {
  if (!list) return '';
  const span = list.lowest === list.highest ? `${list.lowest}` : `${list.lowest}-${list.highest}`;
  return `${count(list.count, 'number')} in ${span}, ${list.form}, device ${list.device}${list.sound ? '' : ', bad checksum'}`;
}

function renderAddresses(page) {
  fleet.total = page.total;
  $('#fleet-section').hidden = page.total < 2;
  if (page.total < 2) return;
  renderSummary(page.summary);
  const shown = page.addresses.length;
  $('#fleet-page').textContent = shown
    ? `${page.offset + 1}-${page.offset + shown} of ${page.matching} (${count(page.total, 'device')})`
    : `none of ${count(page.total, 'device')}`;
  $('#fleet-previous').disabled = page.offset === 0;
  $('#fleet-next').disabled = page.offset + shown >= page.matching;
  const body = $('#fleet-devices tbody');
  const keep = new Set(page.addresses.map(a => a.address));
  for (const row of [...body.rows]) if (!keep.has(row.dataset.address)) row.remove();
  page.addresses.forEach((device, index) => {
    let row = body.querySelector(`tr[data-address="${device.address}"]`);
    if (!row) {
      row = element('tr', { 'data-address': device.address }, element('td'), element('td', { 'data-role': 'fault' }),
        element('td', { 'data-role': 'result' }), element('td', { 'data-role': 'taken' }), element('td'),
        element('td'), element('td', { 'data-role': 'behaviour' }));
      row.append(faultControls(device.address));
    }
    if (body.rows[index] !== row) body.insertBefore(row, body.rows[index] || null);
    const cells = row.cells;
    cells[0].textContent = device.address;
    cells[1].textContent = device.fault;
    cells[2].textContent = device.result;
    cells[3].textContent = `${count(device.connections, 'connection')}, ${count(device.commands, 'command')}, ` +
      `${count(device.writes, 'write')}, ${count(device.lists, 'list')}` +
      (device.badChecksums ? `, ${device.badChecksums} with a bad checksum` : '');
    cells[4].textContent = listText(device.blackList);
    const write = device.lastWrite;
    cells[5].textContent = write ? `code ${write.code}: ${count(write.dataLength, 'byte')}${write.sound ? '' : ' (bad checksum)'}` : '';
    cells[6].textContent = device.behaviours.length ? behaviourText(device.behaviours) : '';
  });
}

async function refreshAddresses() {
  renderAddresses(await api.addresses(fleetQuery()));
}

function turnPage(step) {
  fleet.offset = Math.max(0, fleet.offset + step * addressPage);
  act($('#fleet-problem'), refreshAddresses);
}

// ---- polling ----

function setStatus(ok, text) {
  const status = $('#status');
  status.textContent = text;
  status.className = `status ${ok ? 'ok' : 'down'}`;
}

function statusText() {
  const rows = $('#log tbody').rows.length;
  const shown = rows < view.events ? ` (the log shows the last ${rows})` : '';
  return `live, ${count(view.events, 'event')}${shown}`;
}

async function poll() {
  try {
    const cleared = view.cleared;
    let answer = await api.frames(view.nextSeq);
    if (answer.next < view.nextSeq) {
      // The emulator restarted: its numbering began again.
      clearView();
      answer = await api.frames(0);
    } else if (cleared !== view.cleared) {
      answer = await api.frames(view.nextSeq);  // the view was cleared meanwhile
    }
    if (answer.clearedAt > view.clearedAt) {
      // Records cleared, from this page or elsewhere: what the page shows of
      // before is gone from the emulator too.
      if (view.nextSeq > 0 && view.firstSeq < answer.clearedAt) clearView(true);
      view.clearedAt = answer.clearedAt;
    }
    addFrames(answer.frames);
    drawLanes();
    await refreshDevices();
    await refreshAddresses();
    setStatus(true, statusText());
  } catch (error) {
    setStatus(false, `no answer from the emulator: ${error.message}`);
  }
  setTimeout(poll, 300);
}

// Empties the page; `keepPlace`: go on from the emulator's next event
// rather than ask again for the ones it still holds.
function clearView(keepPlace = false) {
  const next = view.nextSeq;
  $('#log tbody').replaceChildren();
  $('#timelines').replaceChildren();
  for (const select of [$('#filter-device'), $('#filter-connection')])
    for (const option of [...select.options]) if (option.value !== '' && option.value !== select.value) option.remove();
  view.connections.clear();
  view.devices.clear();
  view.dirty.clear();
  view.open.clear();
  view.events = 0;
  view.oldestLane = 0;
  view.firstSeq = Infinity;
  view.nextSeq = keepPlace ? next : 0;
  ++view.cleared;
  drawLanes();
  setStatus(true, statusText());
}

$('#scale').onchange = () => {
  for (const connection of view.connections.keys()) view.dirty.add(connection);
  drawLanes();
};
$('#filter-device').onchange = applyFilter;
for (const id of ['#fleet-fault', '#fleet-result', '#fleet-address'])
  $(id).oninput = () => { fleet.offset = 0; act($('#fleet-problem'), refreshAddresses); };
$('#fleet-previous').onclick = () => turnPage(-1);
$('#fleet-next').onclick = () => turnPage(1);
$('#fleet-faults-form').onsubmit = event => {
  event.preventDefault();
  const specs = $('#fleet-faults').value.split(/[\s,]+/).filter(Boolean);
  act($('#fleet-problem'), () => api.setFaults(specs));
};
$('#fleet-faults-clear').onclick = () => act($('#fleet-problem'), api.clearFaults);
$('#filter-connection').onchange = applyFilter;
$('#clear-view').onclick = () => clearView(true);
$('#clear-records').onclick = async () => {
  try {
    await api.clearRecords();
    clearView(true);
    await refreshDevices();
  } catch (error) {
    setStatus(false, `records not cleared: ${error.message}`);
  }
};
poll();
