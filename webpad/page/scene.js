// A plain scene (docs/protocol.md 7.2): the background and the stored actions of one sender, with
// plain undo. The page keeps one fed by the desktop's "Mirror" messages, which leave it equal to
// the desktop's drawing of all its senders.
'use strict';

class PlainScene {
  static DefaultBackColor = 0xff008000;
  // The pen each replay starts with.
  static DefaultPen = Object.freeze({ color: 0xffffffff, width: 1 });

  // The pen after `action`, given the pen before it.
  static penAfter(pen, action) {
    if (action.type === PadWire.Action.StrokeColor) return { ...pen, color: action.data >>> 0 };
    if (action.type === PadWire.Action.PenWidth) return { ...pen, width: action.data };
    return pen;
  }

  constructor() {
    this.actions = [];
    this.backColor = PlainScene.DefaultBackColor;
  }

  // Applies one action (7.2): 'added' when it only stored one more, drawn on top of the rest;
  // 'changed' when everything must be drawn again; 'same' when nothing changed.
  apply(action) {
    const { Action } = PadWire;
    switch (action.type) {
    case Action.Clear:
      this.actions = [];
      this.backColor = PlainScene.DefaultBackColor;
      return 'changed';
    case Action.BackColor:
      this.backColor = action.data >>> 0;
      return 'changed';
    case Action.Undo:
      return this.actions.pop() ? 'changed' : 'same';
    case Action.Laser:
      return 'same';
    default:
      this.actions.push(action);
      return 'added';
    }
  }
}
