#!/usr/bin/env python3
"""The real QuendelDesktop, offscreen and on loopback, against v1peer.py (a peer written from the
link's version 1 description alone), which it refuses, naming the version it needs, and against
quendel-peer: what the desktop applied is read back from its recording (--record), record for
record.

    v1peer_test.py QUENDELDESKTOP QUENDEL-PEER
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import v1peer  # noqa: E402
from v1peer import action, colour  # noqa: E402

DESKTOP = None
QUENDEL_PEER = None

RECORD_ACTION = 1
RECORD_UNPAIR_CLEAR = 2

# Every kind of action, the protocol's own examples among them.
ACTIONS = [
    action(4),                                     # clear
    action(0, colour(0xFF0000FF)),                 # background opaque blue
    action(3, colour(0xFFFF0000)),                 # stroke colour opaque red
    action(6, 3),                                  # pen width 3
    action(1, 0, [(0.25, 0.5), (0.75, 0.5)]),      # freehand
    action(2, colour(0x80102030)),                 # fill colour
    action(1, 0, [(0.1, 0.1), (0.9, 0.1), (0.9, 0.9), (0.1, 0.9)]),
    action(5),                                     # undo
    action(7, 12345),                              # no such type: stored, draws nothing
    action(1, 0, [(0.5, 0.5)]),
]

SCRIPT = b"pen-width 3\nfreehand 0,0 1,1\n"
SCRIPT_ACTIONS = [action(6, 3), action(1, 0, [(0.0, 0.0), (1.0, 1.0)])]


def wait_until(done, seconds=20.0):
    """Polls `done` until it holds or `seconds` pass; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        result = done()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(0.02)


def read_recording(path):
    """The whole records of a recording file as (kind, sender, stream)."""
    with open(path, "rb") as file:
        data = file.read()
    if len(data) < 20 or data[:8] != b"QNDLREC\n":
        return []
    records = []
    at = 20
    while at + 8 <= len(data):
        size, crc = struct.unpack_from("<II", data, at)
        body = data[at + 8:at + 8 + size]
        if len(body) < size or size < 11 or zlib.crc32(body) != crc:
            break
        kind, _when, sender_size = struct.unpack_from("<BqH", body, 0)
        sender = body[11:11 + sender_size].decode("utf-8")
        records.append((kind, sender, body[11 + sender_size:]))
        at += 8 + size
    return records


def environment(folder, **settings):
    """The environment of a product process whose home, data, config and runtime folders are
    all in `folder`, so that nothing it keeps (its identity, its pins) lands in the runner's
    home; with `settings` on top."""
    for sub in ("data", "config", "runtime"):
        os.makedirs(os.path.join(folder, sub), mode=0o700, exist_ok=True)
    result = dict(os.environ)
    result.update({
        "HOME": folder,
        "XDG_DATA_HOME": os.path.join(folder, "data"),
        "XDG_CONFIG_HOME": os.path.join(folder, "config"),
        "XDG_RUNTIME_DIR": os.path.join(folder, "runtime"),
    })
    result.update(settings)
    return result


class DesktopProcess:
    """QuendelDesktop started with `command` and `environment`, recording what it applies, its
    output in folder/desktop.log."""

    def __init__(self, command, folder, environment):
        self.recording = os.path.join(folder, "applied.qrec")
        self.log_path = os.path.join(folder, "desktop.log")
        self.environment = environment
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(command + ["--record", self.recording], env=environment,
                                        stdout=self.log, stderr=subprocess.STDOUT)

    def records(self):
        return read_recording(self.recording) if os.path.exists(self.recording) else []

    def log_text(self):
        with open(self.log_path, "rb") as file:
            return file.read().decode("utf-8", "replace")

    def stop(self):
        """Stops the desktop; returns whether it was still running."""
        running = self.process.poll() is None
        self.process.terminate()
        self.process.wait(30)
        self.log.close()
        return running


