// The browser pad: draws on a canvas with the desktop's aspect ratio and sends every drawing
// action to the desktop over a WebSocket, in the link's frames, sealed (docs/protocol.md,
// section 8; seal.js).
'use strict';

const Frame = { Resource: 0x05, ResourceAck: 0x85, Refusal: 0xff };
const Kind = { String: 0, Stream: 1 };
const Action = { BackColor: 0, Freehand: 1, StrokeColor: 3, Clear: 4, Undo: 5, PenWidth: 6 };
const DefaultBackColor = 0xff008000;
const DefaultPen = { color: 0xffffffff, width: 1 };
const Palette = [['#ffffff', 'White'], ['#000000', 'Black'], ['#e53935', 'Red'], ['#fdd835', 'Yellow'],
  ['#43a047', 'Green'], ['#1e88e5', 'Blue'], ['#8e24aa', 'Purple']];
// Pen widths in the desktop's pixels, and the radius of the dot each one shows.
const Widths = [[2, 1.5], [4, 2.5], [8, 4], [16, 6.5], [32, 10]];
// Close code of a WebSocket the desktop will not take: reconnecting cannot help.
const PolicyViolated = 1008;

const $ = (id) => document.getElementById(id);
const canvas = $('pad');
const context = canvas.getContext('2d');
const encoder = new TextEncoder();
const decoder = new TextDecoder();

// What the desktop stores of this pad, in order: the same actions, each with the group (a
// stroke, with the pen changes made for it) that Undo removes at once.
let stored = [];
let backColor = DefaultBackColor;
// The pen in force after the last stored action, as the desktop's replay has it.
let storedPen = { ...DefaultPen };
let canvasSize = { width: 4, height: 3 };
// The rows at the bottom of the desktop's canvas that its strip hides (0: none).
let stripBand = 0;
// The pen the next stroke draws with, as chosen on the page.
const choice = { color: '#ffffff', width: 4 };
let nextGroup = 1;
const activeGroups = new Set();
const strokes = new Map(); // pointerId -> { group, last: [x, y], type }

// The connection, and once joined its session (seal.js).
let socket = null;
let session = null;
let nextSeq = 1;
let waiting = new Map(); // seq -> the stored entry it carries, or null
let retryDelay = 250;
let everConnected = false;

function setState(state, text) {
  $('state').textContent = text;
  $('state').dataset.state = state;
  document.body.dataset.state = state;
}
function showMessage(text) { $('message').textContent = text; }
function updatePending() { document.body.dataset.pending = String(waiting.size); }

// ---- bytes ----

function encodeAction(type, data, points) {
  const bytes = new DataView(new ArrayBuffer(12 + 8 * points.length));
  bytes.setUint32(0, type, true);
  bytes.setInt32(4, data | 0, true);
  bytes.setUint32(8, points.length, true);
  points.forEach(([x, y], i) => {
    bytes.setFloat32(12 + 8 * i, x, true);
    bytes.setFloat32(16 + 8 * i, y, true);
  });
  return new Uint8Array(bytes.buffer);
}

function encodeFrame(type, seq, payload) {
  const frame = new Uint8Array(5 + payload.length);
  frame[0] = type;
  new DataView(frame.buffer).setUint32(1, seq, false);
  frame.set(payload, 5);
  return frame;
}

function encodeResource(kind, hint, value) {
  const text = encoder.encode(hint);
  const payload = new Uint8Array(2 + text.length + value.length);
  payload[0] = kind;
  payload[1] = text.length;
  payload.set(text, 2);
  payload.set(value, 2 + text.length);
  return payload;
}

// Reads a length-prefixed text at `offset`: [text, offset after it].
function readText(bytes, offset) {
  const length = bytes[offset];
  return [decoder.decode(bytes.subarray(offset + 1, offset + 1 + length)), offset + 1 + length];
}

// ---- sending ----

function send(bytes, entry) {
  if (!socket || socket.readyState !== WebSocket.OPEN || !everConnected) return;
  const seq = nextSeq++;
  waiting.set(seq, entry);
  updatePending();
  sendFrame(encodeFrame(Frame.Resource, seq, encodeResource(Kind.Stream, 'SceneUpdate', bytes)));
}

function sendFrame(frame) {
  socket.send(session.send.seal(frame));
}

function store(group, bytes, action) {
  const entry = { group, bytes, action };
  stored.push(entry);
  storedPen = penAfter(storedPen, action);
  send(bytes, entry);
  return entry;
}

// The clear, the background and every stored action: the desktop made level with the pad.
function bringLevel() {
  send(encodeAction(Action.Clear, 0, []), null);
  send(encodeAction(Action.BackColor, backColor, []), null);
  for (const entry of stored) send(entry.bytes, entry);
}

