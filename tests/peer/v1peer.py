#!/usr/bin/env python3
"""A Quendel peer written from the description of link protocol version 1 alone, with nothing but
Python's standard library: it finds a desktop by a discovery probe, pairs (with or without a
password), connects its profile, takes the desktop's "DesktopName" and sends "SceneUpdate"
actions, reading every acknowledgement and refusal.

As a program it sends action streams given in hex, one per argument:
    v1peer.py --host 127.0.0.1 --port 47111 [--password PW] 040000000000000000000000
"""

import argparse
import hashlib
import hmac
import secrets
import select
import socket
import struct
import sys
import time

MAGIC_DATAGRAM = b"QLND"
MAGIC_HELLO = b"QLNK"
VERSION = 1

DATAGRAM_PROBE = 0x01
DATAGRAM_ANNOUNCE = 0x02

HELLO = 0x01
PAIR = 0x02
CONNECT_PROFILE = 0x03
CONNECT_BACK = 0x04
RESOURCE = 0x05
UNPAIR = 0x06
SHUTDOWN = 0x07
REPLY = 0x80
REFUSAL = 0xFF

KIND_STRING = 0x00
KIND_STREAM = 0x01

REFUSAL_NAMES = {1: "malformed", 3: "bad password", 4: "not paired", 5: "unknown profile",
                 6: "back-connection failed", 7: "unexpected frame"}

PROOF_SALT = b"quendel-link-v1"
PROOF_LABEL = b"quendel-link-proof"
PROOF_ITERATIONS = 20000

HEADER = struct.Struct(">IBI")  # payload length, type, sequence number
SMALL_FRAME = 4096
TIMEOUT = 5.0  # connecting and each handshake reply


class LinkError(Exception):
    """The link failed: a broken or closed connection, a bad proof, a time-out."""


class Refused(LinkError):
    """The other side answered a request with a Refusal."""

    def __init__(self, code, text):
        super().__init__("refused, code %d (%s): %s" % (code, REFUSAL_NAMES.get(code, "?"), text))
        self.code = code
        self.text = text


# --- bytes ------------------------------------------------------------------------------------

def text(value, cap=48):
    data = value.encode("utf-8")
    if len(data) > cap:
        raise ValueError("text over %d bytes: %r" % (cap, value))
    return bytes([len(data)]) + data


