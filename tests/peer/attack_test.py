#!/usr/bin/env python3
"""Attacks on the link, each in network namespaces this test creates and removes: the real
QuendelDesktop, a peer (quendel-peer, or v2peer.py, a peer written from the protocol's description)
and an attacker each in a namespace of its own, joined by a bridge. The attacker is written from
the documented protocol too: it captures a whole session, relays it through TLS ended with its own
certificate, forges the desktop's Announce from its own address, floods a pinned peer's searches
with answers of its own, and borrows a paired peer's identifier from a certificate of its own.

    attack_test.py QUENDELDESKTOP QUENDEL-PEER

Needs root (network namespaces) and tcpdump; skips with the reason otherwise.
"""

import concurrent.futures
import ctypes
import itertools
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import v1peer  # noqa: E402
import v2peer  # noqa: E402
from v1peer import CONNECT_PROFILE, HELLO, PAIR, REPLY, UNPAIR, action, colour  # noqa: E402
from v1peer_test import (RECORD_ACTION, RECORD_UNPAIR_CLEAR, DesktopProcess,  # noqa: E402
                         environment, wait_until)

DESKTOP = None
QUENDEL_PEER = None

DISCOVERY_PORT = 47110
LINK_PORT = 47111
DESKTOP_NAME = "LAB-DESK"
PASSWORD = "correct horse battery staple"

# Actions with bytes that nothing else on the wire could hold by chance.
ACTIONS = [
    action(3, colour(0xFF1234AB)),
    action(6, 0x2B5),
    action(1, 0, [(0.1234, 0.8765), (0.4321, 0.5678), (0.9137, 0.2468)]),
    action(0, colour(0xFF5A3C1E)),
]


def script(streams):
    """An action script that sends `streams` as they are."""
    return "".join("raw %s\n" % stream.hex() for stream in streams).encode()


# --- namespaces -------------------------------------------------------------------------------

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)
lab_numbers = itertools.count()


def ip(*arguments):
    result = subprocess.run(["ip"] + list(arguments), capture_output=True, text=True)
    if result.returncode != 0:
        raise OSError("ip %s: %s" % (" ".join(arguments), result.stderr.strip()))


def enter_namespace(name):
    """Moves the calling thread (only it) into the network namespace `name`: the sockets it
    makes from then on live there, whichever thread uses them later."""
    descriptor = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(descriptor, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into " + name)
    finally:
        os.close(descriptor)


class Lab:
    """A namespace per node, each with eth0 at 10.77.0.N/24 on a bridge in a switch namespace."""

    BROADCAST = "10.77.0.255"

    def __init__(self, nodes):
        self.tag = "qatk%d-%d" % (os.getpid(), next(lab_numbers))
        self.switch = self.tag + "-sw"
        self.namespaces = []
        self.address = {}
        self.executors = {}
        try:
            self._add(self.switch)
            ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
            ip("-n", self.switch, "link", "set", "br0", "up")
            for number, node in enumerate(nodes, 1):
                namespace = self.namespace(node)
                self._add(namespace)
                ip("link", "add", "eth0", "netns", namespace, "type", "veth", "peer", "name",
                   "port-" + node, "netns", self.switch)
                ip("-n", self.switch, "link", "set", "port-" + node, "master", "br0", "up")
                self.address[node] = "10.77.0.%d" % number
                ip("-n", namespace, "addr", "add", self.address[node] + "/24", "brd", "+",
                   "dev", "eth0")
                ip("-n", namespace, "link", "set", "lo", "up")
                ip("-n", namespace, "link", "set", "eth0", "up")
                ip("-n", namespace, "route", "add", "255.255.255.255/32", "dev", "eth0")
                self.executors[node] = concurrent.futures.ThreadPoolExecutor(
                    1, initializer=enter_namespace, initargs=(namespace,))
        except BaseException:
            self.close()
            raise

    def _add(self, namespace):
        ip("netns", "add", namespace)
        self.namespaces.append(namespace)

    def namespace(self, node):
        return "%s-%s" % (self.tag, node)

    def run(self, node, function, *arguments):
        """Runs `function` on a thread inside the node's namespace and returns what it returns."""
        return self.executors[node].submit(function, *arguments).result()

    def thread(self, node, function):
        """Starts `function` on a thread of its own inside the node's namespace."""
        def inside():
            enter_namespace(self.namespace(node))
            function()
        started = threading.Thread(target=inside, daemon=True)
        started.start()
        return started

    def command(self, node):
        return ["ip", "netns", "exec", self.namespace(node)]

    def close(self):
        for executor in self.executors.values():
            executor.shutdown()
        for namespace in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)


