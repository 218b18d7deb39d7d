#!/usr/bin/env python3
"""The real QuendelDesktop, offscreen and on loopback, against v2peer.py (a peer written from the
link's version 2 description alone): it pairs, pinning the desktop's certificate, connects, takes
the desktop's connection back over TLS and draws; what the desktop applied is read back from its
recording (--record), record for record.

    v2peer_test.py QUENDELDESKTOP
"""

import contextlib
import os
import select
import signal
import socket
import stat
import subprocess
import sys
import time
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import v1peer_test  # noqa: E402
import v2peer  # noqa: E402
from v1peer import DATAGRAM_PROBE, MAGIC_DATAGRAM, SHUTDOWN, action  # noqa: E402
from v1peer_test import (  # noqa: E402
    ACTIONS, RECORD_ACTION, RECORD_UNPAIR_CLEAR, Desktop, wait_until)


def identity_folders(home):
    """The folders named "identity" under `home`."""
    return [os.path.join(root, name) for root, folders, _files in os.walk(home)
            for name in folders if name == "identity"]


class V2PeerAgainstTheDesktop(unittest.TestCase):
    def run_session(self, password):
        with tempfile.TemporaryDirectory() as folder:
            desktop = Desktop(folder, password)
            try:
                self.session(desktop, password, folder)
            except BaseException:
                print(desktop.log_text(), file=sys.stderr)
                raise
            finally:
                self.assertTrue(desktop.stop(), "the desktop ran to the end")

    def session(self, desktop, password, folder):
        port = desktop.find()

        # A wrong password is refused; so is connecting a profile without pairing first.
        guesser = v2peer.Peer(password + "guess")
        try:
            with self.assertRaises(v2peer.Refused) as refused:
                guesser.pair("127.0.0.1", port)
        finally:
            guesser.close()
        self.assertEqual(refused.exception.code, 3)
        stranger = v2peer.Peer(password)
        stranger.address = ("127.0.0.1", port)
        try:
            with self.assertRaises(v2peer.Refused) as refused:
                stranger.connect(v2peer.Profile(os.urandom(16), "x", "y"))
        finally:
            stranger.close()
        self.assertEqual(refused.exception.code, 4)

        peer = v2peer.Peer(password)
        try:
            profiles = peer.pair("127.0.0.1", port)
            viewer = [p for p in profiles if p.group == "Quendel"]
            self.assertEqual(len(viewer), 1, profiles)
            desktop_fingerprint = v2peer.fingerprint_of(peer.desktop_der)
            self.assertEqual(peer.desktop_id, v2peer.manager_id_of(desktop_fingerprint))
            # The desktop shows the code the peer computes from both certificates.
            code = v2peer.verification_code(peer.identity.fingerprint, desktop_fingerprint)
            # The desktop logs it once it has replied: it may come a moment after the reply.
            self.assertTrue(wait_until(lambda: code in desktop.log_text()), code)
            peer.connect(viewer[0])
            self.assertEqual(peer.desktop_name, "V1-DESK")
            self.assertEqual(peer.action_types, bytes.fromhex("00010203040506070809"))
            for stream in ACTIONS:
                peer.send_action(stream)
            # Unpairing clears the drawing, which the recording shows after the actions.
            peer.unpair()
        finally:
            peer.close()
        expected = [(RECORD_ACTION, "V2Pad", stream) for stream in ACTIONS]
        expected.append((RECORD_UNPAIR_CLEAR, "V2Peer", b""))
        self.assertEqual(desktop.wait_for_records(len(expected)), expected)

        # The recording, like the identity, is for the desktop's owner only.
        self.assertEqual(stat.S_IMODE(os.stat(desktop.recording).st_mode), 0o600)

        # The desktop keeps its identity where only its owner reads it.
        kept = identity_folders(os.path.join(folder, "data"))
        self.assertEqual(len(kept), 1, kept)
        self.assertEqual(stat.S_IMODE(os.stat(kept[0]).st_mode), 0o700)
        for name in os.listdir(kept[0]):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(kept[0], name)).st_mode), 0o600,
                             name)
        return peer

    def test_without_password(self):
        self.run_session("")

    def test_with_password(self):
        self.run_session("open sesame")

    def test_the_desktop_keeps_its_certificate_across_restarts(self):
        with tempfile.TemporaryDirectory() as folder:
            desktop = Desktop(folder, "")
            identity = v2peer.Identity(os.path.join(folder, "peer-identity"))
            peer = v2peer.Peer(identity=identity)
            try:
                peer.pair("127.0.0.1", desktop.find())
                pinned = peer.desktop_der
            finally:
                peer.close()
                self.assertTrue(desktop.stop(), "the desktop ran to the end")
            os.remove(desktop.recording)
            desktop = Desktop(folder, "")
            again = v2peer.Peer(identity=identity)
            again.desktop_der = pinned  # the peer's pin: another certificate is not accepted
            try:
                again.pair("127.0.0.1", desktop.find())
                self.assertEqual(again.desktop_id, peer.desktop_id)
            except BaseException:
                print(desktop.log_text(), file=sys.stderr)
                raise
            finally:
                again.close()
                self.assertTrue(desktop.stop(), "the desktop ran to the end")