class Reader:
    """Takes the fields of one payload in order; a payload must be read exactly."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, size):
        if self.at + size > len(self.data):
            raise LinkError("payload too short")
        field = self.data[self.at:self.at + size]
        self.at += size
        return field

    def byte(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def text(self, cap=48):
        size = self.byte()
        if size > cap:
            raise LinkError("text over its cap")
        return self.take(size).decode("utf-8")

    def rest(self):
        return self.take(len(self.data) - self.at)

    def end(self):
        if self.at != len(self.data):
            raise LinkError("trailing bytes in a payload")


class Profile:
    def __init__(self, ident, text_, group):
        self.id = ident
        self.text = text_
        self.group = group

    def encode(self):
        return self.id + text(self.text) + text(self.group)

    def __repr__(self):
        return "Profile(%s, %r, %r)" % (self.id.hex(), self.text, self.group)


def encode_profiles(profiles):
    return bytes([len(profiles)]) + b"".join(p.encode() for p in profiles)


def decode_profiles(reader):
    return [Profile(reader.take(16), reader.text(), reader.text()) for _ in range(reader.byte())]


def password_key(password):
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), PROOF_SALT, PROOF_ITERATIONS, 32)


def proof(key, role, connector_nonce, acceptor_nonce, connector_id, acceptor_id):
    message = PROOF_LABEL + role + connector_nonce + acceptor_nonce + connector_id + acceptor_id
    return hmac.new(key, message, hashlib.sha256).digest()


# --- discovery --------------------------------------------------------------------------------

def discover(manager_id, discovery_port, targets=("127.255.255.255",), seconds=1.5, group=None):
    """Probes `targets` and returns the announcing managers as (address, port, text, profiles),
    each once, from its first Announce; with `group`, only those publishing a profile of it."""
    prober = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    prober.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    prober.bind(("0.0.0.0", 0))
    probe = MAGIC_DATAGRAM + bytes([VERSION, DATAGRAM_PROBE]) + manager_id
    start = time.monotonic()
    probe_times = [0, seconds / 4, seconds / 2]
    found = {}
    try:
        while True:
            now = time.monotonic() - start
            while probe_times and probe_times[0] <= now:
                probe_times.pop(0)
                for target in targets:
                    prober.sendto(probe, (target, discovery_port))
            if now >= seconds:
                break
            wait = min([seconds] + probe_times) - now
            ready, _, _ = select.select([prober], [], [], max(wait, 0))
            if not ready:
                continue
            datagram, source = prober.recvfrom(2048)
            announce = parse_announce(datagram)
            if announce is None or announce[0] == manager_id or announce[0] in found:
                continue
            ident, port, name, profiles = announce
            if group is not None and not any(p.group == group for p in profiles):
                continue
            found[ident] = (source[0], port, name, profiles)
    finally:
        prober.close()
    return list(found.values())


def parse_announce(datagram):
    if len(datagram) > 512:
        return None
    try:
        reader = Reader(datagram)
        if reader.take(4) != MAGIC_DATAGRAM or reader.byte() != VERSION:
            return None
        if reader.byte() != DATAGRAM_ANNOUNCE:
            return None
        ident = reader.take(16)
        port = reader.u16()
        name = reader.text()
        count = reader.byte()
        if count > 3:
            return None
        profiles = [Profile(reader.take(16), reader.text(), reader.text()) for _ in range(count)]
        reader.end()
        return ident, port, name, profiles
    except (LinkError, UnicodeDecodeError):
        return None


# --- connections ------------------------------------------------------------------------------

class Connection:
    """One TCP connection: frames out, frames in, and our own request numbers."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(TIMEOUT)
        self.next_sequence = 1
        self.accepted = False  # past its first request, on a connection we accepted

    def send(self, frame_type, sequence, payload=b""):
        self.sock.sendall(HEADER.pack(len(payload), frame_type, sequence) + payload)

    def request(self, frame_type, payload=b""):
        sequence = self.next_sequence
        self.next_sequence += 1
        self.send(frame_type, sequence, payload)
        return sequence

    def _read(self, size):
        data = b""
        while len(data) < size:
            try:
                chunk = self.sock.recv(size - len(data))
            except socket.timeout:
                raise LinkError("no frame within %g s" % self.sock.gettimeout())
            except OSError as error:
                raise LinkError("connection failed: %s" % error)
            if not chunk:
                raise LinkError("connection closed" + (" in the middle of a frame" if data else ""))
            data += chunk
        return data

    def read(self, timeout=TIMEOUT):
        """Returns (type, sequence, payload); a Refusal raises Refused."""
        self.sock.settimeout(timeout)
        size, frame_type, sequence = HEADER.unpack(self._read(HEADER.size))
        if size > (16 * 1024 * 1024 if self.accepted else SMALL_FRAME):
            raise LinkError("frame of %d bytes over the limit" % size)
        payload = self._read(size)
        if frame_type == REFUSAL:
            reader = Reader(payload)
            code = reader.byte()
            reason = reader.text(255)
            reader.end()
            raise Refused(code, reason)
        return frame_type, sequence, payload

    def call(self, frame_type, payload=b"", timeout=TIMEOUT):
        """Sends a request and returns its reply's payload."""
        sequence = self.request(frame_type, payload)
        reply_type, reply_sequence, reply = self.read(timeout)
        if reply_type != frame_type | REPLY or reply_sequence != sequence:
            raise LinkError("expected reply %02x to %d, got %02x to %d"
                            % (frame_type | REPLY, sequence, reply_type, reply_sequence))
        return reply

    def close(self):
        self.sock.close()


