#!/usr/bin/env python3
"""The web pad under a stranger's floods, on loopback: while a pad keeps drawing (a WebSocket
client speaking the pad's frames, one action at a time, each waiting for its acknowledgement),
each flood runs several times against the real desktop. Reported per flood: how many of the
pad's actions went through, their p99 round trip, and the desktop's peak memory (VmHWM).
Usage: webpad_flood.py QUENDELDESKTOP [ignored benchmark options]"""

import os
import resource
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "webpad"))
from padflood import Pad, WebPadDesktop, closed, connect  # noqa: E402

MIB = 1024 * 1024
REPEATS = 3


def sources(count, each=8):
    """`count` connections spread over loopback addresses, `each` from one."""
    return ["127.0.%d.%d" % (1 + n // each // 250, 2 + n // each % 250) for n in range(count)]


def half_requests(port, count=1064):
    socks = []
    for source in sources(count):
        try:
            sock = connect(port, source, timeout=5)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            socks.append(sock)
        except OSError:
            pass
    time.sleep(2)
    for sock in socks:
        sock.close()


def upload(port, head, size):
    try:
        with connect(port, timeout=10) as sock:
            sock.sendall(head)
            chunk, sent = b"a" * MIB, 0
            while sent < size:
                sent += sock.send(chunk)
    except OSError:
        pass


def posts(port, count=4):
    head = b"POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (256 * MIB)
    threads = [threading.Thread(target=upload, args=(port, head, 256 * MIB)) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def header_line(port):
    upload(port, b"GET / HTTP/1.1\r\nX: ", 64 * MIB)


def held_frames(port, count=120):
    pads = []
    for source in sources(count):
        try:
            pad = Pad(port, source, timeout=5)
            if pad.let_in():
                pad.sock.sendall(Pad.message_head(16 * MIB) + bytes(15 * MIB))
            pads.append(pad)
        except OSError:
            pass
    time.sleep(1)
    for pad in pads:
        pad.close()


def open_pads(port, count=128):
    pads = [Pad(port, source, timeout=5) for source in sources(count)]
    let_in = sum(pad.let_in() for pad in pads)
    # A real pad arriving meanwhile, from an address of its own.
    late = Pad(port, "127.0.0.250", timeout=5)
    outcome = "%d of %d strangers' pads let in; a late real pad let in: %s" \
        % (let_in, count, late.let_in())
    late.close()
    for pad in pads:
        pad.close()
    return outcome


FLOODS = [
    ("1064 half-sent HTTP requests", half_requests),
    ("four 256 MiB POSTs at once", posts),
    ("a 64 MiB header line", header_line),
    ("120 pads holding 16 MiB frames", held_frames),
    ("128 open pads", open_pads),
]


class DrawingPad(threading.Thread):
    """Draws one action after another, timing each until its acknowledgement."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.pad = Pad(port, timeout=10)
        assert self.pad.let_in()
        self.round_trips, self.failed = [], 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            start = time.monotonic()
            ok = self.pad.draw()
            with self.lock:
                if ok:
                    self.round_trips.append(time.monotonic() - start)
                else:
                    self.failed += 1
            if not ok:  # reconnect, as the page does
                time.sleep(0.25)
                try:
                    self.pad = Pad(self.port, timeout=10)
                    self.pad.let_in()
                except OSError:
                    pass
            time.sleep(0.005)

    def take(self):
        with self.lock:
            taken = self.round_trips, self.failed
            self.round_trips, self.failed = [], 0
        return taken


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else float("nan")


def main():
    # The floods open more sockets than a shell's usual limit.
    _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as folder:
        desktop = WebPadDesktop(sys.argv[1], folder)
        try:
            drawing = DrawingPad(desktop.web_port)
            drawing.start()
            print("web pad floods, %d runs each, while a pad draws (loopback)" % REPEATS)
            for name, flood in FLOODS:
                drawing.take()
                for _ in range(REPEATS):
                    outcome = flood(desktop.web_port)
                    if outcome:
                        print("    " + outcome)
                round_trips, failed = drawing.take()
                done = len(round_trips)
                print("  %-32s actions %d of %d went through, p99 %.1f ms, desktop VmHWM %d MiB"
                      % (name, done, done + failed, 1000 * percentile(round_trips, 0.99),
                         desktop.status("VmHWM") // 1024))
            drawing.stopping.set()
            drawing.join()
            running = desktop.process.poll() is None
        finally:
            desktop.stop()
        if not running:
            print("the desktop did not survive the floods", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
