#!/usr/bin/env python3
"""The desktop under floods, on loopback: the real QuendelDesktop, offscreen and started with a
password, while quendel-peer keeps pairing, connecting and drawing (a run per drawing, as it is
used) and a pad (the sealed join of docs/protocol.md section 8) keeps drawing. Each flood runs a
few rounds of a few seconds; for each, one row: how many of the peer's connects and actions went
through, how long connecting took, the round trip of its acknowledged actions (p50, p99), how
many of the pad's actions went through, and the desktop's memory (the most VmRSS seen, sampled
every 50 ms, and VmHWM after the flood) and processor time.
Usage: flood_bench.py QUENDELDESKTOP QUENDEL-PEER [ignored benchmark options]"""

import os
import re
import resource
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in (("tests", "webpad"), ("tests", "peer"), ("bench", "webpad")):
    sys.path.insert(0, os.path.join(HERE, "..", "..", *folder))
import v2peer  # noqa: E402
from padflood import Pad, WebPadDesktop  # noqa: E402
from v1peer import HELLO, PAIR, LinkError, Profile, Refused, encode_profiles  # noqa: E402
from v1peer_test import environment  # noqa: E402
from webpad_flood import (MIB, DrawingPad, half_requests, header_line, open_pads,  # noqa: E402
                          percentile, posts, sources)

PASSWORD = "flood bench password"
ROUNDS = 3
ROUND_SECONDS = 3.0
WATCHDOG_SECONDS = 600  # the whole run, whatever hangs
STRANGERS = ["127.0.0.%d" % n for n in range(2, 52)]  # never the real peer's 127.0.0.1


