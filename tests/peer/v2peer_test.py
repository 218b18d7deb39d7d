#!/usr/bin/env python3
"""The real QuendelDesktop, offscreen and on loopback, against v2peer.py (a peer written from the
link's version 2 description alone): it pairs, pinning the desktop's certificate, connects, takes
the desktop's connection back over TLS and draws; what the desktop applied is read back from its
recording (--record), record for record.

    v2peer_test.py QUENDELDESKTOP
"""

import os
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import v1peer_test  # noqa: E402
import v2peer  # noqa: E402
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
            for stream in ACTIONS:
                peer.send_action(stream)
            # Unpairing clears the drawing, which the recording shows after the actions.
            peer.unpair()
        finally:
            peer.close()
        expected = [(RECORD_ACTION, "V2Pad", stream) for stream in ACTIONS]
        expected.append((RECORD_UNPAIR_CLEAR, "V2Peer", b""))
        self.assertEqual(desktop.wait_for_records(len(expected)), expected)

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
