// The page's codec: the link's frames and resources (docs/protocol.md 4.1, 4.5), the drawing
// actions (7.2) and the session's messages (8.4). Every byte the page sends or reads is laid out
// here and nowhere else; the browser tests check it against the vectors the desktop's tests read.
'use strict';

const PadWire = (() => {
  const Frame = { Resource: 0x05, ResourceAck: 0x85, Refusal: 0xff };
  const Kind = { String: 0, Stream: 1 };
  const Action = { BackColor: 0, Freehand: 1, FillColor: 2, StrokeColor: 3, Clear: 4, Undo: 5,
    PenWidth: 6, Ink: 7, Eraser: 8, Laser: 9 };
  const ActionHeaderSize = 12;
  const DrawingIdSize = 16;
  const SenderIdSize = 16;
  const SessionSize = DrawingIdSize + 4 + 8 + 8;
  const MirrorHeaderSize = 4 + 8;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  const view = (bytes) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

  function concat(...parts) {
    const joined = new Uint8Array(parts.reduce((size, part) => size + part.length, 0));
    let at = 0;
    for (const part of parts) {
      joined.set(part, at);
      at += part.length;
    }
    return joined;
  }

  // Types whose points carry the pen's pressure.
  function hasPressure(type) { return type === Action.Ink || type === Action.Eraser; }
  // Types the desktop stores, and so undoes: all but background, clear, undo and laser.
  function isStored(type) {
    return ![Action.BackColor, Action.Clear, Action.Undo, Action.Laser].includes(type);
  }

  // Points are [x, y], or [x, y, pressure] for the types that carry one.
  function encodeAction(type, data, points) {
    const size = hasPressure(type) ? 12 : 8;
    const bytes = new Uint8Array(ActionHeaderSize + size * points.length);
    const out = view(bytes);
    out.setUint32(0, type, true);
    out.setInt32(4, data | 0, true);
    out.setUint32(8, points.length, true);
    points.forEach(([x, y, pressure], i) => {
      out.setFloat32(12 + size * i, x, true);
      out.setFloat32(16 + size * i, y, true);
      if (size === 12) out.setFloat32(20 + size * i, pressure, true);
    });
    return bytes;
  }

  // The action `bytes` hold, as { type, data, points }, or null when they hold no whole one. Only
  // the type's low byte counts; bytes after the action are left.
  function decodeAction(bytes) {
    if (bytes.length < ActionHeaderSize) return null;
    const input = view(bytes);
    const type = input.getUint32(0, true) & 0xff;
    const data = input.getInt32(4, true);
    const count = input.getUint32(8, true);
    const size = hasPressure(type) ? 12 : 8;
    if (count >= 0x80000000 || bytes.length - ActionHeaderSize < size * count) return null;
    const points = [];
    for (let i = 0; i < count; ++i) {
      const at = ActionHeaderSize + size * i;
      const point = [input.getFloat32(at, true), input.getFloat32(at + 4, true)];
      if (size === 12) point.push(input.getFloat32(at + 8, true));
      points.push(point);
    }
    return { type, data, points };
  }

  function encodeFrame(type, seq, payload) {
    const frame = new Uint8Array(5 + payload.length);
    frame[0] = type;
    view(frame).setUint32(1, seq, false);
    frame.set(payload, 5);
    return frame;
  }

  // A frame as { type, seq, payload }, or null for one shorter than its header.
  function decodeFrame(bytes) {
    if (bytes.length < 5) return null;
    return { type: bytes[0], seq: view(bytes).getUint32(1, false), payload: bytes.subarray(5) };
  }

  function encodeResource(kind, hint, value) {
    const text = encoder.encode(hint);
    return concat(Uint8Array.of(kind, text.length), text, value);
  }

  // Reads a length-prefixed text at `offset`: [text, offset after it].
  function readText(bytes, offset) {
    const length = bytes[offset];
    return [decoder.decode(bytes.subarray(offset + 1, offset + 1 + length)), offset + 1 + length];
  }

  function decodeResource(payload) {
    const [hint, valueAt] = readText(payload, 1);
    return { kind: payload[0], hint, value: payload.subarray(valueAt) };
  }

  // A Refusal's payload: its code, and why.
  function decodeRefusal(payload) {
    return { code: payload[0], text: readText(payload, 1)[0] };
  }

  // The session's messages. Numbers are u64 and go as BigInt; ids as lowercase hex.
  const Session = {
    // The page's sender id, presented as its first frame.
    encodeJoin(senderId) {
      const bytes = Uint8Array.from(senderId.match(/../g), (b) => parseInt(b, 16));
      if (bytes.length !== SenderIdSize) throw new RangeError('a sender id is 16 bytes');
      return bytes;
    },
    // The desktop's answer: { drawing, index, held, cleared }, or null when it is not 36 bytes
    // or says more cleared than held.
    decodeSession(value) {
      if (value.length !== SessionSize) return null;
      const input = view(value);
      const told = {
        drawing: hex(value.subarray(0, DrawingIdSize)),
        index: input.getUint32(DrawingIdSize, true),
        held: input.getBigUint64(DrawingIdSize + 4, true),
        cleared: input.getBigUint64(DrawingIdSize + 12, true),
      };
      return told.cleared <= told.held ? told : null;
    },
    encodeNumberedUpdate(number, action) {
      const head = new Uint8Array(8);
      view(head).setBigUint64(0, number, true);
      return concat(head, action);
    },
    encodeFollow() { return new Uint8Array(); },
    // A change of the drawing: { index, number, action }, or null when it holds no whole action.
    decodeMirror(value) {
      if (value.length < MirrorHeaderSize) return null;
      const action = decodeAction(value.subarray(MirrorHeaderSize));
      if (!action) return null;
      const input = view(value);
      return { index: input.getUint32(0, true), number: input.getBigUint64(4, true), action };
    },
  };

  return { Frame, Kind, Action, hex, hasPressure, isStored, encodeAction, decodeAction,
    encodeFrame, decodeFrame, encodeResource, decodeResource, decodeRefusal, Session };
})();
