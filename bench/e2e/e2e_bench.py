#!/usr/bin/env python3
"""End-to-end figures: quendel-peer sends actions to the real viewer, on loopback only.

The viewer runs in a private Xvfb this program starts, in a 1920x1080 window, with its paint log
(quendel.paint) switched on; the peer logs each send (quendel.send). Both log on the monotonic
clock, which the two processes share, so the way from a send to the end of the paint that shows
it can be read off the two logs. Figures:
  - send to painted, p50 and p99, for short strokes paced one by one onto a 1M-segment scene,
    and for laser pointer moves paced the same way on the same scene;
  - the rate of 20,000 short strokes sent one by one: the last thousand against the first;
  - the longest the viewer's UI thread was kept from its events while a 2M-point stroke is shown
    and short strokes follow it: its longest paint, its longest action handler, and the most it
    ran between two beats of a 1 ms heartbeat on it (quendel.stall), which also catches work done
    outside those two. The longest gap between beats is reported beside them: it also holds the
    time the thread waited for a processor, which follows the machine's load.
Usage: e2e_bench.py [BUILD_DIR] (default: the build folder this program was copied into).
Benchmark options that run-all passes on are ignored.
"""
import os
import random
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

FRAME_MS = 1000.0 / 60.0
WIDTH, HEIGHT = 1920, 1080


def build_dir():
    for arg in sys.argv[1:]:
        if not arg.startswith("-"):
            return os.path.abspath(arg)
    # Copied to BUILD/bench/e2e/.
    return os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_display():
    for n in range(140, 400):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise RuntimeError("no free X display number")


