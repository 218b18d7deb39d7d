// The browser pad: draws on a canvas with the desktop's aspect ratio and sends every drawing
// action to the desktop over a WebSocket, in the link's frames, sealed (docs/protocol.md,
// section 8; seal.js), numbered as one sender of the desktop's drawing (senderlog.js); and shows
// the whole drawing, every sender's, as the desktop mirrors it (scene.js).
'use strict';

const { Frame, Kind, Action, encodeAction } = PadWire;
// The data word of an ink or eraser piece, and of a laser action.
const InkFlags = { Begins: 1, Ends: 2 };
const LaserFlags = { Lifted: 2 };
const Palette = [['#ffffff', 'White'], ['#000000', 'Black'], ['#e53935', 'Red'], ['#fdd835', 'Yellow'],
  ['#43a047', 'Green'], ['#1e88e5', 'Blue'], ['#8e24aa', 'Purple']];
// Pen widths in the desktop's pixels, and the radius of the dot each one shows.
const Widths = [[2, 1.5], [4, 2.5], [8, 4], [16, 6.5], [32, 10]];
// The eraser is this much wider than the chosen pen, and never narrower than the minimum.
const EraserScale = 4;
const EraserMinWidth = 16;
// Pointer Events' button and buttons bit of a pen's eraser end.
const EraserButton = 5;
const EraserButtons = 32;
// Close code of a WebSocket the desktop will not take: reconnecting cannot help.
const PolicyViolated = 1008;
// What the desktop says when it closes this page's connection because the page's sender id
// joined on another one: another tab holds it.
const JoinedElsewhere = 'joined again on another connection';

const $ = (id) => document.getElementById(id);
const canvas = $('pad');
const context = canvas.getContext('2d');
const decoder = new TextDecoder();

// What the page sent that the desktop may still need, numbered.
const log = new SenderLog();
// The drawing as the desktop has it, all senders', from its "Mirror" messages.
const mirror = new PlainScene();
// The page's own actions the desktop stores for it, in order: entries of the log, each with the
// group (a stroke, with the pen changes made for it) that Undo removes at once, and the pen in
// force after it.
let stored = [];
// The pen in force after the last stored action, as the desktop's replay has it for this pad.
let storedPen = { ...PlainScene.DefaultPen };
let canvasSize = { width: 4, height: 3 };
// The rows at the bottom of the desktop's canvas that its strip hides (0: none).
let stripBand = 0;
// The tool and pen the next stroke draws with, as chosen on the page. A pen pointer's pressure
// sets the width of its strokes unless `fixedWidth` is on.
const choice = { tool: 'pen', color: '#ffffff', width: 4, fixedWidth: false };
let nextGroup = 1;
const activeGroups = new Set();
// pointerId -> { kind: 'freehand'|'ink'|'eraser'|'laser', group, type (the pointer's),
// last: the last point sent, carry: the points an ink piece starts with, begun, moved,
// followsPressure }
const strokes = new Map();

// The connection, and once joined its session (seal.js).
let socket = null;
let session = null;
let nextSeq = 1;
let waiting = new Map(); // seq -> the log entry it carries, or null
let retryDelay = 250;
// The page's sender id, claimed when it first joins (sender.js).
let senderId = null;
// "Join" has gone on this connection; the desktop's "Session" has come on it.
let joinSent = false;
let joined = false;
// This pad's index in the drawing's mirror, and the last of its own numbers mirrored: its
// stored actions numbered above it are drawn over the mirror until they come back.
let ownIndex = 0;
let mirroredUpTo = 0n;

function setState(state, text) {
  $('state').textContent = text;
  $('state').dataset.state = state;
  document.body.dataset.state = state;
}
function showMessage(text) { $('message').textContent = text; }
// How many frames await their acknowledgement, and how many of the page's numbered actions have
// not come back through the mirror yet (the last ones, as numbers go in order).
function updatePending() {
  document.body.dataset.pending = String(waiting.size);
  const { entries } = log;
  let unmirrored = 0;
  while (unmirrored < entries.length && entries[entries.length - 1 - unmirrored].number > mirroredUpTo)
    ++unmirrored;
  document.body.dataset.unmirrored = String(unmirrored);
}

