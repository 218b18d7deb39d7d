// Drives Debian's chromium for the web pad's tests: one JSON command a line on stdin, one JSON
// answer a line on stdout. Input goes in as real pen, mouse and touch events of the DevTools
// protocol; positions are fractions of the pad's canvas.
import puppeteer from 'puppeteer-core';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import readline from 'node:readline';

const axeSource = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const browser = await puppeteer.launch({
  executablePath: process.env.QUENDEL_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  // The desktop's own certificate, self-signed, when it serves the pad over TLS.
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--no-proxy-server',
    '--ignore-certificate-errors'],
});
const pages = [];
// The test has gone: nothing is left to answer.
process.stdout.on('error', () => process.exit(0));

async function canvasRect(page) {
  return page.evaluate(() => {
    const r = document.getElementById('pad').getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
}

// The whole page, for input given as fractions of the page rather than of the canvas.
async function viewportRect(page) {
  return page.evaluate(() => ({ left: 0, top: 0, width: innerWidth, height: innerHeight }));
}

// What the hand meets on the page, in CSS pixels: the viewport, how far it scrolls, the drawing
// area with its canvas, the strip band, the desktop's name and state, the message, and every
// control shown (buttons and inputs) with its group and pressed state; null for what is hidden.
async function measure(page) {
  return page.evaluate(() => {
    const rect = (element) => {
      if (!element || !element.checkVisibility()) return null;
      const r = element.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    };
    const $ = (selector) => document.querySelector(selector);
    return {
      viewport: { width: innerWidth, height: innerHeight },
      scroll: { width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight },
      area: rect($('#area')),
      canvas: rect($('#pad')),
      band: rect($('#band')),
      bandText: $('#band') ? $('#band').textContent.trim() : '',
      desktop: rect($('#desktop')),
      state: rect($('#state')),
      message: rect($('#message')),
      // Where the message's words are, within its box.
      messageText: (() => {
        if (!rect($('#message'))) return null;
        const range = document.createRange();
        range.selectNodeContents($('#message'));
        const r = range.getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height };
      })(),
      controls: Array.from(document.querySelectorAll('button, input, select, [role="button"]'))
        .filter((element) => element.checkVisibility())
        .map((element) => ({
          id: element.id || element.dataset.color || element.dataset.width || element.className,
          group: element.closest('[role="group"]')?.getAttribute('aria-label') || '',
          pressed: element.getAttribute('aria-pressed'),
          ...rect(element),
        })),
    };
  });
}

// axe-core's checks on the page as it stands: each violation with its impact and where.
async function axe(page) {
  // Given to the page through the DevTools protocol, which no Content-Security-Policy holds.
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const results = await window.axe.run(document, { resultTypes: ['violations'] });
    return results.violations.map(({ id, impact, help, nodes }) =>
      ({ id, impact, help, targets: nodes.map((node) => node.target.join(' ')) }));
  });
}

// A fraction of the canvas as whole client pixels, and the fraction the page computes from them.
function place(rect, [fx, fy]) {
  const x = Math.round(rect.left + fx * rect.width);
  const y = Math.round(rect.top + fy * rect.height);
  return { x, y, at: [(x - rect.left) / rect.width, (y - rect.top) / rect.height] };
}

// For the benchmark: the time from each pointer move that sent a frame (the event's time stamp,
// when the browser took the input) to that frame's acknowledgement, in the page's clock; and
// from the frame's sending to its acknowledgement. Also, for every action frame in the order
// sent, the wall-clock time (ms since the epoch) of the move that sent it, or null, and of the
// page's first sight of that move: the desktop in the same machine stamps its repaints with the
// same clock.
function measureAcks() {
  window.benchLatencies = [];
  window.benchMovedEpoch = [];
  window.benchHandledEpoch = [];
  window.benchFromSend = [];
  const sentAt = new Map();
  let lastMove = 0;
  let lastHandled = 0;
  const movedAt = new Map();
  window.benchDispatch = [];
  // The page's first sight of a move: a raw update where the browser has them.
  addEventListener('onpointerrawupdate' in window ? 'pointerrawupdate' : 'pointermove', (event) => {
    lastMove = event.timeStamp;
    lastHandled = performance.now();
    window.benchDispatch.push(performance.now() - event.timeStamp);
  }, true);
  // The frames as the page seals and opens them: every session's seal and open, watched.
  const watch = (session) => {
    const seal = session.send.seal;
    session.send.seal = (data) => {
      const sealed = seal(data);
      if (data[0] === 0x05) {
        window.benchMovedEpoch.push(lastMove ? performance.timeOrigin + lastMove : null);
        window.benchHandledEpoch.push(lastMove ? performance.timeOrigin + lastHandled : null);
        if (lastMove) {
          const seq = new DataView(data.buffer, data.byteOffset).getUint32(1);
          movedAt.set(seq, lastMove);
          sentAt.set(seq, performance.now());
          window.benchFrame = Array.from(sealed);
          lastMove = 0;
        }
      }
      return sealed;
    };
    const open = session.receive.open;
    session.receive.open = (message) => {
      const bytes = open(message);
      if (!bytes || bytes[0] !== 0x85) return bytes;
      const seq = new DataView(bytes.buffer, bytes.byteOffset).getUint32(1);
      if (movedAt.has(seq)) {
        const now = performance.now();
        window.benchLatencies.push(now - movedAt.get(seq));
        window.benchFromSend.push(now - sentAt.get(seq));
        movedAt.delete(seq);
        if (window.benchAcked) window.benchAcked();
      }
      return bytes;
    };
  };
  // The page's scripts have run by then.
  addEventListener('DOMContentLoaded', () => {
    const join = PadSeal.join;
    PadSeal.join = (...args) => {
      const session = join(...args);
      if (session) watch(session);
      return session;
    };
  });
}

