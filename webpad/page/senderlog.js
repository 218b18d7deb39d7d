// The page as a sender (docs/protocol.md 8.5): its log of what it sent that may still be wanted,
// its stored actions and controls (never the laser), each with the number it has in the drawing
// the log was numbered in; and what to send when the desktop says what it holds.
'use strict';

class SenderLog {
  constructor() {
    // { number, ... }: the entries as the page gave them, numbered here, in order.
    this.entries = [];
    this.drawing = null; // the drawing id of the numbers; null before the first "Session"
    this.next = 1n;
    this.sentUpTo = 0n; // the highest number sent on this connection
  }

  // Numbers `entry` and logs it.
  add(entry) {
    entry.number = this.next++;
    this.entries.push(entry);
    return entry;
  }

  // What went on the connection before this one is no longer going.
  reconnected() { this.sentUpTo = 0n; }

  sent(entry) {
    if (entry.number > this.sentUpTo) this.sentUpTo = entry.number;
  }

  // The desktop's "Session": answers the entries to send now, in order. In the drawing the log
  // was numbered in: drops what a clear wiped, and answers those the desktop lacks that have not
  // gone on this connection yet. In another: all of them, numbered on from what it holds (its
  // cleared counts numbers of that drawing, which the log has none of).
  session({ drawing, held, cleared }) {
    if (drawing !== this.drawing) {
      this.drawing = drawing;
      let number = held;
      for (const entry of this.entries) entry.number = ++number;
      this.next = number + 1n;
      return this.entries;
    }
    this.entries = this.entries.filter((entry) => entry.number > cleared);
    if (this.next <= held) this.next = held + 1n;
    const after = held > this.sentUpTo ? held : this.sentUpTo;
    return this.entries.filter((entry) => entry.number > after);
  }

  // `entry` will never be held (the desktop refused it): it goes, and the entries after it take
  // one number less, so that the desktop misses none.
  drop(entry) {
    const at = this.entries.indexOf(entry);
    if (at < 0) return;
    this.entries.splice(at, 1);
    for (const later of this.entries.slice(at)) --later.number;
    --this.next;
    if (this.sentUpTo >= entry.number) this.sentUpTo = entry.number - 1n;
  }
}