// ---- sending ----

function sendFrame(frame) {
  socket.send(session.send.seal(frame));
}

function sendResource(hint, value, entry = null) {
  const seq = nextSeq++;
  waiting.set(seq, entry);
  updatePending();
  sendFrame(PadWire.encodeFrame(Frame.Resource, seq, PadWire.encodeResource(Kind.Stream, hint, value)));
}

// A logged entry, with its number; once the desktop has said what it holds on this connection.
function sendEntry(entry) {
  if (!joined) return;
  sendResource('NumberedUpdate', PadWire.Session.encodeNumberedUpdate(entry.number, entry.bytes), entry);
  log.sent(entry);
}

// A control (undo, clear, background): logged and sent, never stored.
function sendControl(type, data) {
  sendEntry(log.add({ bytes: encodeAction(type, data, []), action: { type, data, points: [] } }));
}

function store(group, bytes, action) {
  storedPen = PlainScene.penAfter(storedPen, action);
  const entry = log.add({ group, bytes, action, pen: storedPen });
  stored.push(entry);
  sendEntry(entry);
  updatePending();
  return entry;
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
  for (let i = 0; i < tail.length; ++i) sendControl(Action.Undo, 0);
  for (const entry of kept) store(entry.group, entry.bytes, entry.action);
  view.update();
}

// ---- the pen ----

function colorValue(hex) { return (0xff000000 | parseInt(hex.slice(1), 16)) >>> 0; }
function colorCss(value) { return '#' + (value & 0xffffff).toString(16).padStart(6, '0'); }
// The pen after all of `entries`, from the one each replay starts with.
function penAfterAll(entries) {
  return entries.reduce((pen, entry) => PlainScene.penAfter(pen, entry.action), { ...PlainScene.DefaultPen });
}

// ---- strokes ----

// Where the event is, as a fraction of the canvas, with the pressure the stroke takes from it.
function canvasPoint(event, pressure = 1) {
  const rect = canvas.getBoundingClientRect();
  return [(event.clientX - rect.left) / rect.width, (event.clientY - rect.top) / rect.height, pressure];
}

function penActive() {
  for (const stroke of strokes.values()) if (stroke.type === 'pen') return true;
  return false;
}

function isEraserEnd(event) {
  return event.pointerType === 'pen' &&
    (event.button === EraserButton || (event.buttons & EraserButtons) !== 0);
}

// What a pointer going down draws: the laser and the eraser with their tools (a pen's eraser end
// erases whatever the tool), ink from a pen that gives its pressure, else a freehand stroke.
function strokeKind(event) {
  if (isEraserEnd(event)) return 'eraser';
  if (choice.tool !== 'pen') return choice.tool;
  return event.pointerType === 'pen' && !choice.fixedWidth ? 'ink' : 'freehand';
}

// The pressure each point of the stroke carries: the pen's own, else full.
function strokePressure(stroke, event) {
  return stroke.followsPressure && Number.isFinite(event.pressure) ? event.pressure : 1;
}

function eraserWidth() { return Math.max(EraserScale * choice.width, EraserMinWidth); }

// Sends and stores the pen changes a stroke of `kind` needs first: an eraser needs only its width.
function sendPen(group, kind) {
  const current = storedPen;
  if (kind !== 'eraser') {
    const color = colorValue(choice.color);
    if (color !== current.color)
      store(group, encodeAction(Action.StrokeColor, color, []), { type: Action.StrokeColor, data: color });
  }
  const width = kind === 'eraser' ? eraserWidth() : choice.width;
  if (width !== current.width)
    store(group, encodeAction(Action.PenWidth, width, []), { type: Action.PenWidth, data: width });
}

// One stored action of the stroke, drawn on top of what is shown at once: a live stroke is drawn
// over everything.
function storeStroke(stroke, type, data, points) {
  const action = { type, data, points };
  store(stroke.group, encodeAction(type, data, points), action);
  view.drawOnTop(action, storedPen);
}

