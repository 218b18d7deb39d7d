// The browser pad: draws on a canvas with the desktop's aspect ratio and sends every drawing
// action to the desktop over a WebSocket, in the link's frames, sealed (docs/protocol.md,
// section 8; seal.js).
'use strict';

const Frame = { Resource: 0x05, ResourceAck: 0x85, Refusal: 0xff };
const Kind = { String: 0, Stream: 1 };
const Action = { BackColor: 0, Freehand: 1, StrokeColor: 3, Clear: 4, Undo: 5, PenWidth: 6 };
const DefaultBackColor = 0xff008000;
const DefaultPen = { color: 0xffffffff, width: 1 };
const Palette = ['#ffffff', '#000000', '#e53935', '#fdd835', '#43a047', '#1e88e5', '#8e24aa'];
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
function chosenPen() {
  return { color: colorValue($('penColor').value), width: Number($('penWidth').value) };
}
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

canvas.addEventListener('pointerdown', (event) => {
  if (event.pointerType === 'touch' && penActive()) return; // a palm beside the pen
  if (event.pointerType === 'pen') // the palm came down first
    for (const [id, stroke] of strokes) if (stroke.type === 'touch') cancelStroke(id);
  if (event.pointerType === 'mouse' && event.button !== 0) return;
  canvas.setPointerCapture(event.pointerId);
  const group = nextGroup++;
  activeGroups.add(group);
  const pen = chosenPen();
  const current = storedPen;
  if (pen.color !== current.color)
    store(group, encodeAction(Action.StrokeColor, pen.color, []), { type: Action.StrokeColor, data: pen.color });
  if (pen.width !== current.width)
    store(group, encodeAction(Action.PenWidth, pen.width, []), { type: Action.PenWidth, data: pen.width });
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
canvas.addEventListener('pointermove', onMove);
if ('onpointerrawupdate' in window) canvas.addEventListener('pointerrawupdate', onMove);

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
canvas.addEventListener('pointerup', endStroke);
canvas.addEventListener('pointercancel', (event) => cancelStroke(event.pointerId));
canvas.addEventListener('contextmenu', (event) => event.preventDefault());
for (const type of ['touchstart', 'touchmove', 'gesturestart'])
  document.addEventListener(type, (event) => { if (event.target === canvas) event.preventDefault(); }, { passive: false });

// ---- tools ----

for (const color of Palette) {
  const button = document.createElement('button');
  button.type = 'button';
  button.style.background = color;
  button.title = color;
  button.addEventListener('click', () => { $('penColor').value = color; });
  $('palette').append(button);
}

$('backColor').addEventListener('input', () => {
  backColor = colorValue($('backColor').value);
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
  backColor = DefaultBackColor;
  $('backColor').value = colorCss(backColor);
  send(encodeAction(Action.Clear, 0, []), null);
  redraw();
});

// ---- drawing the pad ----

function layout() {
  const area = $('area').getBoundingClientRect();
  const scale = Math.min(area.width / canvasSize.width, area.height / canvasSize.height);
  const width = Math.max(1, Math.floor(canvasSize.width * scale));
  const height = Math.max(1, Math.floor(canvasSize.height * scale));
  canvas.style.width = width + 'px';
  canvas.style.height = height + 'px';
  canvas.width = Math.round(width * devicePixelRatio);
  canvas.height = Math.round(height * devicePixelRatio);
  redraw();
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
    sendFrame(encodeFrame(Frame.ResourceAck, seq, new Uint8Array()));
  }
}

// The access token lives in the address's fragment, which no request carries.
function token() { return decodeURIComponent(location.hash.slice(1)); }

function connect() {
  if (!token()) {
    setState('refused', 'no access token');
    showMessage('Open the address with the access token that Quendel Desktop shows.');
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
      setState('refused', 'refused');
      showMessage(event.reason || 'The desktop refused this pad.');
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