class Hello:
    def __init__(self, manager_id, port, nonce, name):
        self.manager_id = manager_id
        self.port = port
        self.nonce = nonce
        self.name = name

    def encode(self):
        return (MAGIC_HELLO + bytes([VERSION]) + self.manager_id + struct.pack(">H", self.port)
                + self.nonce + text(self.name))

    @staticmethod
    def decode(payload):
        reader = Reader(payload)
        if reader.take(4) != MAGIC_HELLO or reader.byte() != VERSION:
            raise LinkError("not a version 1 Hello")
        hello = Hello(reader.take(16), reader.u16(), reader.take(16), reader.text())
        reader.end()
        return hello


def resource_payload(kind, hint, value):
    return bytes([kind]) + text(hint, 255) + value


def decode_resource(payload):
    reader = Reader(payload)
    kind = reader.byte()
    if kind not in (KIND_STRING, KIND_STREAM):
        raise LinkError("resource of unknown kind %d" % kind)
    return kind, reader.text(255), reader.rest()


class Peer:
    """A manager with one profile, the active side: pairs with one desktop, connects its profile
    to the desktop's, and sends resources on the connection it opened."""

    def __init__(self, password="", name="V1Peer", profile_text="V1Pad", group="QuendelPeer"):
        self.id = secrets.token_bytes(16)
        self.name = name
        self.key = password_key(password)
        self.profile = Profile(secrets.token_bytes(16), profile_text, group)
        self.desktop_profiles = []
        self.desktop_name = None  # from "DesktopName"
        # The desktop connects back to us here; traffic stays on loopback in the tests.
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.pairing = None
        self.outgoing = None  # the profile connection we opened: our resources go here
        self.incoming = None  # the one the desktop opened back: its resources come here

    def _hello(self):
        return Hello(self.id, self.port, secrets.token_bytes(16), self.name)

    def _open(self, address, first_request, body):
        """Connects, runs the handshake with `first_request`, checks the desktop's proof;
        returns the connection, the desktop's Hello and the rest of the first reply."""
        connection = Connection(socket.create_connection(address, timeout=TIMEOUT))
        try:
            mine = self._hello()
            theirs = Hello.decode(connection.call(HELLO, mine.encode()))
            own_proof = proof(self.key, b"C", mine.nonce, theirs.nonce, self.id, theirs.manager_id)
            reply = connection.call(first_request, own_proof + body)
            expected = proof(self.key, b"A", mine.nonce, theirs.nonce, self.id, theirs.manager_id)
            if not hmac.compare_digest(reply[:32], expected):
                raise LinkError("the desktop's proof is wrong")
            return connection, theirs, reply[32:]
        except BaseException:
            connection.close()
            raise

    def pair(self, host, port):
        """Pairs; the desktop's profiles are then in desktop_profiles."""
        self.address = (host, port)
        connection, hello, rest = self._open(self.address, PAIR, encode_profiles([self.profile]))
        reader = Reader(rest)
        profiles = decode_profiles(reader)
        reader.end()
        self.pairing = connection
        self.desktop_id = hello.manager_id
        for profile in profiles:
            self.desktop_profiles = [p for p in self.desktop_profiles if p.id != profile.id]
            self.desktop_profiles.append(profile)
        return profiles

    def connect(self, desktop_profile):
        """Connects our profile to `desktop_profile`, serving the desktop's connection back, and
        takes the "DesktopName" it then sends."""
        self.outgoing = Connection(socket.create_connection(self.address, timeout=TIMEOUT))
        mine = self._hello()
        theirs = Hello.decode(self.outgoing.call(HELLO, mine.encode()))
        own_proof = proof(self.key, b"C", mine.nonce, theirs.nonce, self.id, theirs.manager_id)
        sequence = self.outgoing.request(
            CONNECT_PROFILE, own_proof + self.profile.id + desktop_profile.id)
        # The desktop connects back before it replies, unless it refuses at once.
        ready, _, _ = select.select([self.outgoing.sock, self.listener], [], [], TIMEOUT)
        if self.listener in ready:
            self._accept_connect_back(desktop_profile)
        reply_type, reply_sequence, reply = self.outgoing.read()
        if reply_type != CONNECT_PROFILE | REPLY or reply_sequence != sequence:
            raise LinkError("unexpected reply %02x to a ConnectProfile" % reply_type)
        if not hmac.compare_digest(
                reply, proof(self.key, b"A", mine.nonce, theirs.nonce, self.id, theirs.manager_id)):
            raise LinkError("the desktop's proof is wrong")
        if self.incoming is None:
            raise LinkError("the desktop did not connect back")
        # After its reply, the desktop says its name on the connection it opened.
        frame_type, sequence, payload = self.incoming.read()
        if frame_type != RESOURCE:
            raise LinkError("expected a Resource, got %02x" % frame_type)
        kind, hint, value = decode_resource(payload)
        self.incoming.send(RESOURCE | REPLY, sequence)
        if hint != "DesktopName" or kind != KIND_STRING:
            raise LinkError("expected the string \"DesktopName\", got %r" % hint)
        self.desktop_name = value.decode("utf-8")

    def _accept_connect_back(self, desktop_profile):
        sock, _ = self.listener.accept()
        connection = Connection(sock)
        frame_type, sequence, payload = connection.read()
        if frame_type != HELLO:
            connection.close()
            raise LinkError("the connection back did not start with a Hello")
        theirs = Hello.decode(payload)
        mine = self._hello()
        connection.send(HELLO | REPLY, sequence, mine.encode())
        frame_type, sequence, payload = connection.read()
        reader = Reader(payload)
        their_proof = reader.take(32)
        from_id, to_id = reader.take(16), reader.take(16)
        reader.end()
        expected = proof(self.key, b"C", theirs.nonce, mine.nonce, theirs.manager_id, self.id)
        if frame_type != CONNECT_BACK or not hmac.compare_digest(their_proof, expected):
            connection.close()
            raise LinkError("a bad ConnectBack")
        if theirs.manager_id != self.desktop_id or from_id != desktop_profile.id \
                or to_id != self.profile.id:
            connection.close()
            raise LinkError("a ConnectBack for profiles we did not connect")
        connection.send(CONNECT_BACK | REPLY, sequence,
                        proof(self.key, b"A", theirs.nonce, mine.nonce, theirs.manager_id, self.id))
        connection.accepted = True
        self.incoming = connection

    def send_action(self, action, timeout=5.0):
        """Sends one "SceneUpdate" and waits for its ResourceAck."""
        self.outgoing.call(RESOURCE, resource_payload(KIND_STREAM, "SceneUpdate", action), timeout)

    def unpair(self):
        self.pairing.call(UNPAIR, timeout=2.0)

    def close(self):
        for connection in (self.pairing, self.outgoing, self.incoming):
            if connection is not None:
                connection.close()
        self.listener.close()


# --- actions (little-endian, unlike the link) --------------------------------------------------

def action(kind, data=0, points=()):
    head = struct.pack("<IiI", kind, data, len(points))
    return head + b"".join(struct.pack("<ff", x, y) for x, y in points)


def colour(argb):
    """A data word from an AARRGGBB colour."""
    return struct.unpack("<i", struct.pack("<I", argb))[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=47111)
    parser.add_argument("--password", default="")
    parser.add_argument("actions", nargs="*", help="action streams in hex")
    arguments = parser.parse_args()
    peer = Peer(arguments.password)
    try:
        peer.pair(arguments.host, arguments.port)
        peer.connect(next(p for p in peer.desktop_profiles if p.group == "Quendel"))
        print("Connected to %s" % peer.desktop_name)
        for stream in arguments.actions:
            peer.send_action(bytes.fromhex(stream))
        print("%d actions acknowledged" % len(arguments.actions))
    except (LinkError, OSError, StopIteration) as error:
        print("v1peer: %s" % (error or "no Quendel profile"), file=sys.stderr)
        return 1
    finally:
        peer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