// One piece of an ink or eraser stroke: it starts with the last two points of the piece before,
// so that each part of the whole stroke is drawn once, by one piece.
function sendPiece(stroke, points, ends) {
  const piece = [...stroke.carry, ...points];
  const flags = (stroke.begun ? 0 : InkFlags.Begins) | (ends ? InkFlags.Ends : 0);
  storeStroke(stroke, stroke.kind === 'eraser' ? Action.Eraser : Action.Ink, flags, piece);
  stroke.begun = true;
  stroke.carry = piece.slice(-2);
}

// Where the laser went since its last action; never stored, never undone.
function sendLaser(points, lifted) {
  // Never stored nor sent again: a plain "SceneUpdate", and only on a joined connection.
  if (joined) sendResource('SceneUpdate', encodeAction(Action.Laser, lifted ? LaserFlags.Lifted : 0, points));
  laser.show(points);
}

function cancelStroke(pointerId) {
  const stroke = strokes.get(pointerId);
  if (!stroke) return;
  strokes.delete(pointerId);
  if (stroke.kind === 'laser') return sendLaser([], true);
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
  const kind = strokeKind(event);
  // Only a pen pointer gives a pressure, and only while the width follows it.
  const stroke = { kind, type: event.pointerType, moved: false, begun: false,
    followsPressure: event.pointerType === 'pen' && !choice.fixedWidth && kind !== 'freehand' };
  const down = canvasPoint(event, strokePressure(stroke, event));
  stroke.last = down;
  stroke.carry = [down];
  strokes.set(event.pointerId, stroke);
  event.preventDefault();
  if (kind === 'laser') return sendLaser([down], false);
  stroke.group = nextGroup++;
  activeGroups.add(stroke.group);
  sendPen(stroke.group, kind);
});

function onMove(event) {
  const stroke = strokes.get(event.pointerId);
  if (!stroke) return;
  // A pointer that has raw updates moves with them only.
  if (event.type === 'pointerrawupdate') stroke.raw = true;
  else if (stroke.raw) return;
  // Where the browser offers them (secure pages only), every sampled point of this move.
  const samples = (typeof event.getCoalescedEvents === 'function' && event.getCoalescedEvents()) || [];
  const points = (samples.length ? samples : [event]).map((sample) =>
    canvasPoint(sample, strokePressure(stroke, sample)));
  stroke.moved = true;
  if (stroke.kind === 'laser') sendLaser(points, false);
  else if (stroke.kind === 'freehand') storeStroke(stroke, Action.Freehand, 0, [stroke.last, ...points]);
  else sendPiece(stroke, points, false);
  stroke.last = points[points.length - 1];
}
// pointermove waits for the next animation frame, up to a frame after the input; where the
// browser offers pointerrawupdate (secure pages only), it comes as soon as the input does.
listen('pointermove', onMove);
if ('onpointerrawupdate' in window) listen('pointerrawupdate', onMove);

function endStroke(event) {
  const stroke = strokes.get(event.pointerId);
  if (!stroke) return;
  strokes.delete(event.pointerId);
  // A pointer up has no pressure left: the last point keeps the one before it.
  const up = canvasPoint(event, stroke.last[2]);
  const [x, y] = stroke.last;
  const elsewhere = x !== up[0] || y !== up[1];
  if (stroke.kind === 'laser') return sendLaser(elsewhere ? [up] : [], true);
  activeGroups.delete(stroke.group);
  // The last point is where the pointer went up; a tap is a dot.
  if (stroke.kind === 'freehand') {
    if (!stroke.moved || elsewhere) storeStroke(stroke, Action.Freehand, 0, [stroke.last, up]);
  } else sendPiece(stroke, elsewhere ? [up] : [], true);
}
listen('pointerup', endStroke);
listen('pointercancel', (event) => cancelStroke(event.pointerId));
listen('contextmenu', (event) => event.preventDefault());
// Safari pans and zooms on touches that touch-action alone does not hold.
for (const type of ['touchstart', 'touchmove', 'gesturestart'])
  document.addEventListener(type, (event) => { if (event.target === canvas) event.preventDefault(); },
    { passive: false, signal: drawing.signal });

// ---- ink ----

