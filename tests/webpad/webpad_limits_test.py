#!/usr/bin/env python3
"""The web pad's limits against a stranger, on loopback, with the real desktop: request heads
held to their caps and a deadline, no body taken, connections and pads capped per address and in
all, WebSocket bytes held under one shared cap, and both listeners surviving descriptor
exhaustion; and first, the test pad's own sealing against known answers. Usage:
webpad_limits_test.py QUENDELDESKTOP"""

import os
import socket
import ssl
import sys
import tempfile
import threading
import unittest

import padseal
from padflood import Pad, WebPadDesktop, closed, connect, http_get, read_answer, wait_until

DESKTOP = None
MIB = 1024 * 1024


class Sealing(unittest.TestCase):
    """The test pad's ChaCha20-Poly1305 and join, which every pad below relies on."""

    def test_chacha20_poly1305_matches_rfc_8439(self):
        plaintext = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one "
                     b"tip for the future, sunscreen would be it.")
        key = bytes(range(0x80, 0xA0))
        nonce = bytes.fromhex("070000004041424344454647")
        aad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
        sealed = bytes.fromhex(
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
            "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
            "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691")
        self.assertEqual(padseal.seal(key, nonce, plaintext, aad), sealed)
        self.assertEqual(padseal.open_sealed(key, nonce, sealed, aad), plaintext)
        forged = sealed[:-1] + bytes([sealed[-1] ^ 1])
        self.assertIsNone(padseal.open_sealed(key, nonce, forged, aad))

    def test_join_and_sealing_match_the_worked_example(self):
        token, challenge, nonce = "00112233445566778899aabbccddeeff", bytes(range(32)), \
            bytes(range(32, 64))
        self.assertEqual(padseal.proof(token, challenge, nonce).hex(),
                         "e848e7fb0c8dacd02651e8904f1c3b7ccc8c1ec836e1070eb33783156e01e438")
        to_desktop, to_pad = padseal.direction_keys(token, challenge, nonce)
        self.assertEqual(to_desktop.hex(),
                         "76c856f97d3738ad2a864739548fb0a6987c0e6797e676b30268dfdc5bc5a86a")
        self.assertEqual(to_pad.hex(),
                         "27f601bc8f5a9ddb156e0a4310d6ec7d964567132440a5ab6ab1f500c31e46e7")
        clear = bytes.fromhex("0500000001010b5363656e65557064617465040000000000000000000000")
        sending = padseal.Direction(to_desktop)
        self.assertEqual(sending.seal(clear).hex(),
                         "3302168b1212a8d13f4df3c577ed2f223e97dc81e1f75337fa8acc21d4b2be73eb43"
                         "2074dfcbdcdb1b2ea94092c8")
        self.assertEqual(sending.seal(clear).hex(),
                         "c22ab1f793e1301b818339c45645db2ff471c0ecf738a427cd1b96b95bfea6d06b37"
                         "2734a5ef837226d940163511")
        ack = bytes.fromhex("3228b255e034cfb5d42f23f9fd8acd759dc1a180e8")
        self.assertEqual(padseal.Direction(to_pad).open(ack), bytes.fromhex("8500000001"))
        # Under the next number, or the other direction's key, it does not open.
        receiving = padseal.Direction(to_pad)
        receiving.count = 1
        self.assertIsNone(receiving.open(ack))
        self.assertIsNone(padseal.Direction(to_desktop).open(ack))


class WebPadLimits(unittest.TestCase):
    descriptors = None

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.desktop = WebPadDesktop(DESKTOP, self.folder.name, self.descriptors)
        self.sockets = []

    def tearDown(self):
        for sock in self.sockets:
            sock.close()
        self.desktop.stop()
        self.folder.cleanup()

    def open(self, source, timeout=20):
        sock = connect(self.desktop.web_port, source, timeout)
        self.sockets.append(sock)
        return sock

    def pad(self, source="127.0.0.1", **options):
        pad = Pad(self.desktop.web_port, source, **options)
        self.sockets.append(pad.sock)
        return pad

    def half_requests(self, sources, each):
        """`each` connections from every one of `sources`, each with a request begun."""
        opened = []
        for source in sources:
            for _ in range(each):
                sock = self.open(source)
                sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                opened.append(sock)
        return opened