// Moves a pressed mouse `moves` times, each once the previous move's frame was acknowledged;
// then sends the last frame's bytes to an echo server as often. Both lists in milliseconds.
async function bench(page, moves, echoUrl) {
  const session = page.cdp;
  const rect = await canvasRect(page);
  const at = (i) => place(rect, [0.1 + 0.8 * (i % 200) / 200, 0.3 + 0.4 * ((i * 7) % 100) / 100]);
  await session.send('Input.dispatchMouseEvent', { type: 'mousePressed', ...at(0), button: 'left', buttons: 1, clickCount: 1 });
  for (let i = 1; i <= moves; ++i) {
    await session.send('Input.dispatchMouseEvent', { type: 'mouseMoved', ...at(i), button: 'left', buttons: 1 });
    // Woken by the acknowledgement itself: polling would keep the page's thread busy.
    await page.evaluate((n) => new Promise((resolve) => {
      window.benchAcked = () => { if (window.benchLatencies.length >= n) resolve(); };
      window.benchAcked();
    }), i);
  }
  await session.send('Input.dispatchMouseEvent', { type: 'mouseReleased', ...at(moves), button: 'left', buttons: 0, clickCount: 1 });
  const applied = await page.evaluate(() => window.benchLatencies);
  const fromSend = await page.evaluate(() => window.benchFromSend);
  const dispatch = await page.evaluate(() => window.benchDispatch);
  const movedEpoch = await page.evaluate(() => window.benchMovedEpoch);
  const handledEpoch = await page.evaluate(() => window.benchHandledEpoch);
  const echo = await page.evaluate(async (url, frame, count) => {
    const socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    await new Promise((resolve) => { socket.onopen = resolve; });
    const bytes = new Uint8Array(frame);
    const times = [];
    for (let i = 0; i < count; ++i) {
      const start = performance.now();
      await new Promise((resolve) => { socket.onmessage = resolve; socket.send(bytes); });
      times.push(performance.now() - start);
    }
    socket.close();
    return times;
  }, echoUrl, await page.evaluate(() => window.benchFrame), moves);
  return { applied, fromSend, dispatch, echo, movedEpoch, handledEpoch };
}

// A pen's eraser end: the DevTools protocol has no eraser (Input.dispatchMouseEvent keeps only
// the buttons bits 1 to 16 and no button 5), so a real pen first hovers where the eraser goes
// down, which makes its pointer active, and the eraser's events are dispatched on the canvas
// with that pen's pointerId: button 5 and buttons bit 32 while down, as Pointer Events give them.
async function eraserEnd(page, type, x, y, force) {
  if (type === 'down')
    await page.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y, pointerType: 'pen', button: 'none', buttons: 0 });
  await page.evaluate((type, x, y, force) => {
    const down = type !== 'up';
    document.getElementById('pad').dispatchEvent(new PointerEvent(`pointer${type}`, {
      bubbles: true, cancelable: true, composed: true, pointerId: window.penPointerId, pointerType: 'pen',
      isPrimary: true, clientX: x, clientY: y, button: type === 'move' ? -1 : 5, buttons: down ? 32 : 0,
      pressure: down ? force : 0 }));
  }, type, x, y, force);
}

const MouseTypes = { down: 'mousePressed', move: 'mouseMoved', up: 'mouseReleased' };
const TouchTypes = { start: 'touchStart', move: 'touchMove', end: 'touchEnd', cancel: 'touchCancel' };