@contextlib.contextmanager
def running_desktop(folder, **settings):
    """A Desktop in `folder`, stopped at the end; its log is printed when the body fails."""
    desktop = Desktop(folder, "", **settings)
    try:
        yield desktop
    except BaseException:
        print(desktop.log_text(), file=sys.stderr)
        raise
    finally:
        desktop.stop()


def connected_peer(desktop, identity=None):
    """A v2 peer paired with `desktop` and connected to its viewer profile."""
    peer = v2peer.Peer("", identity=identity)
    try:
        profiles = peer.pair("127.0.0.1", desktop.find())
        peer.connect([p for p in profiles if p.group == "Quendel"][0])
    except BaseException:
        peer.close()
        raise
    return peer


def display_names(discovery_port):
    """The DisplayNames that answer one probe to 127.255.255.255 within half a second."""
    prober = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    prober.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    prober.bind(("0.0.0.0", 0))
    names = []
    try:
        prober.sendto(MAGIC_DATAGRAM + bytes([1, DATAGRAM_PROBE]) + os.urandom(16),
                      ("127.255.255.255", discovery_port))
        deadline = time.monotonic() + 0.5
        while True:
            ready, _, _ = select.select([prober], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                return names
            datagram = prober.recv(2048)
            if datagram[:4] == MAGIC_DATAGRAM and datagram[5] == 3:
                names.append(datagram[23:23 + datagram[22]].decode("utf-8"))
    finally:
        prober.close()


def expired_identity(folder):
    """A v2peer identity whose P-256 certificate was valid in January 2020 only."""
    os.makedirs(os.path.join(folder, "ca"), mode=0o700)
    def run(*arguments):
        subprocess.run(arguments, cwd=folder, check=True, capture_output=True)

    run("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "key.pem")
    run("openssl", "req", "-new", "-key", "key.pem", "-subj", "/CN=expired", "-out", "req.csr")
    with open(os.path.join(folder, "ca", "index.txt"), "w"), \
            open(os.path.join(folder, "ca", "serial"), "w") as serial:
        serial.write("01\n")
    with open(os.path.join(folder, "ca.cnf"), "w") as config:
        config.write("[ca]\ndefault_ca = self\n[self]\ndatabase = ca/index.txt\n"
                     "serial = ca/serial\nnew_certs_dir = ca\ndefault_md = sha256\n"
                     "policy = any\n[any]\ncommonName = supplied\n")
    run("openssl", "ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "key.pem",
        "-in", "req.csr", "-out", "certificate.pem", "-notext",
        "-startdate", "20200101000000Z", "-enddate", "20200201000000Z")
    return v2peer.Identity(folder)


class PeerKeys(unittest.TestCase):
    def test_a_peer_may_use_any_key_tls_signs_with_and_an_expired_certificate(self):
        keys = {
            "RSA-2048": ["-newkey", "rsa:2048"],
            "P-384": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp384r1"],
            "Ed25519": ["-newkey", "ed25519"],
        }
        stroke = action(1, 0, [(0.2, 0.2), (0.8, 0.8)])
        with tempfile.TemporaryDirectory() as folder:
            with running_desktop(folder) as desktop:
                identities = {name: v2peer.Identity(os.path.join(folder, name), name, key)
                              for name, key in keys.items()}
                identities["expired"] = expired_identity(os.path.join(folder, "expired"))
                for name, identity in identities.items():
                    with self.subTest(key=name):
                        peer = connected_peer(desktop, identity)
                        try:
                            peer.send_action(stroke)
                            peer.unpair()
                        finally:
                            peer.close()
            self.assertEqual([record for record in desktop.records() if record[0] == RECORD_ACTION],
                             [(RECORD_ACTION, "V2Pad", stroke)] * (len(keys) + 1))


class TheDesktopsName(unittest.TestCase):
    def test_discovery_and_desktopname_carry_the_same_name_cut_at_a_character(self):
        name = "Zoë's room " + "é" * 150
        with tempfile.TemporaryDirectory() as folder, running_desktop(folder, name=name) as desktop:
            desktop.find()
            found = display_names(desktop.discovery_port)
            peer = connected_peer(desktop)
            peer.close()
        self.assertEqual(len(found), 1, found)
        announced = found[0]
        self.assertEqual(announced, peer.desktop_name)
        self.assertTrue(name.startswith(announced))
        self.assertEqual(len(announced.encode("utf-8")), 254)


class TheDesktopEnding(unittest.TestCase):
    def desktop_session(self, session):
        with tempfile.TemporaryDirectory() as folder, running_desktop(folder) as desktop:
            session(desktop)

    def test_an_acknowledged_action_is_in_the_recording_even_after_a_kill(self):
        strokes = [action(1, 0, [(0.1 * i, 0.2), (0.1 * i, 0.8)]) for i in range(1, 9)]

        def session(desktop):
            peer = connected_peer(desktop)
            try:
                for stroke in strokes:
                    peer.send_action(stroke)
                # The moment the last acknowledgement is in, nothing may be left to write.
                desktop.process.kill()
                desktop.process.wait(10)
            finally:
                peer.close()
            self.assertEqual(desktop.records(),
                             [(RECORD_ACTION, "V2Pad", stroke) for stroke in strokes])

        for run in range(6):
            with self.subTest(run=run):
                self.desktop_session(session)

    def test_a_signal_to_end_tells_the_peer_as_closing_the_window_does(self):
        def session(desktop, number):
            peer = connected_peer(desktop)
            try:
                desktop.process.send_signal(number)
                frame_type, _sequence, _payload = peer.pairing.read(timeout=10)
                self.assertEqual(frame_type, SHUTDOWN)
                self.assertEqual(desktop.process.wait(10), 0)
            finally:
                peer.close()

        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                self.desktop_session(lambda desktop: session(desktop, number))


class Vectors(unittest.TestCase):
    """The peer's crypto against the vectors docs/protocol.md gives."""

    def test_keys_and_proofs(self):
        salt = bytes(range(0x60, 0x70))
        key = v2peer.password_key("quendel", salt)
        self.assertEqual(key.hex(),
                         "fd8c2ce5fc98646ebbb905bc8bc9b987eb7b083e48121f8b542965e3a0521d9f")
        self.assertEqual(v2peer.password_key("", salt).hex(),
                         "23a3be1e4aa1f0e2559583109f1486e2986028274439c1aa620d3f98c9f6449d")
        nonces = bytes(range(0x00, 0x10)), bytes(range(0x10, 0x20))
        ids = (bytes.fromhex("00112233445566778899aabbccddeeff"),
               bytes.fromhex("ffeeddccbbaa99887766554433221100"))
        fingerprints = bytes(range(0x20, 0x40)), bytes(range(0x40, 0x60))
        self.assertEqual(v2peer.proof(key, b"C", nonces, ids, fingerprints).hex(),
                         "068629ca16c5760438c3be0e52221153393fefb89ce9b1d2a046f3f86375da0e")
        self.assertEqual(v2peer.proof(key, b"A", nonces, ids, fingerprints).hex(),
                         "db2b9137b1955dc1cfc4b3250193043457d843b63398352301a8bb3b92eff449")

    def test_hello(self):
        hello = v2peer.Hello(bytes.fromhex("00112233445566778899aabbccddeeff"), 0x1234,
                             b"\x07" * 16, b"\x05" * 16, "M")
        self.assertEqual(hello.encode().hex(),
                         "514c4e4b02" "00112233445566778899aabbccddeeff" "1234" + "07" * 16
                         + "05" * 16 + "014d")

    def test_identifier_and_verification_code(self):
        self.assertEqual(v2peer.manager_id_of(bytes(range(0x40, 0x60))).hex(),
                         "404142434445864788494a4b4c4d4e4f")
        a = bytes.fromhex("ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb")
        b = bytes.fromhex("3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d")
        self.assertEqual(v2peer.verification_code(a, b), "022674")
        self.assertEqual(v2peer.verification_code(b, a), "022674")
        self.assertEqual(v2peer.verification_code(bytes(32), b"\xff" * 32), "875497")


if __name__ == "__main__":
    v1peer_test.DESKTOP = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