class Requests(WebPadLimits):
    def test_heads_over_a_cap_or_with_a_body_are_refused(self):
        cases = [
            ("request line", b"GET /" + b"a" * 2100 + b" HTTP/1.1\r\n\r\n", 414),
            ("header line", b"GET / HTTP/1.1\r\nX: " + b"a" * 8200 + b"\r\n\r\n", 431),
            ("head", b"GET / HTTP/1.1\r\n" + (b"X: " + b"a" * 6000 + b"\r\n") * 3 + b"\r\n",
             431),
            ("headers", b"GET / HTTP/1.1\r\n" + b"X: a\r\n" * 65 + b"\r\n", 431),
            ("body", b"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 413),
            ("chunked body", b"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 413),
            ("POST", b"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405),
            ("not HTTP", b"HELLO\r\n\r\n", 400),
            ("empty body", b"GET /pad.css HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200),
        ]
        for name, request, status in cases:
            with self.subTest(name), self.open("127.0.0.1") as sock:
                sock.sendall(request)
                self.assertEqual(read_answer(sock)[0], status)

    def test_long_uploads_are_cut_short(self):
        """A 64 MiB header line and a 256 MiB body: the connection closes early, and the
        desktop's memory does not grow by what was sent."""
        before = self.desktop.status("VmHWM")
        uploads = [
            ("header line", b"GET / HTTP/1.1\r\nX: ", 64 * MIB),
            ("body", b"POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (256 * MIB), 256 * MIB),
        ]
        for name, head, size in uploads:
            with self.subTest(name), self.open("127.0.0.1") as sock:
                sock.sendall(head)
                sent, chunk = 0, b"a" * MIB
                try:
                    while sent < size:
                        sent += sock.send(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertLess(sent, size)
        self.assertLess(self.desktop.status("VmHWM") - before, 32 * 1024)

    def test_a_request_not_done_in_time_is_closed(self):
        sock = self.open("127.0.0.1", timeout=0.5)
        sock.sendall(b"GET / HTTP/1.1\r\n")
        # A header byte now and then: slow, never finished.
        for _ in range(120):
            if closed(sock):
                break
            try:
                sock.sendall(b"X")
            except (BrokenPipeError, ConnectionResetError):
                break
        self.assertTrue(closed(sock))


class Connections(WebPadLimits):
    def test_requests_are_capped_per_address_and_in_all(self):
        kept = self.half_requests(["127.0.0.2"], 8)
        # The ninth from that address is closed at once; another address still gets in.
        self.assertTrue(closed(self.half_requests(["127.0.0.2"], 1)[0]))
        kept += self.half_requests(["127.0.0.%d" % n for n in range(3, 10)], 8)
        self.assertTrue(closed(self.half_requests(["127.0.0.10"], 1)[0]))
        # Those let in are served when they finish.
        for sock in kept[:: len(kept) // 4]:
            sock.sendall(b"\r\n")
            self.assertEqual(read_answer(sock)[0], 200)

    def test_pads_are_capped_per_address_and_in_all(self):
        drawing = self.pad("127.0.0.1")
        self.assertTrue(drawing.let_in())
        for n in range(2, 6):
            for _ in range(8 if n < 5 else 7):
                self.assertTrue(self.pad("127.0.0.%d" % n).let_in())
            if n == 2:
                self.assertEqual(self.pad("127.0.0.2").close_code(),
                                 (1001, "busy: 8 pads from that address are open"))
        self.assertEqual(self.pad("127.0.0.9").close_code(), (1001, "busy: 32 pads are open"))
        self.assertTrue(drawing.draw())

    def test_a_pad_with_another_token_is_not_let_in(self):
        self.assertEqual(self.pad(token="another-token").close_code(),
                         (1008, "wrong access token: open the address that Quendel Desktop "
                                "shows"))
        self.assertTrue(self.pad().let_in())

    def test_buffered_frames_are_held_under_one_shared_cap(self):
        """Pads each send most of a 16 MiB frame and hold it: beyond 64 MiB together, the one
        holding the most goes; a pad drawing small actions is never it."""
        drawing = self.pad("127.0.0.1")
        self.assertTrue(drawing.let_in())
        before = self.desktop.status("VmHWM")
        hogs = [self.pad("127.0.0.%d" % (2 + n // 8)) for n in range(12)]
        for hog in hogs:
            self.assertTrue(hog.let_in())
            hog.sock.sendall(Pad.message_head(16 * MIB) + bytes(15 * MIB))
            self.assertTrue(drawing.draw())
        # Those that went were told so as they went; the others are still open.
        for hog in hogs:
            hog.sock.settimeout(1)
        codes = [hog.close_code()[0] for hog in hogs]
        self.assertGreaterEqual(codes.count(1009), 12 - 4)
        self.assertLess(self.desktop.status("VmHWM") - before, 96 * 1024)
        self.assertTrue(drawing.draw())


class Descriptors(WebPadLimits):
    # Room for what the desktop opens at start and a few connections more.
    descriptors = 48

    def test_listeners_pause_while_descriptors_run_out_and_resume(self):
        flood = self.half_requests(["127.0.0.%d" % n for n in range(2, 10)], 6)
        # A link connection that arrives meanwhile waits in the backlog.
        link = socket.create_connection(("127.0.0.1", self.desktop.link_port), timeout=20)
        self.sockets.append(link)
        self.assertTrue(wait_until(lambda: "paused accepting" in self.desktop.log_text()))
        # Paused, not woken again and again for the connections it cannot take.
        busy = self.desktop.cpu_seconds()
        threading.Event().wait(2)
        self.assertLess(self.desktop.cpu_seconds() - busy, 0.5)
        for sock in flood:
            sock.close()
        self.sockets.clear()
        self.assertEqual(http_get(self.desktop.web_port, "/pad.css")[0], 200)
        # The link's TLS server answers the connection that waited.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with context.wrap_socket(link) as tls:
            self.assertIsNotNone(tls.version())
        # Each pause is logged once and ends with a resume. Closed connections still waiting in
        # the backlog may run the descriptors out again once it resumes: a pause of its own.
        log = self.desktop.log_text()
        turns = [line.split("the web pad ", 1)[1].split(":")[0]
                 for line in log.splitlines() if "the web pad paused accepting" in line or
                 "the web pad accepts connections again" in line]
        self.assertGreaterEqual(len(turns), 2, log)
        self.assertEqual(turns, ["paused accepting", "accepts connections again"] *
                         (len(turns) // 2), log)


if __name__ == "__main__":
    DESKTOP = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