// Takes a group's actions off the desktop and the pad: the stored actions from its first one on
// are undone, and those of other groups among them sent again, in their order.
function removeGroup(group) {
  const first = stored.findIndex((entry) => entry.group === group);
  if (first < 0) return;
  const tail = stored.slice(first);
  const kept = tail.filter((entry) => entry.group !== group);
  stored = stored.slice(0, first);
  storedPen = penAfterAll(stored);
  for (let i = 0; i < tail.length; ++i) send(encodeAction(Action.Undo, 0, []), null);
  for (const entry of kept) store(entry.group, entry.bytes, entry.action);
  redraw();
}

// ---- the pen ----

function colorValue(hex) { return (0xff000000 | parseInt(hex.slice(1), 16)) >>> 0; }
function colorCss(value) { return '#' + (value & 0xffffff).toString(16).padStart(6, '0'); }
function chosenPen() { return { color: colorValue(choice.color), width: choice.width }; }
// The pen after all of `entries`, from the default one.
function penAfterAll(entries) {
  return entries.reduce((pen, entry) => penAfter(pen, entry.action), { ...DefaultPen });
}

// The pen after `action`, given the pen before it.
function penAfter(pen, action) {
  if (action.type === Action.StrokeColor) return { ...pen, color: action.data >>> 0 };
  if (action.type === Action.PenWidth) return { ...pen, width: action.data };
  return pen;
}

// ---- strokes ----

function canvasPoint(event) {
  const rect = canvas.getBoundingClientRect();
  return [(event.clientX - rect.left) / rect.width, (event.clientY - rect.top) / rect.height];
}

function penActive() {
  for (const stroke of strokes.values()) if (stroke.type === 'pen') return true;
  return false;
}

function sendSegment(stroke, points) {
  const action = { type: Action.Freehand, data: 0, points };
  store(stroke.group, encodeAction(Action.Freehand, 0, points), action);
  stroke.last = points[points.length - 1];
  // On top of what is drawn, unless all of it is about to be drawn again.
  if (!redrawWanted) drawSegments(points, storedPen);
}

function cancelStroke(pointerId) {
  const stroke = strokes.get(pointerId);
  if (!stroke) return;
  strokes.delete(pointerId);
  activeGroups.delete(stroke.group);
  removeGroup(stroke.group);
}

// Drawing stops for good when the desktop refuses the page.
const drawing = new AbortController();
const listen = (type, handler) => canvas.addEventListener(type, handler, { signal: drawing.signal });

listen('pointerdown', (event) => {
  if (event.pointerType === 'touch' && penActive()) return; // a palm beside the pen
  if (event.pointerType === 'pen') // the palm came down first
    for (const [id, stroke] of strokes) if (stroke.type === 'touch') cancelStroke(id);
  if (event.pointerType === 'mouse' && event.button !== 0) return;
  canvas.setPointerCapture(event.pointerId);
  const group = nextGroup++;
  activeGroups.add(group);
  const chosen = chosenPen();
  const current = storedPen;
  if (chosen.color !== current.color)
    store(group, encodeAction(Action.StrokeColor, chosen.color, []), { type: Action.StrokeColor, data: chosen.color });
  if (chosen.width !== current.width)
    store(group, encodeAction(Action.PenWidth, chosen.width, []), { type: Action.PenWidth, data: chosen.width });
  strokes.set(event.pointerId, { group, last: canvasPoint(event), type: event.pointerType, moved: false });
  event.preventDefault();
});

function onMove(event) {
  const stroke = strokes.get(event.pointerId);
  if (!stroke) return;
  // A pointer that has raw updates moves with them only.
  if (event.type === 'pointerrawupdate') stroke.raw = true;
  else if (stroke.raw) return;
  // Where the browser offers them (secure pages only), every sampled point of this move.
  const samples = (typeof event.getCoalescedEvents === 'function' && event.getCoalescedEvents()) || [];
  const points = (samples.length ? samples : [event]).map(canvasPoint);
  stroke.moved = true;
  sendSegment(stroke, [stroke.last, ...points]);
}
// pointermove waits for the next animation frame, up to a frame after the input; where the
// browser offers pointerrawupdate (secure pages only), it comes as soon as the input does.
listen('pointermove', onMove);
if ('onpointerrawupdate' in window) listen('pointerrawupdate', onMove);

function endStroke(event) {
  const stroke = strokes.get(event.pointerId);
  if (!stroke) return;
  const up = canvasPoint(event);
  const [x, y] = stroke.last;
  // The last point is where the pointer went up; a tap is a dot.
  if (!stroke.moved || x !== up[0] || y !== up[1]) sendSegment(stroke, [stroke.last, up]);
  strokes.delete(event.pointerId);
  activeGroups.delete(stroke.group);
}
listen('pointerup', endStroke);
listen('pointercancel', (event) => cancelStroke(event.pointerId));
listen('contextmenu', (event) => event.preventDefault());
// Safari pans and zooms on touches that touch-action alone does not hold.
for (const type of ['touchstart', 'touchmove', 'gesturestart'])
  document.addEventListener(type, (event) => { if (event.target === canvas) event.preventDefault(); },
    { passive: false, signal: drawing.signal });