// Steps: {pointer: 'pen'|'mouse'|'eraser', type: 'down'|'move'|'up', at: [fx, fy], force} or
// {pointer: 'touch', type: 'start'|'move'|'end'|'cancel', points: [[fx, fy], ...]} (the touches
// down after the step; ids are the points' indices). Answers the fractions the page saw. The
// fractions are of the page's canvas, or of the whole page when `of` is 'page'.
async function input(page, steps, of) {
  const session = page.cdp;
  const rect = of === 'page' ? await viewportRect(page) : await canvasRect(page);
  const seen = [];
  for (const step of steps) {
    if (step.pointer === 'touch') {
      const placed = (step.points || []).map((point) => place(rect, point));
      await session.send('Input.dispatchTouchEvent', {
        type: TouchTypes[step.type],
        touchPoints: placed.map(({ x, y }, id) => ({ x, y, id, radiusX: 1, radiusY: 1, force: 1 })),
      });
      seen.push(placed.map(({ at }) => at));
    } else if (step.pointer === 'eraser') {
      const { x, y, at } = place(rect, step.at);
      await eraserEnd(page, step.type, x, y, step.force ?? 0.5);
      seen.push(at);
    } else {
      const { x, y, at } = place(rect, step.at);
      await session.send('Input.dispatchMouseEvent', {
        type: MouseTypes[step.type], x, y, pointerType: step.pointer,
        button: step.type === 'move' ? (step.pressed === false ? 'none' : 'left') : 'left',
        buttons: step.type === 'up' || step.pressed === false ? 0 : 1,
        clickCount: step.type === 'move' ? 0 : 1, force: step.force ?? 0.5,
      });
      seen.push(at);
    }
  }
  return { seen, rect };
}

async function waitFor(page, state) {
  // Connected, every frame sent acknowledged, every numbered action mirrored back.
  await page.waitForFunction((wanted) => document.body.dataset.state === wanted &&
      (wanted !== 'connected' ||
        (document.body.dataset.pending === '0' && document.body.dataset.unmirrored === '0')),
    { timeout: 30000, polling: 'raf' }, state);
  return page.evaluate(() => ({
    state: document.body.dataset.state,
    message: document.getElementById('message').textContent,
    desktop: document.getElementById('desktop').textContent,
  }));
}

// The page commands go to: in front, as only the tab in front gets animation frames.
let front = null;
async function toFront(page) {
  if (page && page !== front && !page.isClosed()) {
    await page.bringToFront();
    front = page;
  }
  return page;
}

async function run(command) {
  const page = await toFront(pages[command.page ?? pages.length - 1]);
  switch (command.cmd) {
  case 'open': {
    const fresh = await browser.newPage();
    // A phone or a tablet: a touch screen, and the page's viewport meta honoured.
    await fresh.setViewport({ width: command.width || 800, height: command.height || 600,
      isMobile: !!command.mobile, hasTouch: !!command.mobile });
    if (command.measureAcks)
      await fresh.evaluateOnNewDocument(measureAcks);
    // What a page on a LAN address (not a secure context) has: no coalesced events, no raw updates.
    if (command.noCoalesced)
      await fresh.evaluateOnNewDocument(() => {
        delete PointerEvent.prototype.getCoalescedEvents;
        for (const type of [Window, Document, HTMLElement]) delete type.prototype.onpointerrawupdate;
      });
    // The pen's pointerId, for its eraser end.
    await fresh.evaluateOnNewDocument(() => addEventListener('pointermove', (event) => {
      if (event.pointerType === 'pen' && event.isTrusted) window.penPointerId = event.pointerId;
    }, true));
    fresh.cdp = await fresh.target().createCDPSession();
    await fresh.goto(command.url);
    pages.push(fresh);
    front = fresh;
    return { page: pages.length - 1 };
  }
  case 'wait': return waitFor(page, command.state);
  // The same address loaded again, as a person's reload does; and a tab closed.
  case 'reload': await page.reload(); return {};
  case 'close': await page.close({ runBeforeUnload: true }); return {};
  // Until the expression is true in the page.
  case 'until':
    await page.waitForFunction(command.expression, { timeout: 30000, polling: 'raf' });
    return {};
  case 'input': return input(page, command.steps, command.of);
  case 'measure': return measure(page);
  case 'axe': return { violations: await axe(page) };
  // A picture of the page, or of one element of it, as a PNG file.
  case 'shot':
    if (command.selector) await (await page.$(command.selector)).screenshot({ path: command.path });
    else await page.screenshot({ path: command.path });
    return { path: command.path };
  // The drawing canvas's own pixels, as a PNG data URL: nothing that lies over it.
  case 'canvas':
    return { value: await page.evaluate(() => document.getElementById('pad').toDataURL('image/png')) };
  case 'click': await page.click(command.selector); return {};
  case 'value':
    await page.$eval(command.selector, (element, value) => {
      element.value = value;
      element.dispatchEvent(new Event('input'));
    }, command.value);
    return {};
  case 'eval': return { value: await page.evaluate(command.expression) };
  case 'fetch':
    return { value: await page.evaluate(async (url) => {
      const response = await fetch(url);
      return { status: response.status, type: response.headers.get('content-type') };
    }, command.url) };
  case 'bench': return bench(page, command.moves, command.echoUrl);
  case 'quit': await browser.close(); process.exit(0);
  }
  throw new Error('unknown command ' + command.cmd);
}

for await (const line of readline.createInterface({ input: process.stdin })) {
  let answer;
  try {
    answer = { ok: true, ...(await run(JSON.parse(line))) };
  } catch (error) {
    answer = { ok: false, error: String(error && error.stack || error) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
await browser.close();