class Desktop(DesktopProcess):
    """QuendelDesktop on loopback only: probes to 127.255.255.255 on a discovery port this process
    holds (shared with address reuse, so that nobody else takes it), TCP on any free port."""

    def __init__(self, folder, password, name="V1-DESK"):
        self.folder = folder
        self.discovery = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.discovery.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.discovery.bind(("0.0.0.0", 0))
        self.discovery_port = self.discovery.getsockname()[1]
        super().__init__([DESKTOP], folder, environment(folder, **{
            "QT_QPA_PLATFORM": "offscreen",
            "COMPUTERNAME": name,
            "QUENDEL_BROADCAST": "127.255.255.255",
            "QUENDEL_DISCOVERY_PORT": str(self.discovery_port),
            "QUENDEL_PORT": "0",
            "QUENDEL_PASSWORD": password,
        }))
        self.port = None

    def find(self):
        """Finds the desktop by discovery, as a peer would; returns its TCP port."""
        def announced():
            found = v1peer.discover(os.urandom(16), self.discovery_port, seconds=0.5,
                                    group="Quendel")
            return found[0] if found else None
        found = wait_until(announced)
        if not found:
            raise AssertionError("the desktop never answered a probe:\n" + self.log_text())
        address, self.port, _name, _profiles = found
        assert address == "127.0.0.1", address
        return self.port

    def wait_for_records(self, count):
        return wait_until(lambda: len(self.records()) >= count) and self.records()

    def stop(self):
        try:
            return super().stop()
        finally:
            self.discovery.close()


def connect_unpaired(peer, port):
    peer.address = ("127.0.0.1", port)
    peer.connect(v1peer.Profile(os.urandom(16), "x", "y"))


class OldPeerAgainstTheDesktop(unittest.TestCase):
    def run_session(self, password):
        with tempfile.TemporaryDirectory() as folder:
            desktop = Desktop(folder, password)
            try:
                self.session(desktop, password)
            except BaseException:
                print(desktop.log_text(), file=sys.stderr)
                raise
            finally:
                self.assertTrue(desktop.stop(), "the desktop ran to the end")

    def session(self, desktop, password):
        port = desktop.find()

        # The old peer speaks in the clear: whatever it means to do, pair or connect a profile,
        # with the right password or another, its first frame is a Hello in the clear, which the
        # desktop refuses, naming the version it needs.
        attempts = [
            ("pair", password, lambda peer: peer.pair("127.0.0.1", port)),
            ("pair", password + "guess", lambda peer: peer.pair("127.0.0.1", port)),
            ("connect", password, lambda peer: connect_unpaired(peer, port)),
        ]
        for what, tried, attempt in attempts:
            with self.subTest(what=what, password=tried):
                peer = v1peer.Peer(tried)
                try:
                    with self.assertRaises(v1peer.Refused) as refused:
                        attempt(peer)
                finally:
                    peer.close()
                self.assertEqual(refused.exception.code, 1)
                self.assertTrue(
                    refused.exception.text.startswith("link protocol version 2 required"),
                    refused.exception.text)

        # Today's peer against the same desktop; nothing of the old peer's was applied.
        sent = subprocess.run(
            [QUENDEL_PEER, "send", "--to", "127.0.0.1:%d" % port, "--password", password, "-"],
            input=SCRIPT, capture_output=True, env=desktop.environment, timeout=60)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertIn(b"Connected to V1-DESK", sent.stdout)
        applied = desktop.wait_for_records(len(SCRIPT_ACTIONS))
        self.assertEqual([(kind, stream) for kind, _sender, stream in applied],
                         [(RECORD_ACTION, stream) for stream in SCRIPT_ACTIONS])

    def test_without_password(self):
        self.run_session("")

    def test_with_password(self):
        self.run_session("open sesame")


class ProofVectors(unittest.TestCase):
    """The old peer's crypto against the vectors of the link's version 1."""

    def test_documented_vectors(self):
        nc, na = bytes(range(16)), bytes(range(16, 32))
        ic = bytes.fromhex("00112233445566778899aabbccddeeff")
        ia = bytes.fromhex("ffeeddccbbaa99887766554433221100")
        key = v1peer.password_key("quendel")
        self.assertEqual(key.hex(),
                         "0785fa386245715b95b3af7030ccdbb724c59465601502f77fd2e2b58ce08527")
        self.assertEqual(v1peer.password_key("").hex(),
                         "1edf6424a908be0bb350ca34f3d7db7cac3eacd23f3a23ca75fa2590643bfc0c")
        self.assertEqual(v1peer.proof(key, b"C", nc, na, ic, ia).hex(),
                         "51a9c823716abf5fd4002c6d5285a96008ee360a9a1fe6c8b2f790318bd14fb3")
        self.assertEqual(v1peer.proof(key, b"A", nc, na, ic, ia).hex(),
                         "1d08416fa2da14f7bb5017ea5ffc2cbcd025cf908ee093a354750b4fece7a3cc")


if __name__ == "__main__":
    DESKTOP, QUENDEL_PEER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