class Tally:
    """Counts of what a flood did, by kind, from several threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, kind, count=1):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + count

    def __str__(self):
        with self.lock:
            return "; ".join(kind if count == 1 else "%s %d" % (kind, count)
                             for kind, count in sorted(self.counts.items()))


def in_threads(count, work, seconds):
    """Runs work(n, deadline) in `count` threads and waits for them all."""
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=work, args=(n, deadline), daemon=True)
               for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(seconds + 30)


def turns(n, threads, deadline, addresses):
    """The source addresses thread `n` of `threads` takes in turn among `addresses` until then."""
    for turn in range(n, 1 << 30, threads):
        if time.monotonic() > deadline:
            return
        yield addresses[turn % len(addresses)]


# --- the floods ---------------------------------------------------------------------------------

class Floods:
    """Each flood against one desktop: a round of it lasts about ROUND_SECONDS, and what it did is
    added to `tally`."""

    def __init__(self, desktop, identity_folder):
        self.desktop = desktop
        self.link = ("127.0.0.1", desktop.link_port)
        self.identity = v2peer.Identity(identity_folder, "stranger")
        self.tls = self.identity.client_context()
        self.tally = Tally()
        self.salted = []
        self.wrong_keys = {}  # by the desktop's salt: derived once, as a guesser would
        self.wrong_keys_lock = threading.Lock()

    def wrong_key(self, salt):
        with self.wrong_keys_lock:
            if salt not in self.wrong_keys:
                self.wrong_keys[salt] = v2peer.password_key("a wrong guess", salt)
            return self.wrong_keys[salt]

    def idle_connections(self, addresses, count=200):
        """`count` connections from `addresses`, half of them TLS, sending nothing, each opened
        again as soon as the desktop closes it."""
        def hold(n, deadline):
            source = addresses[n % len(addresses)]
            while time.monotonic() < deadline:
                try:
                    sock = socket.create_connection(self.link, timeout=2,
                                                    source_address=(source, 0))
                    if n % 2:
                        sock = self.tls.wrap_socket(sock)
                except OSError as error:  # ssl's errors among them
                    self.tally.add("not opened (%s)" % type(error).__name__)
                    time.sleep(0.02)
                    continue
                self.tally.add("opened")
                try:
                    sock.settimeout(max(0.01, deadline - time.monotonic()))
                    while sock.recv(4096):
                        pass
                    self.tally.add("closed by the desktop")
                except socket.timeout:
                    self.tally.add("held to the end")
                except OSError:
                    self.tally.add("closed by the desktop")
                finally:
                    sock.close()
                time.sleep(0.02)
        in_threads(count, hold, ROUND_SECONDS)

    def guess_passwords(self, addresses=sources(900, each=1), threads=32):
        """Pair requests with a wrong password's proof, from each of `addresses` in turn."""
        def guess(n, deadline):
            for source in turns(n, threads, deadline, addresses):
                try:
                    connection = v2peer.connect_tls(self.identity, self.link, 3, source)
                except OSError as error:
                    self.tally.add("not connected (%s)" % type(error).__name__)
                    continue
                try:
                    mine = v2peer.Hello(self.identity.id, 0, secrets.token_bytes(16),
                                        self.identity.salt, "guesser")
                    theirs = v2peer.Hello.decode(connection.call(HELLO, mine.encode(), 3))
                    proof = v2peer.proof(self.wrong_key(theirs.salt), b"C",
                                         (mine.nonce, theirs.nonce),
                                         (mine.manager_id, theirs.manager_id),
                                         (connection.own_fingerprint, connection.peer_fingerprint))
                    connection.call(PAIR, proof + encode_profiles(
                        [Profile(secrets.token_bytes(16), "guess", "QuendelPeer")]), 3)
                    self.tally.add("let in (!)")
                except Refused as refusal:
                    self.tally.add("refused code %d" % refusal.code)
                except LinkError as error:
                    self.tally.add(str(error)[:50])
                except OSError as error:
                    self.tally.add(type(error).__name__)
                finally:
                    connection.close()
        in_threads(threads, guess, ROUND_SECONDS)

    def guess_tokens(self, addresses=sources(900, each=1), threads=16):
        """Pads answering the challenge with a wrong token, from each of `addresses` in turn."""
        def guess(n, deadline):
            for source in turns(n, threads, deadline, addresses):
                try:
                    pad = Pad(self.desktop.web_port, source,
                              token="a wrong guess", timeout=3)
                    self.tally.add("let in (!)" if pad.let_in() else "refused")
                    pad.close()
                except OSError as error:
                    self.tally.add(type(error).__name__)
        in_threads(threads, guess, ROUND_SECONDS)

    def held_frames(self, count=120, chunk=64 * 1024):
        """Pads with the token, each starting a 16 MiB frame and sending it slowly: a chunk every
        tenth of a second."""
        pads = []
        for source in sources(count):
            try:
                pad = Pad(self.desktop.web_port, source, timeout=3)
                if pad.let_in():
                    pad.sock.sendall(Pad.message_head(16 * MIB))
                    pads.append(pad)
            except OSError:
                pass
        self.tally.add("pads in", len(pads))
        deadline = time.monotonic() + ROUND_SECONDS
        while time.monotonic() < deadline and pads:
            for pad in list(pads):
                try:
                    pad.sock.settimeout(0.01)
                    pad.sock.send(bytes(chunk))
                    self.tally.add("KiB sent", chunk // 1024)
                except socket.timeout:
                    pass
                except OSError:
                    self.tally.add("closed by the desktop")
                    pads.remove(pad)
                    pad.close()
            time.sleep(0.1)
        for pad in pads:
            pad.close()

    def open_pads(self):
        """128 pads with the token, open, while one more joins."""
        self.tally.add(open_pads(self.desktop.web_port))

    def fresh_salts(self, count=4):
        """`count` paired peers connecting their profile again and again, each time with a salt
        of their own never seen before in the Hello that answers the desktop's connection back:
        each of them costs the desktop a key derivation. They derive nothing for it themselves: they
        read the desktop's ConnectBack (by then it has derived) and find its proof wrong."""
        # Paired when first needed: until then they are no part of the other floods.
        while len(self.salted) < count:
            self.salted.append(FreshSaltPeer(self.link, "127.0.0.%d" % (60 + len(self.salted))))

        def connect(n, deadline):
            peer = self.salted[n]
            while time.monotonic() < deadline:
                try:
                    peer.connect(peer.desktop_profile)
                    self.tally.add("connected (salt unused)")
                except LinkError as error:
                    self.tally.add("connect-backs" if "bad ConnectBack" in str(error)
                                   else str(error)[:50])
                except OSError as error:
                    self.tally.add(type(error).__name__)
                finally:
                    for connection in (peer.outgoing, peer.incoming):
                        if connection is not None:
                            connection.close()
                    peer.outgoing = peer.incoming = None
        in_threads(count, connect, ROUND_SECONDS)

    def close(self):
        for peer in self.salted:
            peer.close()


class FreshSaltPeer(v2peer.Peer):
    """A paired peer whose every Hello brings a new salt, from an address of its own."""

    def __init__(self, link, address):
        super().__init__(PASSWORD, name="FreshSalt", bind=address)
        self.source = address
        self.pair(*link)
        self.desktop_profile = next(p for p in self.desktop_profiles if p.group == "Quendel")

    def _hello(self):
        hello = super()._hello()
        hello.salt = secrets.token_bytes(16)
        return hello


# --- what is measured ---------------------------------------------------------------------------

class RealPeer(threading.Thread):
    """quendel-peer, run again and again: each run pairs, connects and sends a short drawing, an
    action every 10 ms, each waiting for its acknowledgement (logged with its round trip)."""

    ACTIONS = 20
    SENT = re.compile(r"sent line=\d+ start=(\d+) end=(\d+)")

    def __init__(self, program, folder, port):
        super().__init__(daemon=True)
        self.script = os.path.join(folder, "drawing.txt")
        with open(self.script, "w") as script:
            script.write("".join("freehand 0.%d,0.2 0.%d,0.8\n" % (n % 9 + 1, 9 - n % 9)
                                 for n in range(self.ACTIONS)))
        self.command = [program, "send", self.script, "--to", "127.0.0.1:%d" % port,
                        "--delay", "10"]
        self.environment = environment(os.path.join(folder, "peer"), **{
            "QUENDEL_PASSWORD": PASSWORD,
            "QUENDEL_PORT": "0",
            "QUENDEL_BROADCAST": "127.255.255.255",
            "QT_LOGGING_RULES": "quendel.send.debug=true",
        })
        self.lock = threading.Lock()
        self.idle = threading.Event()
        self.running = threading.Event()
        self.stopping = threading.Event()
        self.reset()

    def reset(self):
        self.connects = self.actions = 0
        self.connect_times, self.round_trips = [], []
        self.failures = Tally()

    def once(self):
        """One run, killed after 30 s: whether it connected."""
        started = time.monotonic()
        lines, connect_time = [], None
        with subprocess.Popen(self.command, env=self.environment, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True) as process:
            killer = threading.Timer(30, process.kill)
            killer.start()
            for line in process.stdout:
                if connect_time is None and line.startswith("Connected to"):
                    connect_time = time.monotonic() - started
                lines.append(line)
            process.wait()
            killer.cancel()
        failed = process.returncode != 0
        output = "".join(lines)
        round_trips = [(int(end) - int(start)) / 1e9 for start, end in self.SENT.findall(output)]
        connected = connect_time is not None
        said = [line for line in lines if line.startswith("quendel-peer:")]
        with self.lock:
            if failed:
                self.failures.add(said[-1].strip() if said else
                                  "killed after 30 s" if process.returncode < 0 else "failed")
            self.connects += 1
            if connected:
                self.connect_times.append(connect_time)
            # The action that failed, if one did, was tried too.
            self.actions += len(round_trips) + (connected and failed)
            self.round_trips += round_trips
        return connected

    def run(self):
        while not self.stopping.is_set():
            if not self.running.is_set():
                self.idle.set()
                self.running.wait(0.1)
                continue
            self.idle.clear()
            self.once()

    def pause(self):
        """Stops starting runs and waits for the last one to end."""
        self.running.clear()
        self.idle.wait(60)

    def take(self):
        with self.lock:
            taken = (self.connects, self.connect_times, self.actions, self.round_trips,
                     self.failures)
            self.reset()
        return taken


class MemorySampler(threading.Thread):
    """The desktop's VmRSS every 50 ms: the most seen since the last take."""

    def __init__(self, desktop):
        super().__init__(daemon=True)
        self.desktop = desktop
        self.peak = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.05):
            try:
                self.peak = max(self.peak, self.desktop.status("VmRSS"))
            except (OSError, KeyError):
                return

    def take(self):
        peak, self.peak = self.peak, 0
        return peak