// The shape of one piece of an ink or eraser stroke, as the desktop draws it (docs/protocol.md,
// 7.2): the piece's parts, straight or quadratic, sampled along their centre line with the
// radius the pressure gives at each sample; swept by a disc, as one outline with discs where
// its sides fold over. Everything in the desktop's canvas pixels.
const InkShape = (() => {
  const StepLength = 4;
  const MaxSteps = 16;
  const widthAt = (penWidth, pressure) =>
    penWidth * (0.2 + 0.8 * (Number.isFinite(pressure) ? Math.min(Math.max(pressure, 0), 1) : 1));
  const radiusOf = (width) => Math.max(width / 2, 0.5);
  const middle = (a, b) => [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2];
  const distance = (a, b) => Math.hypot(b[0] - a[0], b[1] - a[1]);

  // The parts of a piece: { a, c, b } the start, control and end, { wa, wc, wb } their widths. A
  // piece of one point that begins a stroke is one part at that point: a dot.
  function partsOf(q, w, flags) {
    const m = q.length;
    const straight = (a, wa, b, wb) => ({ a, c: middle(a, b), b, wa, wc: (wa + wb) / 2, wb });
    if (m < 2) return m === 1 && flags & InkFlags.Begins ? [straight(q[0], w[0], q[0], w[0])] : [];
    const mid = (i) => middle(q[i - 1], q[i]);
    const wMid = (i) => (w[i - 1] + w[i]) / 2;
    const list = [];
    if (flags & InkFlags.Begins) list.push(straight(q[0], w[0], mid(1), wMid(1)));
    for (let i = 1; i <= m - 2; ++i)
      list.push({ a: mid(i), c: q[i], b: mid(i + 1), wa: wMid(i), wc: w[i], wb: wMid(i + 1) });
    if (flags & InkFlags.Ends) list.push(straight(mid(m - 1), wMid(m - 1), q[m - 1], w[m - 1]));
    return list;
  }

  // A part's samples { x, y, r, dx, dy }: S + 1 evenly spaced, with the curve's derivative.
  function samplesOf({ a, c, b, wa, wc, wb }) {
    const steps = Math.min(Math.max(Math.ceil((distance(a, c) + distance(c, b)) / StepLength), 1), MaxSteps);
    const samples = [];
    for (let s = 0; s <= steps; ++s) {
      const t = s / steps;
      const [ka, kc, kb] = [(1 - t) * (1 - t), 2 * t * (1 - t), t * t];
      samples.push({
        x: ka * a[0] + kc * c[0] + kb * b[0],
        y: ka * a[1] + kc * c[1] + kb * b[1],
        r: radiusOf(ka * wa + kc * wc + kb * wb),
        dx: 2 * (1 - t) * (c[0] - a[0]) + 2 * t * (b[0] - c[0]),
        dy: 2 * (1 - t) * (c[1] - a[1]) + 2 * t * (b[1] - c[1]),
      });
    }
    return samples;
  }

  // Contours wind one way, by decreasing angle, so that the nonzero rule adds them up.
  const disc = (path, { x, y, r }) => {
    path.moveTo(x + r, y);
    path.arc(x, y, r, 0, -2 * Math.PI, true);
  };

  // The samples of consecutive parts as one outline: one side forward, a round end, the other
  // side back, a round start; and discs where the sides fold over themselves.
  function appendRun(path, samples) {
    // Samples at one place make one, as wide as the widest: a pen held still.
    const run = [];
    for (const s of samples) {
      const last = run[run.length - 1];
      if (!last || s.x !== last.x || s.y !== last.y) {
        run.push({ ...s });
        continue;
      }
      last.r = Math.max(last.r, s.r);
      if (last.dx === 0 && last.dy === 0) [last.dx, last.dy] = [s.dx, s.dy];
    }
    if (run.length === 1) return disc(path, run[0]);
    // Unit normals: the derivative turned a quarter, or where it vanishes the direction between
    // the neighbouring samples.
    const n = run.length;
    const normals = run.map(({ dx, dy }, j) => {
      if (dx === 0 && dy === 0) {
        const before = run[Math.max(j - 1, 0)];
        const after = run[Math.min(j + 1, n - 1)];
        [dx, dy] = [after.x - before.x, after.y - before.y];
      }
      const length = Math.hypot(dx, dy);
      return [-dy / length, dx / length];
    });
    const angle = ([nx, ny]) => Math.atan2(ny, nx);
    run.forEach(({ x, y, r }, j) => path.lineTo(x + r * normals[j][0], y + r * normals[j][1]));
    const end = run[n - 1];
    path.arc(end.x, end.y, end.r, angle(normals[n - 1]), angle(normals[n - 1]) - Math.PI, true);
    for (let j = n - 1; j >= 0; --j)
      path.lineTo(run[j].x - run[j].r * normals[j][0], run[j].y - run[j].r * normals[j][1]);
    const start = run[0];
    path.arc(start.x, start.y, start.r, angle(normals[0]) + Math.PI, angle(normals[0]), true);
    path.closePath();

    for (let j = 1; j < n; ++j) {
      const [a, b] = [run[j - 1], run[j]];
      const step = Math.hypot(b.x - a.x, b.y - a.y);
      if (Math.abs(b.r - a.r) >= step) disc(path, b.r > a.r ? b : a);
      if (j + 1 === n) break;
      const c = run[j + 1];
      const [inX, inY, outX, outY] = [b.x - a.x, b.y - a.y, c.x - b.x, c.y - b.y];
      const turn = Math.abs(Math.atan2(inX * outY - inY * outX, inX * outX + inY * outY));
      if (turn * b.r > (step + Math.hypot(outX, outY)) / 2) disc(path, b);
    }
  }

  return {
    // Each part's samples, for `points` [x, y, pressure] that are fractions of a canvas of `size`,
    // drawn with a pen of `penWidth`.
    of(points, flags, penWidth, size) {
      const q = points.map(([x, y]) => [x * size.width, y * size.height]);
      const w = points.map(([, , pressure]) => widthAt(penWidth, pressure));
      return partsOf(q, w, flags).map(samplesOf);
    },

    // The parts as one path for the nonzero rule; each part starts where the one before ends.
    path(parts) {
      const path = new Path2D();
      const samples = parts.flatMap((part, k) => (k === 0 ? part : part.slice(1)));
      if (samples.length) appendRun(path, samples);
      return path;
    },
  };
})();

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