# --- the wire, as anyone on the network sees it -----------------------------------------------

def announces(manager_id, seconds=0.5):
    """Every Announce answering a probe to the lab's broadcast address, as (source address,
    manager id, port, text, profiles)."""
    prober = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    prober.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    prober.bind(("0.0.0.0", 0))
    try:
        prober.sendto(probe_datagram(manager_id), (Lab.BROADCAST, DISCOVERY_PORT))
        heard = []
        while True:
            ready, _, _ = select.select([prober], [], [], seconds)
            if not ready:
                return heard
            datagram, source = prober.recvfrom(2048)
            announce = v1peer.parse_announce(datagram)
            if announce is not None:
                heard.append((source[0],) + announce)
    finally:
        prober.close()


def probe_datagram(manager_id):
    return v1peer.MAGIC_DATAGRAM + bytes([1, v1peer.DATAGRAM_PROBE]) + manager_id


def announce_datagram(manager_id, port, text, profiles):
    return (v1peer.MAGIC_DATAGRAM + bytes([1, v1peer.DATAGRAM_ANNOUNCE]) + manager_id
            + struct.pack(">H", port) + v1peer.text(text) + v1peer.encode_profiles(profiles))


def display_name_datagram(manager_id, name):
    return v1peer.MAGIC_DATAGRAM + bytes([1, 3]) + manager_id + v1peer.text(name, 255)


def read_frame(sock):
    """(type, sequence, payload) of the next frame, or None when the connection ends."""
    def exactly(size):
        data = b""
        while len(data) < size:
            try:
                chunk = sock.recv(size - len(data))
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return data
    header = exactly(v1peer.HEADER.size)
    if header is None:
        return None
    size, frame_type, sequence = v1peer.HEADER.unpack(header)
    payload = exactly(size)
    return None if payload is None else (frame_type, sequence, payload)


def frame(frame_type, sequence, payload):
    return v1peer.HEADER.pack(len(payload), frame_type, sequence) + payload


def hello_of(connection, identity):
    """The payload of the Hello of the manager at the other end of `connection`, as anyone with a
    certificate of its own gets it: by saying Hello under the identifier it gives."""
    mine = v2peer.Hello(identity.id, 0, os.urandom(16), identity.salt, "relay")
    return connection.call(HELLO, mine.encode())


def desktop_hello(identity, address):
    connection = v2peer.connect_tls(identity, address)
    try:
        return hello_of(connection, identity)
    finally:
        connection.close()