def flood_table(floods):
    """(name, rounds, flood) of each row."""
    web = floods.desktop.web_port
    return [
        ("none (baseline)", 1, lambda: time.sleep(ROUND_SECONDS)),
        ("a. 200 idle TCP+TLS, 50 addresses", ROUNDS, lambda: floods.idle_connections(STRANGERS)),
        ("b. 200 idle TCP+TLS, 1 address", ROUNDS,
         lambda: floods.idle_connections(STRANGERS[:1])),
        ("c. wrong passwords, 900 addresses", ROUNDS, floods.guess_passwords),
        ("d. 1064 half-sent HTTP requests", ROUNDS, lambda: half_requests(web)),
        ("d. four 256 MiB POSTs, no token", ROUNDS, lambda: posts(web)),
        ("d. a 64 MiB header line", ROUNDS, lambda: header_line(web)),
        ("d. wrong tokens, 900 addresses", ROUNDS, floods.guess_tokens),
        ("d. 120 pads, 16 MiB frames, slowly", ROUNDS, floods.held_frames),
        ("d. 128 open pads, a pad joining", ROUNDS, floods.open_pads),
        ("e. 4 paired peers, fresh salts", ROUNDS, floods.fresh_salts),
    ]


COLUMNS = """columns: quendel-peer's runs that connected (pair, connect) of those started, and
  how long connecting took (s, median/slowest); its actions acknowledged of those tried, and
  their round trips (ms, p50/p99); the pad's actions acknowledged of those tried and their p99
  (ms); the desktop's most VmRSS sampled and its VmHWM after the flood (MiB), the processor time
  it used (s); how long the flood's rounds took (s)"""