// ---- tools ----

const svgNamespace = 'http://www.w3.org/2000/svg';

// A finger-sized toggle button of the group `parent`, before `before` where given.
function toggle(parent, className, label, before = null) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'tool ' + className;
  button.title = label;
  button.setAttribute('aria-label', label);
  button.setAttribute('aria-pressed', 'false');
  parent.insertBefore(button, before);
  return button;
}

// The chosen colour and width, shown on their buttons.
function showPen() {
  let known = false;
  for (const button of document.querySelectorAll('.swatch')) {
    const chosen = button.dataset.color === choice.color;
    known ||= chosen;
    button.setAttribute('aria-pressed', String(chosen));
  }
  $('penPicker').classList.toggle('chosen', !known);
  $('penColor').value = choice.color;
  for (const button of document.querySelectorAll('.width'))
    button.setAttribute('aria-pressed', String(Number(button.dataset.width) === choice.width));
}

for (const [color, name] of Palette) {
  const button = toggle($('palette'), 'swatch', name, $('penPicker'));
  button.dataset.color = color;
  button.style.background = color;
  button.addEventListener('click', () => { choice.color = color; showPen(); });
}
$('penColor').addEventListener('input', () => { choice.color = $('penColor').value; showPen(); });

for (const [width, radius] of Widths) {
  const button = toggle($('widths'), 'width', `Pen width ${width}`);
  button.dataset.width = String(width);
  const icon = document.createElementNS(svgNamespace, 'svg');
  icon.setAttribute('viewBox', '0 0 24 24');
  icon.setAttribute('aria-hidden', 'true');
  const dot = document.createElementNS(svgNamespace, 'circle');
  dot.setAttribute('cx', '12');
  dot.setAttribute('cy', '12');
  dot.setAttribute('r', String(radius));
  icon.append(dot);
  button.append(icon);
  button.addEventListener('click', () => { choice.width = width; showPen(); });
}
showPen();

function setBackColor(value) {
  backColor = value;
  $('backColor').value = colorCss(value);
  $('backPicker').style.setProperty('--back', colorCss(value));
}

$('backColor').addEventListener('input', () => {
  setBackColor(colorValue($('backColor').value));
  send(encodeAction(Action.BackColor, backColor, []), null);
  redraw();
});

$('undo').addEventListener('click', () => {
  for (let i = stored.length - 1; i >= 0; --i)
    if (!activeGroups.has(stored[i].group)) return removeGroup(stored[i].group);
});

$('clear').addEventListener('click', () => {
  for (const id of [...strokes.keys()]) cancelStroke(id);
  stored = [];
  storedPen = { ...DefaultPen };
  setBackColor(DefaultBackColor);
  send(encodeAction(Action.Clear, 0, []), null);
  redraw();
});

// ---- drawing the pad ----

// The controls below the drawing or beside it, whichever leaves it the more room; beside it, in
// as few columns as hold them all.
function layout() {
  const panel = $('panel');
  const arrange = (where) => {
    document.body.dataset.layout = where;
    if (where === 'beside')
      for (let columns = 1; columns < 16; ++columns) {
        panel.style.setProperty('--columns', String(columns));
        if (panel.scrollHeight <= panel.clientHeight) break;
      }
    const area = $('area').getBoundingClientRect();
    return Math.min(area.width / canvasSize.width, area.height / canvasSize.height);
  };
  const below = arrange('below');
  let scale = arrange('beside');
  if (below >= scale) scale = arrange('below');
  const width = Math.max(1, Math.floor(canvasSize.width * scale));
  const height = Math.max(1, Math.floor(canvasSize.height * scale));
  canvas.style.width = width + 'px';
  canvas.style.height = height + 'px';
  canvas.width = Math.round(width * devicePixelRatio);
  canvas.height = Math.round(height * devicePixelRatio);
  showBand();
  redraw();
}

// The desktop's strip hides the bottom of its canvas on its windowed screen: that band is
// shaded here, strokes still go through it.
function showBand() {
  const band = $('band');
  band.hidden = stripBand <= 0;
  band.style.height = (100 * Math.min(stripBand, canvasSize.height) / canvasSize.height) + '%';
}