class Relay:
    """Ends TLS with its own certificate and opens TLS to the desktop with the same certificate,
    recording every frame the peer sends. The peer's Hello it forwards to the desktop (FORWARD),
    or answers itself with the desktop's own Hello (DESKTOPS_HELLO) or with its own, true to its
    certificate (OWN_HELLO); every later frame it forwards both ways."""

    FORWARD, DESKTOPS_HELLO, OWN_HELLO = "forward", "desktop's Hello", "own Hello"

    def __init__(self, lab, node, identity, desktop, answer):
        self.identity = identity
        self.desktop = desktop
        self.answer = answer
        self.frames = []  # from the peer, inside its TLS
        self.connections = 0
        self.lock = threading.Lock()
        self.closed = threading.Event()
        self.listener = lab.run(node, self._listen)
        self.port = self.listener.getsockname()[1]
        self.lab = lab
        self.node = node
        self.server = lab.thread(node, self._serve)

    @staticmethod
    def _listen():
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("0.0.0.0", 0))
        listener.listen(16)
        return listener

    def _serve(self):
        while not self.closed.is_set():
            if not select.select([self.listener], [], [], 0.2)[0]:
                continue
            try:
                plain, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            self.lab.thread(self.node, lambda plain=plain: self._relay(plain))

    def peer_frame_types(self):
        with self.lock:
            return sorted({frame_type for frame_type, _, _ in self.frames})

    def _record(self, received):
        with self.lock:
            self.frames.append(received)

    def _relay(self, plain):
        plain.settimeout(10)
        try:
            peer = self.identity.server_context().wrap_socket(plain, server_side=True)
        except (OSError, ssl.SSLError):
            plain.close()
            return
        desktop = None
        try:
            first = read_frame(peer)
            if first is None:
                return
            self._record(first)
            upstream = v2peer.connect_tls(self.identity, self.desktop)
            desktop = upstream.sock
            if self.answer == Relay.FORWARD:
                desktop.sendall(frame(*first))
            else:
                desktops = hello_of(upstream, self.identity)
                own = v2peer.Hello(self.identity.id, self.port, os.urandom(16), self.identity.salt,
                                   v2peer.Hello.decode(desktops).name).encode()
                peer.sendall(frame(HELLO | REPLY, first[1],
                                   desktops if self.answer == Relay.DESKTOPS_HELLO else own))
            backward = threading.Thread(target=self._pump, args=(desktop, peer), daemon=True)
            backward.start()
            while True:
                received = read_frame(peer)
                if received is None:
                    break
                self._record(received)
                desktop.sendall(frame(*received))
        except (OSError, v1peer.LinkError):
            pass
        finally:
            for sock in (peer, desktop):
                if sock is not None:
                    sock.close()

    @staticmethod
    def _pump(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass

    def close(self):
        self.closed.set()
        self.server.join()
        self.listener.close()


class ForgedAnnouncer:
    """Answers every probe with the Announce and DisplayName of `manager_id`, giving its own
    address and `port`, as the real desktop answers them, then with `flood` Announces of new
    identifiers."""

    def __init__(self, lab, node, manager_id, port, text, profiles, name, flood=0):
        self.datagrams = [announce_datagram(manager_id, port, text, profiles),
                          display_name_datagram(manager_id, name)]
        self.datagrams += [announce_datagram(os.urandom(16), 1 + n % 65535, "Junk", profiles)
                           for n in range(flood)]
        self.answered = []  # the addresses whose probes were answered
        self.closed = threading.Event()
        self.socket = lab.run(node, self._bind)
        self.server = lab.thread(node, self._serve)

    @staticmethod
    def _bind():
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        listener.bind(("0.0.0.0", DISCOVERY_PORT))
        return listener

    def _serve(self):
        while not self.closed.is_set():
            if not select.select([self.socket], [], [], 0.2)[0]:
                continue
            datagram, source = self.socket.recvfrom(2048)
            if len(datagram) != 22 or datagram[:6] != probe_datagram(b"")[:6]:
                continue
            for forged in self.datagrams:
                self.socket.sendto(forged, source)
            self.answered.append(source[0])

    def close(self):
        self.closed.set()
        self.server.join()
        self.socket.close()


class Listener:
    """Counts the TCP connections made to `port` on the node."""

    def __init__(self, lab, node, port):
        self.connections = 0
        self.closed = threading.Event()
        self.socket = lab.run(node, lambda: socket.create_server(("0.0.0.0", port)))
        self.server = lab.thread(node, self._serve)

    def _serve(self):
        while not self.closed.is_set():
            if not select.select([self.socket], [], [], 0.2)[0]:
                continue
            connection, _source = self.socket.accept()
            self.connections += 1
            connection.close()

    def close(self):
        self.closed.set()
        self.server.join()
        self.socket.close()


# --- a capture --------------------------------------------------------------------------------

class Capture:
    """tcpdump on the node's port of the bridge: every frame to and from the node (the bridge
    itself shows only what it floods)."""

    def __init__(self, lab, node, path):
        self.path = path
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", lab.switch, "tcpdump", "-i", "port-" + node, "-n", "-s", "0",
             # Each packet written as it comes, so that stopping loses none of the session's.
             "--immediate-mode", "-U",
             # Writes into the test's own folder, which only root may enter.
             "-Z", "root", "-w", path], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        said = self.process.stderr.readline().decode(errors="replace")
        if "listening on" not in said:
            self.process.kill()
            self.process.wait()
            raise OSError("tcpdump did not start: " + said)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            self.process.wait(30)
            self.process.stderr.close()

    def read(self):
        """The TCP streams, each direction of a connection as one reassembled byte string, keyed
        (source, source port, destination, destination port), and the UDP payloads."""
        with open(self.path, "rb") as file:
            data = file.read()
        magic, = struct.unpack_from("<I", data, 0)
        order = "<" if magic == 0xA1B2C3D4 else ">"
        linktype, = struct.unpack_from(order + "I", data, 20)
        assert linktype == 1, "Ethernet frames expected, link type %d" % linktype
        segments, datagrams = {}, []
        at = 24
        while at + 16 <= len(data):
            captured, = struct.unpack_from(order + "I", data, at + 8)
            packet = data[at + 16:at + 16 + captured]
            at += 16 + captured
            if len(packet) < 34 or packet[12:14] != b"\x08\x00":
                continue
            header = (packet[14] & 0x0F) * 4
            total, = struct.unpack_from(">H", packet, 16)
            ip_packet = packet[14:14 + total]
            source, destination = socket.inet_ntoa(ip_packet[12:16]), socket.inet_ntoa(
                ip_packet[16:20])
            body = ip_packet[header:]
            if ip_packet[9] == 17:
                datagrams.append(body[8:])
            elif ip_packet[9] == 6:
                source_port, destination_port, sequence = struct.unpack_from(">HHI", body, 0)
                payload = body[(body[12] >> 4) * 4:]
                if payload:
                    key = (source, source_port, destination, destination_port)
                    segments.setdefault(key, {})[sequence] = payload
        streams = {}
        for key, pieces in segments.items():
            ordered = sorted(pieces.items())
            start = ordered[0][0]
            stream = bytearray()
            for sequence, payload in ordered:
                offset = (sequence - start) % (1 << 32)
                if offset > len(stream):
                    stream.extend(bytes(offset - len(stream)))  # a segment the capture missed
                if offset + len(payload) > len(stream):
                    stream[offset:] = payload
            streams[key] = bytes(stream)
        return streams, datagrams