// The chosen tool, colour and width, shown on their buttons.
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
  for (const button of document.querySelectorAll('[data-tool]'))
    button.setAttribute('aria-pressed', String(button.dataset.tool === choice.tool));
  $('fixedWidth').setAttribute('aria-pressed', String(choice.fixedWidth));
}

for (const button of document.querySelectorAll('[data-tool]'))
  button.addEventListener('click', () => { choice.tool = button.dataset.tool; showPen(); });
$('fixedWidth').addEventListener('click', () => { choice.fixedWidth = !choice.fixedWidth; showPen(); });

for (const [color, name] of Palette) {
  const button = toggle($('palette'), 'swatch', name, $('penPicker'));
  button.dataset.color = color;
  button.style.background = color;
  button.addEventListener('click', () => { choice.color = color; showPen(); });
}
$('penColor').addEventListener('input', () => { choice.color = $('penColor').value; showPen(); });

for (const [width, radius] of Widths) {
  const button = toggle($('widths'), 'width', `Pen width ${width}`, $('fixedWidth'));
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

// The background the drawing has, on its picker: the desktop's, as mirrored.
function showBackColor(value) {
  $('backColor').value = colorCss(value);
  $('backPicker').style.setProperty('--back', colorCss(value));
}

// The background, like undo and clear, shows once the desktop has applied it and mirrored it.
$('backColor').addEventListener('input', () => {
  $('backPicker').style.setProperty('--back', $('backColor').value);
  sendControl(Action.BackColor, colorValue($('backColor').value));
});

$('undo').addEventListener('click', () => {
  for (let i = stored.length - 1; i >= 0; --i)
    if (!activeGroups.has(stored[i].group)) return removeGroup(stored[i].group);
});

$('clear').addEventListener('click', () => {
  for (const id of [...strokes.keys()]) cancelStroke(id);
  stored = [];
  storedPen = { ...PlainScene.DefaultPen };
  sendControl(Action.Clear, 0);
  view.update();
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
  laser.fit(canvas.width, canvas.height);
  view.fit(canvas.width, canvas.height);
  showBand();
}

// The desktop's strip hides the bottom of its canvas on its windowed screen: that band is
// shaded here, strokes still go through it.
function showBand() {
  const band = $('band');
  band.hidden = stripBand <= 0;
  band.style.height = (100 * Math.min(stripBand, canvasSize.height) / canvasSize.height) + '%';
}

// Segment by segment with square ends, as the desktop draws them.
function drawSegments(paint, points, pen) {
  const { width, height } = paint.canvas;
  paint.lineCap = 'square';
  paint.strokeStyle = colorCss(pen.color);
  // Widths are in the desktop's pixels: the same share of the canvas here.
  paint.lineWidth = pen.width * (width / canvasSize.width);
  for (let i = 1; i < points.length; ++i) {
    paint.beginPath();
    paint.moveTo(points[i - 1][0] * width, points[i - 1][1] * height);
    paint.lineTo(points[i][0] * width, points[i][1] * height);
    paint.stroke();
  }
}

// The shape of an ink or eraser piece drawn with `width`, in the desktop's pixels: worked out
// once for each width and canvas, as the mirror draws every piece again after each undo.
function inkPath(action, width) {
  const shape = action.shape;
  if (shape && shape.width === width && shape.canvas === canvasSize) return shape.path;
  const path = InkShape.path(InkShape.of(action.points, action.data, width, canvasSize));
  action.shape = { width, canvas: canvasSize, path };
  return path;
}

// An ink piece in the pen's colour, an eraser piece in the background's, as one shape each,
// drawn at this canvas's scale.
function drawInk(paint, action, pen, backColor) {
  const { width, height } = paint.canvas;
  paint.setTransform(width / canvasSize.width, 0, 0, height / canvasSize.height, 0, 0);
  paint.fillStyle = colorCss(action.type === Action.Eraser ? backColor : pen.color);
  paint.fill(inkPath(action, pen.width), 'nonzero');
  paint.setTransform(1, 0, 0, 1, 0, 0);
}

function drawAction(paint, action, pen, backColor) {
  if (action.type === Action.Freehand) drawSegments(paint, action.points, pen);
  else if (PadWire.hasPressure(action.type)) drawInk(paint, action, pen, backColor);
}

// Where the page's own stored actions not yet mirrored begin: they are the last ones, as they are
// numbered in order.
function firstUnmirrored() {
  let first = stored.length;
  while (first > 0 && stored[first - 1].number > mirroredUpTo) --first;
  return first;
}

// What the page shows, drawn at the next frame: the mirrored drawing, then over it the page's
// own stored actions that have not come back through the mirror yet, its live strokes among
// them. The mirror is kept drawn on a layer of its own, where what it adds is drawn on top; only
// a change of another kind (undo, clear, background, a new size) draws all of it again.
const view = (() => {
  const layer = document.createElement('canvas');
  const paint = layer.getContext('2d');
  let drawn = 0; // how many of the mirror's actions the layer shows
  let layerPen = PlainScene.DefaultPen;
  let stale = true;
  let wanted = false;

  function frame() {
    wanted = false;
    if (stale) {
      stale = false;
      paint.fillStyle = colorCss(mirror.backColor);
      paint.fillRect(0, 0, layer.width, layer.height);
      drawn = 0;
      layerPen = PlainScene.DefaultPen;
    }
    for (; drawn < mirror.actions.length; ++drawn) {
      layerPen = PlainScene.penAfter(layerPen, mirror.actions[drawn]);
      drawAction(paint, mirror.actions[drawn], layerPen, mirror.backColor);
    }
    context.drawImage(layer, 0, 0);
    for (let i = firstUnmirrored(); i < stored.length; ++i)
      drawAction(context, stored[i].action, stored[i].pen, mirror.backColor);
  }

  return {
    // Draws it all again at the next frame.
    update() {
      updatePending();
      if (wanted) return;
      wanted = true;
      requestAnimationFrame(frame);
    },
    // The mirror changed by more than an addition.
    changed() {
      stale = true;
      this.update();
    },
    fit(width, height) {
      layer.width = width;
      layer.height = height;
      this.changed();
    },
    // A live stroke's action on top of what is shown, at once, unless a frame is coming.
    drawOnTop(action, pen) {
      if (!wanted) drawAction(context, action, pen, mirror.backColor);
    },
  };
})();
window.addEventListener('resize', layout);

// The laser's dot on this page: at the last place the laser went, with a short trail through
// those of the last moments, fading out once the pointer stops.
const laser = (() => {
  const TrailMs = 300;
  const FadeMs = 1000;
  const Radius = 6; // CSS pixels
  const overlay = $('laser');
  const paint = overlay.getContext('2d');
  let trail = []; // [x, y, time]
  let lastAt = 0;
  let frame = 0;

  function draw(now) {
    frame = 0;
    const { width, height } = overlay;
    paint.clearRect(0, 0, width, height);
    // The last place stays until the dot has faded.
    trail = trail.filter(([, , at], i) => i === trail.length - 1 || now - at <= TrailMs);
    const fade = 1 - (now - lastAt) / FadeMs;
    if (fade <= 0 || !trail.length) return;
    const scale = devicePixelRatio;
    paint.lineCap = 'round';
    for (let i = 1; i < trail.length; ++i) {
      const age = 1 - (now - trail[i][2]) / TrailMs;
      paint.strokeStyle = `rgb(255 40 40 / ${0.6 * age * fade})`;
      paint.lineWidth = 2 * Radius * scale * age;
      paint.beginPath();
      paint.moveTo(trail[i - 1][0] * width, trail[i - 1][1] * height);
      paint.lineTo(trail[i][0] * width, trail[i][1] * height);
      paint.stroke();
    }
    const [x, y] = trail[trail.length - 1];
    const [cx, cy, reach] = [x * width, y * height, 2 * Radius * scale];
    const glow = paint.createRadialGradient(cx, cy, 0, cx, cy, reach);
    glow.addColorStop(0, `rgb(255 230 230 / ${fade})`);
    glow.addColorStop(0.3, `rgb(255 30 30 / ${fade})`);
    glow.addColorStop(0.5, `rgb(255 30 30 / ${0.9 * fade})`);
    glow.addColorStop(1, 'rgb(255 30 30 / 0)');
    paint.fillStyle = glow;
    paint.beginPath();
    paint.arc(cx, cy, reach, 0, 2 * Math.PI);
    paint.fill();
    frame = requestAnimationFrame(draw);
  }

  return {
    // Where the laser went since it was last shown.
    show(points) {
      const now = performance.now();
      lastAt = now;
      for (const [x, y] of points) trail.push([x, y, now]);
      if (!frame) frame = requestAnimationFrame(draw);
    },
    fit(width, height) {
      overlay.width = width;
      overlay.height = height;
    },
  };
})();

// ---- the connection ----

// Once the desktop has told its canvas and strip: the page's sender id, then the wish to follow
// the drawing. The desktop answers the first with "Session", the second with the drawing as it
// stands, then every change.
function join() {
  senderId ??= PadSender.claim(location.host, token());
  sendResource('Join', PadWire.Session.encodeJoin(senderId));
  sendResource('Follow', PadWire.Session.encodeFollow());
  joinSent = true;
}

// What the desktop holds of this pad: the page drops what a clear wiped and sends what is missing
// (docs/protocol.md 8.5).
function onSession(value) {
  const told = PadWire.Session.decodeSession(value);
  if (!told) return;
  const sameDrawing = told.drawing === log.drawing;
  const due = log.session(told);
  const kept = new Set(log.entries);
  stored = stored.filter((entry) => kept.has(entry));
  storedPen = penAfterAll(stored);
  ownIndex = told.index;
  // What it holds comes in the drawing it is about to mirror; in a new drawing, nothing of the
  // log's new numbers has been mirrored.
  if (!sameDrawing || told.held > mirroredUpTo) mirroredUpTo = told.held;
  if (!joined) {
    joined = true;
    document.body.dataset.connections = String(Number(document.body.dataset.connections || 0) + 1);
    retryDelay = 250;
    setState('connected', 'connected');
    showMessage('');
  }
  for (const entry of due) sendEntry(entry);
  view.update();
}

// One change of the drawing, from any of its senders: the page's own come back this way too.
function onMirror(value) {
  const mirrored = PadWire.Session.decodeMirror(value);
  if (!mirrored) return;
  if (mirror.apply(mirrored.action) === 'changed') view.changed();
  const { index, number, action } = mirrored;
  if (index === ownIndex && number > mirroredUpTo) mirroredUpTo = number;
  else if (index !== ownIndex && [Action.BackColor, Action.Clear].includes(action.type))
    showBackColor(mirror.backColor);
  view.update();
}

function onResource(seq, payload) {
  const { hint, value } = PadWire.decodeResource(payload);
  if (hint === 'DesktopName') $('desktop').textContent = decoder.decode(value) || 'Quendel Desktop';
  if (hint === 'CanvasSize' && value.length === 8) {
    const input = new DataView(value.buffer, value.byteOffset, 8);
    const width = input.getUint32(0, true);
    const height = input.getUint32(4, true);
    if (width > 0 && height > 0) canvasSize = { width, height };
    layout();
  }
  if (hint === 'StripBand' && value.length === 4) {
    stripBand = new DataView(value.buffer, value.byteOffset, 4).getUint32(0, true);
    showBand();
    if (!joinSent) join();
  }
  if (hint === 'Session') onSession(value);
  if (hint === 'Mirror') onMirror(value);
  sendFrame(PadWire.encodeFrame(Frame.ResourceAck, seq, new Uint8Array()));
}

// The desktop will not take one of the page's actions: the page does not send it again.
function onRefusal(seq, payload) {
  const { text } = PadWire.decodeRefusal(payload);
  const refused = waiting.get(seq);
  if (refused) {
    log.drop(refused);
    stored = stored.filter((entry) => entry !== refused);
    storedPen = penAfterAll(stored);
  }
  showMessage('The desktop refused an action: ' + text);
  view.update();
}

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
  const frame = PadWire.decodeFrame(bytes);
  if (!frame) return;
  if (frame.type === Frame.ResourceAck) {
    waiting.delete(frame.seq);
    updatePending();
  } else if (frame.type === Frame.Refusal) onRefusal(frame.seq, frame.payload);
  else if (frame.type === Frame.Resource) onResource(frame.seq, frame.payload);
}

// The access token lives in the address's fragment, which no request carries.
function token() { return decodeURIComponent(location.hash.slice(1)); }

// The desktop will not take this page, and trying again cannot help: the page becomes only
// what happened and what to do about it, and nothing draws on it any more.
function refuse(what, todo, reason) {
  drawing.abort();
  strokes.clear();
  activeGroups.clear();
  setState('refused', 'refused');
  const line = (tag, text) => Object.assign(document.createElement(tag), { textContent: text });
  const lines = [line('strong', what), line('span', todo)];
  if (reason) lines.push(line('small', `The desktop said: ${reason}`));
  $('message').replaceChildren(...lines);
}
const ScanAgain = "Scan the code on Quendel Desktop's screen again.";

function connect() {
  if (!token()) {
    refuse('This address has no access token.', ScanAgain);
    return;
  }
  setState('connecting', 'connecting…');
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  socket = new WebSocket(`${scheme}://${location.host}/link`);
  socket.binaryType = 'arraybuffer';
  session = null;
  nextSeq = 1;
  joinSent = false;
  socket.addEventListener('message', onMessage);
  socket.addEventListener('close', (event) => {
    socket = null;
    session = null;
    joined = false;
    log.reconnected();
    waiting = new Map();
    updatePending();
    if (event.code === PolicyViolated && event.reason.includes(JoinedElsewhere)) {
      refuse('This pad is open in another tab or window.',
        'Draw there, or reload this page to draw here as another pad.', event.reason);
      return;
    }
    if (event.code === PolicyViolated) {
      refuse('This address is no longer valid.', ScanAgain, event.reason);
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