ROW = "%-36s %8s %8s %9s %9s %11s %7s %5s %5s %5s %4s"
HEADINGS = ("flood", "connects", "conn s", "peer acts", "p50/p99", "pad acts", "pad p99", "RSS",
            "VmHWM", "CPU s", "s")


def milliseconds(values, p):
    return "%.0f" % (1000 * percentile(values, p)) if values else "-"


def seconds(values, p):
    return "%.1f" % percentile(values, p) if values else "-"


class OutOfTime(BaseException):
    """The watchdog's: not an Exception, so that nothing a flood catches holds it back."""


def give_up(_signal, _frame):
    raise OutOfTime("the floods did not end within %d s" % WATCHDOG_SECONDS)


def main():
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(WATCHDOG_SECONDS)
    # The floods open more sockets than a shell's usual limit; the desktop inherits it.
    _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    desktop_program, peer_program = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as folder:
        desktop = WebPadDesktop(desktop_program, folder, QUENDEL_PASSWORD=PASSWORD)
        floods, workers = None, []
        try:
            floods = Floods(desktop, os.path.join(folder, "stranger"))
            peer = RealPeer(peer_program, folder, desktop.link_port)
            # Known to the desktop before any flood, as the peers it draws for are.
            if not peer.once():
                raise AssertionError("quendel-peer did not connect:\n" + desktop.log_text())
            pad = DrawingPad(desktop.web_port)
            memory = MemorySampler(desktop)
            workers = [peer, pad, memory]
            for worker in workers:
                worker.start()
            print("floods on loopback, %d rounds of about %g s each, while quendel-peer and a pad "
                  "draw" % (ROUNDS, ROUND_SECONDS))
            print(COLUMNS)
            print(ROW % HEADINGS)
            for name, rounds, flood in flood_table(floods):
                peer.pause()
                peer.take()
                pad.take()
                memory.take()
                floods.tally = Tally()
                peer.running.set()
                started, cpu_before = time.monotonic(), desktop.cpu_seconds()
                for _ in range(rounds):
                    try:
                        flood()
                    except Exception as error:  # said in its row; the other floods still run
                        floods.tally.add("broke: %r" % error)
                peer.pause()
                connects, connect_times, actions, round_trips, failures = peer.take()
                pad_trips, pad_failed = pad.take()
                if desktop.process.poll() is not None:
                    print("%s: the desktop ended (code %s)" % (name, desktop.process.returncode))
                    return 1
                print(ROW % (
                    name, "%d/%d" % (len(connect_times), connects),
                    "%s/%s" % (seconds(connect_times, 0.5), seconds(connect_times, 1)),
                    "%d/%d" % (len(round_trips), actions),
                    "%s/%s" % (milliseconds(round_trips, 0.5), milliseconds(round_trips, 0.99)),
                    "%d/%d" % (len(pad_trips), len(pad_trips) + pad_failed),
                    milliseconds(pad_trips, 0.99), memory.take() // 1024,
                    desktop.status("VmHWM") // 1024, "%.1f" % (desktop.cpu_seconds() - cpu_before),
                    "%.0f" % (time.monotonic() - started)), flush=True)
                print("      the flood: %s" % (str(floods.tally) or "-"))
                if failures.counts:
                    print("      quendel-peer failed: %s" % failures)
        finally:
            for worker in workers:
                worker.stopping.set()
            for worker in workers:
                worker.join(60)
            if floods:
                floods.close()
            running = desktop.stop()
        if not running:
            print("the desktop did not survive the floods", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