# --- the product ------------------------------------------------------------------------------

class LabDesktop(DesktopProcess):
    """QuendelDesktop, offscreen, in the node's namespace, recording what it applies."""

    def __init__(self, lab, node, folder, password="", discovery=True):
        self.lab = lab
        self.address = lab.address[node]
        arguments = [DESKTOP, "--no-web"]
        if not discovery:
            arguments += ["--discovery-port", "0"]
        super().__init__(
            lab.command(node) + arguments, folder,
            environment(folder, QT_QPA_PLATFORM="offscreen", COMPUTERNAME=DESKTOP_NAME,
                        QUENDEL_BROADCAST=Lab.BROADCAST, QUENDEL_PASSWORD=password))

    def wait_listening(self, node):
        """Waits, from `node`, until the desktop takes TCP connections."""
        def takes():
            try:
                socket.create_connection((self.address, LINK_PORT), timeout=1).close()
                return True
            except OSError:
                return False
        if not wait_until(lambda: self.lab.run(node, takes)):
            raise AssertionError("the desktop never listened:\n" + self.log_text())

    def find(self, node):
        """The desktop's Announce as `node` hears it: (address, id, port, text, profiles)."""
        def heard():
            return [a for a in announces(os.urandom(16)) if a[0] == self.address]
        found = wait_until(lambda: self.lab.run(node, heard))
        if not found:
            raise AssertionError("the desktop never answered a probe:\n" + self.log_text())
        return found[0]

    def applied(self):
        """The streams of the actions applied, in order."""
        return [stream for kind, _sender, stream in self.records() if kind == RECORD_ACTION]

    def unpair_clears(self):
        return sum(1 for kind, _sender, _stream in self.records() if kind == RECORD_UNPAIR_CLEAR)