// Segment by segment with square ends, as the desktop draws them.
function drawSegments(points, pen) {
  const { width, height } = canvas;
  context.lineCap = 'square';
  context.strokeStyle = colorCss(pen.color);
  // Widths are in the desktop's pixels: the same share of the canvas here.
  context.lineWidth = pen.width * (width / canvasSize.width);
  for (let i = 1; i < points.length; ++i) {
    context.beginPath();
    context.moveTo(points[i - 1][0] * width, points[i - 1][1] * height);
    context.lineTo(points[i][0] * width, points[i][1] * height);
    context.stroke();
  }
}

// Everything again, at the next frame: after an undo, a clear, a new size or background.
let redrawWanted = false;
function redraw() {
  if (redrawWanted) return;
  redrawWanted = true;
  requestAnimationFrame(() => {
    redrawWanted = false;
    context.fillStyle = colorCss(backColor);
    context.fillRect(0, 0, canvas.width, canvas.height);
    let pen = { ...DefaultPen };
    for (const { action } of stored) {
      pen = penAfter(pen, action);
      if (action.type === Action.Freehand) drawSegments(action.points, pen);
    }
  });
}
window.addEventListener('resize', layout);

// ---- the connection ----

// The desktop's challenge comes first; every message after it is a sealed frame.
function onMessage(message) {
  const received = new Uint8Array(message.data);
  if (!session) {
    session = PadSeal.join(token(), received);
    if (session) socket.send(session.answer);
    else socket.close(4000, 'not a challenge');
    return;
  }
  const bytes = session.receive.open(received);
  if (!bytes) {
    console.warn('a frame from the desktop did not open: the connection is closed');
    socket.close(4000, 'a frame did not open');
    return;
  }
  if (bytes.length < 5) return;
  const type = bytes[0];
  const seq = new DataView(bytes.buffer, bytes.byteOffset).getUint32(1, false);
  const payload = bytes.subarray(5);
  if (type === Frame.ResourceAck) {
    waiting.delete(seq);
    updatePending();
  } else if (type === Frame.Refusal) {
    const [text] = readText(payload, 1);
    const refused = waiting.get(seq);
    // The pad does not send it again: the desktop will not take it.
    if (refused) {
      stored = stored.filter((entry) => entry !== refused);
      storedPen = penAfterAll(stored);
    }
    showMessage('The desktop refused an action: ' + text);
    redraw();
  } else if (type === Frame.Resource) {
    const [hint, valueAt] = readText(payload, 1);
    const value = payload.subarray(valueAt);
    if (hint === 'DesktopName') $('desktop').textContent = decoder.decode(value) || 'Quendel Desktop';
    if (hint === 'CanvasSize' && value.length === 8) {
      const view = new DataView(value.buffer, value.byteOffset, 8);
      const width = view.getUint32(0, true);
      const height = view.getUint32(4, true);
      if (width > 0 && height > 0) canvasSize = { width, height };
      layout();
      if (!everConnected) {
        everConnected = true;
        document.body.dataset.connections = String(Number(document.body.dataset.connections || 0) + 1);
        retryDelay = 250;
        setState('connected', 'connected');
        showMessage('');
        bringLevel();
      }
    }
    if (hint === 'StripBand' && value.length === 4) {
      stripBand = new DataView(value.buffer, value.byteOffset, 4).getUint32(0, true);
      showBand();
    }
    sendFrame(encodeFrame(Frame.ResourceAck, seq, new Uint8Array()));
  }
}

// The access token lives in the address's fragment, which no request carries.
function token() { return decodeURIComponent(location.hash.slice(1)); }

// The desktop will not take this page, and trying again cannot help: the page becomes only
// what to do about it, and nothing draws on it any more.
function refuse(what, reason) {
  drawing.abort();
  strokes.clear();
  activeGroups.clear();
  setState('refused', 'refused');
  const line = (tag, text) => Object.assign(document.createElement(tag), { textContent: text });
  const lines = [line('strong', what), line('span', "Scan the code on Quendel Desktop's screen again.")];
  if (reason) lines.push(line('small', `The desktop said: ${reason}`));
  $('message').replaceChildren(...lines);
}

function connect() {
  if (!token()) {
    refuse('This address has no access token.');
    return;
  }
  setState('connecting', 'connecting…');
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  socket = new WebSocket(`${scheme}://${location.host}/link`);
  socket.binaryType = 'arraybuffer';
  session = null;
  everConnected = false;
  socket.addEventListener('message', onMessage);
  socket.addEventListener('close', (event) => {
    socket = null;
    session = null;
    waiting = new Map();
    updatePending();
    if (event.code === PolicyViolated) {
      refuse('This address is no longer valid.', event.reason);
      return;
    }
    setState('disconnected', 'disconnected, reconnecting…');
    // Back-off: each failed try waits twice as long, up to 5 s.
    setTimeout(connect, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 5000);
  });
}

layout();
connect();