def wait_for(what, predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def random_walk(rng, points, step=0.004):
    x, y = rng.uniform(0.05, 0.95), rng.uniform(0.05, 0.95)
    out = []
    for _ in range(points):
        out.append(f"{x:.5f},{y:.5f}")
        x = min(1.0, max(0.0, x + rng.uniform(-step, step)))
        y = min(1.0, max(0.0, y + rng.uniform(-step, step)))
    return "freehand " + " ".join(out)


def laser_moves(rng, count, step=0.004):
    """A pointer's path as laser actions of two points each, as the script's raw bytes."""
    x, y = rng.uniform(0.05, 0.95), rng.uniform(0.05, 0.95)
    lines = []
    for _ in range(count):
        points = []
        for _ in range(2):
            x = min(0.95, max(0.05, x + rng.uniform(-step, step)))
            y = min(0.95, max(0.05, y + rng.uniform(-step, step)))
            points += [x, y]
        lines.append("raw " + struct.pack("<IiI4f", 9, 0, 2, *points).hex())
    return lines


def write_script(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class Desktop:
    """The viewer in a private X server, its link on loopback ports of its own."""

    def __init__(self, build, workdir, watch_stalls=False):
        self.display = free_display()
        self.port = free_port(socket.SOCK_STREAM)
        self.env = dict(os.environ)
        self.env.update({
            "QUENDEL_BROADCAST": "127.255.255.255",
            "QUENDEL_DISCOVERY_PORT": str(free_port(socket.SOCK_DGRAM)),
            "QUENDEL_PORT": str(self.port),
        })
        self.env.pop("QT_QPA_PLATFORM", None)
        self.xvfb = subprocess.Popen(
            ["Xvfb", self.display, "-screen", "0", f"{WIDTH}x{HEIGHT}x24", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        xenv = dict(self.env, DISPLAY=self.display)
        wait_for("Xvfb", lambda: subprocess.run(["xdpyinfo"], env=xenv, capture_output=True)
                 .returncode == 0)
        self.log_path = os.path.join(workdir, "viewer.log")
        self.log = open(self.log_path, "w")
        rules = "quendel.paint.debug=true" + (";quendel.stall.debug=true" if watch_stalls else "")
        viewer_env = dict(xenv, QT_QPA_PLATFORM="xcb", COMPUTERNAME="E2E-BENCH",
                          QT_LOGGING_RULES=rules,
                          QT_MESSAGE_PATTERN="%{message}")
        self.viewer = subprocess.Popen([os.path.join(build, "shell", "QuendelDesktop")],
                                       env=viewer_env, stdout=self.log, stderr=self.log)
        window = []

        def found():
            r = subprocess.run(["xdotool", "search", "--name", "^Quendel Desktop$"], env=xenv,
                               capture_output=True, text=True)
            window[:] = r.stdout.split()
            return bool(window)

        wait_for("the viewer's window", found)
        # The whole screen: the drawing scales to 1920x1080 and the surface is what the strip
        # leaves of it.
        subprocess.run(["xdotool", "windowsize", window[0], str(WIDTH), str(HEIGHT)], env=xenv,
                       check=True)
        wait_for("the viewer listening", lambda: "listen" in open(self.log_path).read().lower())
        # The first paints allocate the window's buffers; measurements start after them.
        resized = time.monotonic_ns()
        wait_for("a paint at full size", lambda: any(end > resized for _, _, _, end in paints(self)))

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def close(self):
        for p in (self.viewer, self.xvfb):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        self.log.close()


def send(build, desktop, script, delay_ms=0):
    """Sends a script; the (start, end) monotonic ns of each action, in order."""
    env = dict(desktop.env, QT_LOGGING_RULES="quendel.send.debug=true",
               QT_MESSAGE_PATTERN="%{message}")
    args = [os.path.join(build, "peer", "quendel-peer"), "send", "--to",
            f"127.0.0.1:{desktop.port}"]
    if delay_ms:
        args += ["--delay", str(delay_ms)]
    r = subprocess.run(args + [script], env=env, capture_output=True, text=True, timeout=1800)
    if r.returncode != 0:
        raise RuntimeError(f"quendel-peer failed: {r.stderr.strip()[-400:]}")
    sent = [tuple(int(v) for v in m.groups())
            for m in re.finditer(r"sent line=\d+ start=(\d+) end=(\d+)", r.stderr)]
    return sent


PAINT = re.compile(r"paint applied=(\d+) whole=(\d) us=(\d+) end=(\d+)")
APPLY = re.compile(r"apply applied=(\d+) us=(\d+) end=(\d+)")
STALL = re.compile(r"stall us=(\d+) cpu_us=(\d+) end=(\d+)")
LASER_PAINT = re.compile(r"paint applied=\d+ whole=\d us=\d+ end=(\d+) lasers=(\d+)")


def paints(desktop):
    return [tuple(int(v) for v in m.groups()) for m in map(PAINT.search, desktop.lines()) if m]


def applied_count(desktop):
    counts = [int(m.group(1)) for m in map(APPLY.search, desktop.lines()) if m]
    return counts[-1] if counts else 0


def wait_painted(desktop, applied):
    """Waits for a whole paint that shows the first `applied` actions."""
    wait_for(f"a paint of {applied} actions",
             lambda: any(a >= applied and whole for a, whole, _, _ in paints(desktop)),
             timeout=600)


def to_painted(painted, first, sent):
    """Milliseconds from each send to the end of the first paint that shows it: painted holds
    (how many sends a paint shows, when it ended), and the k-th send is number first + k + 1."""
    out = []
    for k, (start, _) in enumerate(sent):
        index = first + k + 1
        ends = [end for n, end in painted if n >= index and end >= start]
        if ends:
            out.append((min(ends) - start) / 1e6)
    return out


def send_to_painted(desktop, first_applied, sent):
    """Milliseconds from each send to the end of the first whole paint that shows it."""
    return to_painted([(a, end) for a, w, _, end in paints(desktop) if w], first_applied, sent)


def laser_paints(desktop):
    return [(int(m.group(2)), int(m.group(1)))
            for m in map(LASER_PAINT.search, desktop.lines()) if m]


def laser_count(desktop):
    counts = laser_paints(desktop)
    return counts[-1][0] if counts else 0


def laser_to_painted(desktop, first_laser, sent):
    """Milliseconds from each laser move sent to the end of the first paint that shows it."""
    return to_painted(laser_paints(desktop), first_laser, sent)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def longest_ms(desktop, since_ns):
    """Since a time: the longest paint, action handler and heartbeat gap, and the most the UI
    thread ran within one gap."""
    paint = [us for _, _, us, end in paints(desktop) if end >= since_ns]
    lines = desktop.lines()
    apply = [int(m.group(2)) for m in map(APPLY.search, lines) if m and int(m.group(3)) >= since_ns]
    gaps = [(int(m.group(1)), int(m.group(2))) for m in map(STALL.search, lines)
            if m and int(m.group(3)) >= since_ns]
    return tuple(max(values, default=0) / 1000.0
                 for values in (paint, apply, [g for g, _ in gaps], [c for _, c in gaps]))


def main():
    build = build_dir()
    for tool in ("Xvfb", "xdotool", "xdpyinfo"):
        if not shutil.which(tool):
            print(f"e2e_bench: {tool} is missing", file=sys.stderr)
            return 1
    rng = random.Random(20240503)
    with tempfile.TemporaryDirectory(prefix="quendel-e2e-") as work:
        print("=== end to end: quendel-peer to QuendelDesktop under Xvfb, 1920x1080, loopback")
        print(f"load average at start: {os.getloadavg()[0]:.2f}")

        # 1. Send to painted on a 1M-segment scene.
        desktop = Desktop(build, work)
        try:
            load = os.path.join(work, "scene.txt")
            lines, segments = [], 0
            while segments < 1_000_000:
                n = rng.randint(50, 500)
                lines.append(random_walk(rng, n))
                segments += n - 1
            write_script(load, lines)
            started = time.monotonic()
            send(build, desktop, load)
            wait_painted(desktop, len(lines))
            print(f"1M-segment scene ({len(lines)} strokes) sent and shown in "
                  f"{time.monotonic() - started:.1f} s")
            paced = os.path.join(work, "paced.txt")
            write_script(paced, [random_walk(rng, 20) for _ in range(300)])
            first = applied_count(desktop)
            sent = send(build, desktop, paced, delay_ms=20)
            wait_painted(desktop, first + len(sent))
            latency = send_to_painted(desktop, first, sent)
            p50, p99 = percentile(latency, 50), percentile(latency, 99)
            print(f"send to painted on 1M segments: p50 {p50:.2f} ms, p99 {p99:.2f} ms "
                  f"({len(latency)} strokes); p99 / frame {p99 / FRAME_MS:.2f}")
            pointer = os.path.join(work, "laser.txt")
            write_script(pointer, laser_moves(rng, 300))
            first = laser_count(desktop)
            sent = send(build, desktop, pointer, delay_ms=20)
            wait_for("the laser moves painted",
                     lambda: laser_count(desktop) >= first + len(sent), timeout=60)
            moves = laser_to_painted(desktop, first, sent)
            l50, l99 = percentile(moves, 50), percentile(moves, 99)
            print(f"laser to painted on 1M segments: p50 {l50:.2f} ms, p99 {l99:.2f} ms "
                  f"({len(moves)} moves); laser p99 / stroke p99 {l99 / p99:.2f} (target 1 at most)")
        finally:
            desktop.close()

        # 2. 20,000 short strokes one by one.
        desktop = Desktop(build, work)
        try:
            many = os.path.join(work, "many.txt")
            write_script(many, [random_walk(rng, 5, 0.01) for _ in range(20_000)])
            sent = send(build, desktop, many)
            first = 1000 / ((sent[999][1] - sent[0][0]) / 1e9)
            last = 1000 / ((sent[-1][1] - sent[-1000][0]) / 1e9)
            print(f"20,000 short strokes: first thousand {first:.0f}/s, last thousand "
                  f"{last:.0f}/s; last / first {last / first:.2f}")
        finally:
            desktop.close()

        # 3. A 2M-point stroke, then short strokes behind it.
        desktop = Desktop(build, work, watch_stalls=True)
        try:
            huge = os.path.join(work, "huge.txt")
            write_script(huge, [random_walk(rng, 2_000_000, 0.002)] +
                         [random_walk(rng, 20) for _ in range(200)])
            since = time.monotonic_ns()
            sent = send(build, desktop, huge)
            wait_painted(desktop, len(sent))
            acks = [(end - start) / 1e6 for start, end in sent[1:]]
            paint, handler, gap, busy = longest_ms(desktop, since)
            stall = max(paint, handler, busy)
            print(f"2M-point stroke: longest UI-thread stall {stall:.2f} ms "
                  f"(stall / frame {stall / FRAME_MS:.2f}): longest paint {paint:.2f} ms, "
                  f"longest action handler {handler:.2f} ms, most the UI thread ran between two "
                  f"heartbeats {busy:.2f} ms; longest heartbeat gap {gap:.2f} ms "
                  f"(gap / frame {gap / FRAME_MS:.2f}), waiting for a processor included; "
                  f"slowest acknowledgement of the 200 strokes behind it {max(acks):.2f} ms")
        finally:
            desktop.close()
        print(f"load average at end: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
