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
from v1peer_test import ACTIONS, RECORD_ACTION, RECORD_UNPAIR_CLEAR, Desktop  # noqa: E402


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
            self.assertIn(code, desktop.log_text())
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


if __name__ == "__main__":
    v1peer_test.DESKTOP = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