class QuendelPeer:
    """quendel-peer in the node's namespace, its state kept in `folder` from run to run."""

    def __init__(self, lab, node, folder):
        self.command = lab.command(node) + [QUENDEL_PEER]
        self.environment = environment(folder, QUENDEL_BROADCAST=Lab.BROADCAST)

    def send(self, streams, to=None, password=""):
        return finished(self.start(streams, to, password))

    def start(self, streams, to=None, password=""):
        """Starts a send; finished() waits for its end."""
        arguments = ["send", "--password", password, "-"]
        if to is not None:
            arguments[1:1] = ["--to", to]
        with tempfile.TemporaryFile() as source:
            source.write(script(streams))
            source.seek(0)
            return subprocess.Popen(self.command + arguments, stdin=source,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=self.environment)


def finished(process):
    """What a started process said and how it ended."""
    stdout, stderr = process.communicate(timeout=120)
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


# --- the tests --------------------------------------------------------------------------------

def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("network namespaces need root")
    for tool in ("ip", "tcpdump", "openssl"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed" % tool)


class LabTest(unittest.TestCase):
    """A lab of desktop, peer and attacker, a folder for everything the test keeps, and the
    desktop's log shown when a test fails."""

    NODES = ("desk", "peer", "attacker")

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.lab = Lab(self.NODES)
        self.addCleanup(self.lab.close)
        self.desktop = None

    def start_desktop(self, password="", discovery=True):
        self.desktop = LabDesktop(self.lab, "desk", self.subfolder("desk"), password, discovery)
        self.addCleanup(self.stop_desktop)
        self.desktop.wait_listening("peer")
        return self.desktop

    def stop_desktop(self):
        running = self.desktop.stop()
        if not getattr(self._outcome, "success", False) or not running:
            print(self.desktop.log_text(), file=sys.stderr)
        self.assertTrue(running, "the desktop ran to the end")

    def subfolder(self, name):
        path = os.path.join(self.folder.name, name)
        os.makedirs(path, exist_ok=True)
        return path

    def identity(self, name):
        return v2peer.Identity(self.subfolder(name + "-identity"), name)

    def v2_peer(self, password=""):
        """v2peer.py in the peer's namespace, paired with the desktop and connected."""
        peer = self.lab.run("peer", lambda: v2peer.Peer(password, self.identity("v2peer"),
                                                        bind="0.0.0.0"))
        self.addCleanup(peer.close)
        profiles = self.lab.run("peer", peer.pair, self.desktop.address, LINK_PORT)
        viewer = [p for p in profiles if p.group == "Quendel"]
        self.assertEqual(len(viewer), 1, profiles)
        self.lab.run("peer", peer.connect, viewer[0])
        self.assertEqual(peer.desktop_name, DESKTOP_NAME)
        return peer

    def quendel_peer_paired(self, streams, password=""):
        """quendel-peer in the peer's namespace, paired with the real desktop by its address
        (so pinning it), having sent `streams`."""
        peer = QuendelPeer(self.lab, "peer", self.subfolder("quendel-peer"))
        sent = peer.send(streams, to="%s:%d" % (self.desktop.address, LINK_PORT),
                         password=password)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertTrue(wait_until(lambda: self.desktop.applied() == streams),
                        self.desktop.applied())
        # Both ends show the same verification code: nobody was in between.
        code = re.search(rb"[Vv]erification code (\d{6})", sent.stdout)
        self.assertIsNotNone(code, sent.stdout)
        self.assertIn("verification code " + code.group(1).decode(), self.desktop.log_text())
        return peer


class Capture_(LabTest):
    def test_a_session_with_a_password_shows_no_drawing_proof_or_key(self):
        capture = Capture(self.lab, "peer", os.path.join(self.folder.name, "session.pcap"))
        self.addCleanup(capture.stop)
        self.start_desktop(PASSWORD)
        peer = self.v2_peer(PASSWORD)
        for stream in ACTIONS[:2]:
            self.lab.run("peer", peer.send_action, stream)
        self.lab.run("peer", peer.unpair)
        sent = QuendelPeer(self.lab, "peer", self.subfolder("quendel-peer")).send(
            ACTIONS[2:], password=PASSWORD)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertTrue(wait_until(lambda: self.desktop.applied() == ACTIONS),
                        self.desktop.applied())
        capture.stop()
        streams, datagrams = capture.read()

        # The capture holds the session: both peers' connections to the desktop, and the
        # desktop's back to each, every one TLS from its first byte.
        to_desktop = [key for key in streams
                      if key[2] == self.desktop.address and key[3] == LINK_PORT]
        from_desktop = [key for key in streams if key[0] == self.desktop.address
                        and key[1] != LINK_PORT]
        self.assertGreaterEqual(len(to_desktop), 4, sorted(streams))  # two per peer
        self.assertGreaterEqual(len(from_desktop), 2, sorted(streams))  # one back to each
        for key, stream in streams.items():
            self.assertEqual(stream[:1], b"\x16", "%s does not open with a TLS handshake" % (key,))
        self.assertTrue(any(datagram.startswith(probe_datagram(b"")) for datagram in datagrams),
                        "the capture missed quendel-peer's probe")

        secrets_ = {"the password": PASSWORD.encode(),
                    "the version 1 key of the password": v1peer.password_key(PASSWORD)}
        for number, value in enumerate(peer.secrets_seen):
            secrets_["key or proof %d of the v2 peer" % number] = value
        for number, stream in enumerate(ACTIONS):
            secrets_["action %d" % number] = stream
        self.assertGreaterEqual(len(peer.secrets_seen), 8)  # 2 keys, 3 connections' 2 proofs
        with open(capture.path, "rb") as file:
            everything = [file.read()] + list(streams.values()) + datagrams
        # What travels in the clear is found: the desktop's identifier, in its Announce.
        self.assertTrue(any(peer.desktop_id in data for data in everything))
        for what, value in secrets_.items():
            self.assertFalse(any(value in data for data in everything), "%s was captured" % what)


class Relay_(LabTest):
    """A relay that ends TLS with its own certificate, between a peer that paired with the real
    desktop and that desktop."""

    def relay_session(self, answer, through_discovery):
        self.start_desktop(discovery=not through_discovery)
        peer = self.quendel_peer_paired(ACTIONS[:1])
        desk = (self.desktop.address, LINK_PORT)
        relay = Relay(self.lab, "attacker", self.identity("relay"), desk, answer)
        self.addCleanup(relay.close)
        if through_discovery:
            # Only the relay answers, under the desktop's identifier, with its own address.
            hello = v2peer.Hello.decode(self.lab.run("attacker", desktop_hello,
                                                     self.identity("prober"), desk))
            # A profile like the desktop's: peers look for its group.
            profiles = [v1peer.Profile(os.urandom(16), "TetheringAppProfile", "Quendel")]
            announcer = ForgedAnnouncer(self.lab, "attacker", hello.manager_id, relay.port,
                                        hello.name, profiles, DESKTOP_NAME)
            self.addCleanup(announcer.close)
            sent = peer.send(ACTIONS[1:])
            self.assertIn(self.lab.address["peer"], announcer.answered)
        else:
            sent = peer.send(ACTIONS[1:], to="%s:%d" % (self.lab.address["attacker"], relay.port))
        self.assertNotEqual(sent.returncode, 0, sent.stdout)
        self.assertIn(self.lab.address["attacker"], sent.stderr.decode(), "nothing said")
        self.assertGreaterEqual(relay.connections, 1)
        # Nothing but a Hello came through: no request, and so no proof and no action. A peer
        # that expects the pinned desktop leaves at the relay's certificate, before its Hello.
        self.assertLessEqual(set(relay.peer_frame_types()), set() if through_discovery else {HELLO})
        self.assertEqual(self.desktop.applied(), ACTIONS[:1])
        return sent.stderr.decode().lower(), relay

    # The relay given as the desktop's address: its certificate does not give the identifier
    # of the Hello the peer sees, or the desktop sees.
    def test_relay_at_an_address_answering_with_the_desktops_hello(self):
        said, _relay = self.relay_session(Relay.DESKTOPS_HELLO, through_discovery=False)
        self.assertIn("certificate", said)

    def test_relay_at_an_address_forwarding_the_peers_hello(self):
        said, relay = self.relay_session(Relay.FORWARD, through_discovery=False)
        self.assertIn("certificate", said)
        self.assertEqual(relay.peer_frame_types(), [HELLO])
        # The desktop refused the peer's identifier from the relay's certificate, and said so.
        self.assertTrue(
            wait_until(lambda: "is not the one its certificate gives" in self.desktop.log_text()),
            self.desktop.log_text())

    # The relay announced under the desktop's identifier: whatever its Hello says, it is not the
    # pinned desktop.
    def test_relay_announced_answering_with_the_desktops_hello(self):
        self.relay_session(Relay.DESKTOPS_HELLO, through_discovery=True)

    def test_relay_announced_answering_with_its_own_hello(self):
        self.relay_session(Relay.OWN_HELLO, through_discovery=True)


class ForgedAnnounce(LabTest):
    """The attacker answers every probe as the desktop does, under its identifier, from its own
    address, and serves its port with a relay."""

    def test_a_paired_peer_draws_on_the_real_desktop_only(self):
        self.forged_session(Relay.DESKTOPS_HELLO)

    def test_a_paired_peer_leaves_a_relay_with_its_own_identifier(self):
        self.forged_session(Relay.OWN_HELLO)

    def forged_session(self, answer):
        """The paired peer draws on the real desktop only; the attacker gets no proof and no
        action."""
        self.start_desktop(PASSWORD)
        _address, desktop_id, _port, text, profiles = self.desktop.find("attacker")
        desk = (self.desktop.address, LINK_PORT)
        peer = self.quendel_peer_paired(ACTIONS[:1], PASSWORD)

        relay = Relay(self.lab, "attacker", self.identity("attacker"), desk, answer)
        self.addCleanup(relay.close)
        announcer = ForgedAnnouncer(self.lab, "attacker", desktop_id, relay.port, text, profiles,
                                    DESKTOP_NAME)
        self.addCleanup(announcer.close)

        # The desktop is held while the attacker answers the peer's probe, so that the forged
        # answer comes first and is the first the peer tries.
        self.desktop.process.send_signal(signal.SIGSTOP)
        try:
            sending = peer.start(ACTIONS[1:], password=PASSWORD)
            answered = wait_until(lambda: self.lab.address["peer"] in announcer.answered)
        finally:
            self.desktop.process.send_signal(signal.SIGCONT)
        sent = finished(sending)
        self.assertTrue(answered)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertIn(b"Connected to " + DESKTOP_NAME.encode(), sent.stdout)
        self.assertGreaterEqual(relay.connections, 1, "the peer never tried the forged answer")
        # The desktop stores the pen of this run's sender in front of its actions (a new sender
        # after another's actions), then the actions as sent.
        sent_now = ACTIONS[1:]
        self.assertTrue(wait_until(lambda: self.desktop.applied()[-len(sent_now):] == sent_now),
                        self.desktop.applied())
        self.assertEqual(self.desktop.applied()[0], ACTIONS[0])
        # The peer left at the attacker's certificate: not even its Hello came through.
        self.assertEqual(relay.peer_frame_types(), [])


class PinnedPeerFlooded(LabTest):
    def test_a_pinned_peer_never_moves_to_a_flooding_attacker(self):
        """The desktop's answers are lost (its discovery is off); the attacker answers every probe
        as a desktop of its own, followed by 2,000 answers under new identifiers. The peer that
        pinned the desktop sends the attacker nothing and says who answered."""
        self.start_desktop(PASSWORD, discovery=False)
        peer = self.quendel_peer_paired(ACTIONS[:1], PASSWORD)
        listener = Listener(self.lab, "attacker", LINK_PORT)
        self.addCleanup(listener.close)
        profiles = [v1peer.Profile(os.urandom(16), "TetheringAppProfile", "Quendel")]
        announcer = ForgedAnnouncer(self.lab, "attacker", os.urandom(16), LINK_PORT,
                                    "TetheringManager", profiles, "ATTACKER", flood=2000)
        self.addCleanup(announcer.close)

        sent = peer.send(ACTIONS[1:], password=PASSWORD)
        self.assertIn(self.lab.address["peer"], announcer.answered)
        self.assertNotEqual(sent.returncode, 0, sent.stdout)
        said = sent.stderr.decode()
        self.assertIn("no pinned desktop answered", said)
        self.assertIn("ATTACKER (%s:%d)" % (self.lab.address["attacker"], LINK_PORT), said)
        self.assertNotIn(b"New desktop", sent.stdout)
        self.assertEqual(listener.connections, 0, "the peer connected to the attacker")
        self.assertEqual(self.desktop.applied(), ACTIONS[:1])


class BorrowedIdentifier(LabTest):
    """The attacker connects to the desktop with a certificate of its own, claiming the
    identifier of a peer that is paired and connected."""

    def borrow(self, peer, request):
        attacker = self.identity("attacker")
        desk = (self.desktop.address, LINK_PORT)

        def attempt():
            connection = v2peer.connect_tls(attacker, desk)
            try:
                mine = v2peer.Hello(peer.id, 0, os.urandom(16), attacker.salt, peer.name)
                try:
                    theirs = v2peer.Hello.decode(connection.call(HELLO, mine.encode()))
                except v1peer.Refused as refused:
                    return "Hello", refused.code
                if request is None:
                    return "Hello accepted", None
                # There is no password: the proof is one anyone can make, over this connection.
                key = v2peer.password_key("", theirs.salt)
                own = v2peer.proof(key, b"C", (mine.nonce, theirs.nonce),
                                   (peer.id, theirs.manager_id),
                                   (connection.own_fingerprint, connection.peer_fingerprint))
                body = {PAIR: v1peer.encode_profiles([peer.profile]),
                        CONNECT_PROFILE: peer.profile.id + peer.desktop_profiles[0].id,
                        UNPAIR: b""}[request]
                try:
                    connection.call(request, (own if request != UNPAIR else b"") + body)
                except v1peer.Refused as refused:
                    return "request", refused.code
                return "request accepted", None
            finally:
                connection.close()
        return self.lab.run("attacker", attempt)

    def test_refused_and_the_real_peer_keeps_its_pairing_and_drawing(self):
        self.start_desktop()
        peer = self.v2_peer()
        self.lab.run("peer", peer.send_action, ACTIONS[0])
        for request in (None, PAIR, CONNECT_PROFILE, UNPAIR):
            with self.subTest(request=request):
                self.assertEqual(self.borrow(peer, request), ("Hello", 1))
        # A later round trip: the real peer still draws over the connections it had.
        self.lab.run("peer", peer.send_action, ACTIONS[1])
        self.assertTrue(self.lab.run("peer", peer.is_connected))
        self.assertTrue(wait_until(lambda: self.desktop.applied() == ACTIONS[:2]),
                        self.desktop.applied())
        self.assertEqual(self.desktop.unpair_clears(), 0)
        self.assertIn("is not the one its certificate gives", self.desktop.log_text())


if __name__ == "__main__":
    DESKTOP, QUENDEL_PEER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
