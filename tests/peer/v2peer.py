#!/usr/bin/env python3
"""A Quendel peer written from the description of link protocol version 2 alone, with nothing but
Python's standard library (and the openssl command, to make its certificate): every connection is
TLS 1.3 with its own self-signed certificate, the Hello carries a salt, the key is scrypt of the
password and the acceptor's salt, and the proofs cover both certificates' fingerprints. It pairs
(pinning the desktop's certificate), connects its profile, takes the desktop's connection back over
TLS and sends "SceneUpdate" actions. The frames inside TLS, discovery and the actions are those of
version 1, taken from v1peer.py.

As a program it sends action streams given in hex, one per argument:
    v2peer.py --host 127.0.0.1 --port 47111 [--password PW] 040000000000000000000000
"""

import argparse
import hashlib
import hmac
import os
import secrets
import select
import socket
import ssl
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from v1peer import (  # noqa: E402
    CONNECT_BACK, CONNECT_PROFILE, HELLO, KIND_STREAM, KIND_STRING, MAGIC_HELLO, PAIR, REPLY,
    RESOURCE, TIMEOUT, UNPAIR, Connection, LinkError, Profile, Reader, Refused, decode_profiles,
    decode_resource, encode_profiles, resource_payload, text)


VERSION = 2
PROOF_LABEL = b"quendel-link-proof-v2"
SCRYPT = dict(n=16384, r=8, p=1, dklen=32, maxmem=64 * 1024 * 1024)
VERIFICATION_LABEL = b"Quendel verification code"


# --- identity ---------------------------------------------------------------------------------

def manager_id_of(fingerprint):
    """The identifier a certificate gives: its fingerprint's first 16 bytes as a version 8 UUID."""
    ident = bytearray(fingerprint[:16])
    ident[6] = (ident[6] & 0x0F) | 0x80
    ident[8] = (ident[8] & 0x3F) | 0x80
    return bytes(ident)


def fingerprint_of(der):
    return hashlib.sha256(der).digest()


def verification_code(fingerprint_a, fingerprint_b):
    low, high = sorted([fingerprint_a, fingerprint_b])
    digest = hashlib.sha256(VERIFICATION_LABEL + low + high).digest()
    return "%06d" % (struct.unpack(">I", digest[:4])[0] % 1000000)


P256 = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]


class Identity:
    """A key (P-256 unless `key` gives other `openssl req` options), a self-signed certificate for
    it and a salt, kept in `folder` (made there on first use)."""

    def __init__(self, folder, name="v2peer", key=P256):
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.key_path = os.path.join(folder, "key.pem")
        self.certificate_path = os.path.join(folder, "certificate.pem")
        salt_path = os.path.join(folder, "salt")
        if not os.path.exists(self.certificate_path):
            subprocess.run(
                ["openssl", "req", "-x509"] + key + ["-nodes", "-days", "30", "-subj", "/CN=" + name,
                 "-keyout", self.key_path, "-out", self.certificate_path],
                check=True, capture_output=True)
        if not os.path.exists(salt_path):
            with open(salt_path, "wb") as file:
                file.write(secrets.token_bytes(16))
        with open(salt_path, "rb") as file:
            self.salt = file.read()
        with open(self.certificate_path) as file:
            self.der = ssl.PEM_cert_to_DER_cert(file.read())
        self.fingerprint = fingerprint_of(self.der)
        self.id = manager_id_of(self.fingerprint)

    def client_context(self):
        """TLS 1.3 as the connector: presents this certificate, takes any from the other side
        (it is checked against the Hello's identifier and the pins, not against a chain)."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.load_cert_chain(self.certificate_path, self.key_path)
        return context

    def server_context(self, trusted_der=None):
        """TLS 1.3 as the acceptor. Python's ssl asks for the connector's certificate only when it
        also checks it, so the certificate expected (a pinned one) is given as the one trusted;
        without it the connector's certificate is not asked for."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.load_cert_chain(self.certificate_path, self.key_path)
        if trusted_der is not None:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(cadata=trusted_der)
        return context


def password_key(password, salt):
    return hashlib.scrypt(password.encode("utf-8"), salt=salt, **SCRYPT)


def proof(key, role, nonces, ids, fingerprints):
    """proof(role) over the connector's and acceptor's nonces, ids and fingerprints, each pair
    in that order."""
    message = PROOF_LABEL + role + b"".join(nonces) + b"".join(ids) + b"".join(fingerprints)
    return hmac.new(key, message, hashlib.sha256).digest()


# --- connections ------------------------------------------------------------------------------

class Hello:
    def __init__(self, manager_id, port, nonce, salt, name):
        self.manager_id = manager_id
        self.port = port
        self.nonce = nonce
        self.salt = salt
        self.name = name

    def encode(self):
        return (MAGIC_HELLO + bytes([VERSION]) + self.manager_id + struct.pack(">H", self.port)
                + self.nonce + self.salt + text(self.name))

    @staticmethod
    def decode(payload):
        reader = Reader(payload)
        if reader.take(4) != MAGIC_HELLO or reader.byte() != VERSION:
            raise LinkError("not a version 2 Hello")
        hello = Hello(reader.take(16), reader.u16(), reader.take(16), reader.take(16),
                      reader.text())
        reader.end()
        return hello


class TlsConnection(Connection):
    """A connection over TLS, with the fingerprints of both ends' certificates."""

    def __init__(self, tls_socket, own_fingerprint):
        super().__init__(tls_socket)
        der = tls_socket.getpeercert(binary_form=True)
        if der is None:
            raise LinkError("the other side presented no certificate")
        self.peer_fingerprint = fingerprint_of(der)
        self.own_fingerprint = own_fingerprint

    def check_hello(self, hello):
        """A Hello must carry the identifier the sender's certificate gives."""
        if hello.manager_id != manager_id_of(self.peer_fingerprint):
            raise LinkError("the Hello's identifier %s is not the one its certificate gives"
                            % hello.manager_id.hex())

    def is_open(self):
        """False when the other side closed or reset the connection (nothing else is due)."""
        if self.sock.fileno() < 0:
            return False
        readable, _, _ = select.select([self.sock], [], [], 0)
        if not readable and not self.sock.pending():
            return True
        try:
            self.sock.setblocking(False)
            return self.sock.recv(1) != b""
        except (ssl.SSLWantReadError, BlockingIOError):
            return True
        except OSError:
            return False
        finally:
            self.sock.settimeout(TIMEOUT)


def connect_tls(identity, address, timeout=TIMEOUT, source=None):
    """A TLS connection to `address`, from the loopback address `source` when given."""
    plain = socket.create_connection(address, timeout=timeout,
                                     source_address=(source, 0) if source else None)
    try:
        tls = identity.client_context().wrap_socket(plain)
    except (OSError, ssl.SSLError):
        plain.close()
        raise
    return TlsConnection(tls, identity.fingerprint)


class Peer:
    """A manager with one profile, the active side: pairs with one desktop (pinning its
    certificate), connects its profile to the desktop's and sends resources on the connection it
    opened. Every key and proof it uses is kept in `secrets_seen`, for tests that look for
    them where they must not be."""

    def __init__(self, password="", identity=None, name="V2Peer", profile_text="V2Pad",
                 group="QuendelPeer", bind="127.0.0.1"):
        # A peer given no identity makes one for its lifetime.
        self._own_identity = tempfile.TemporaryDirectory() if identity is None else None
        if identity is None:
            identity = Identity(self._own_identity.name)
        self.identity = identity
        self.id = identity.id
        self.name = name
        self.password = password
        self.keys = {}
        self.secrets_seen = []
        self.profile = Profile(secrets.token_bytes(16), profile_text, group)
        self.desktop_profiles = []
        self.desktop_name = None  # from "DesktopName"
        self.action_types = None  # from "ActionTypes": the types the desktop draws, a byte each
        self.desktop_id = None
        self.desktop_der = None  # the pinned certificate
        self.source = None  # the address its connections leave from: the system's choice
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((bind, 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.pairing = None
        self.outgoing = None  # the profile connection we opened: our resources go here
        self.incoming = None  # the one the desktop opened back: its resources come here

    def key(self, salt):
        if salt not in self.keys:
            self.keys[salt] = password_key(self.password, salt)
            self.secrets_seen.append(self.keys[salt])
        return self.keys[salt]

    def _hello(self):
        return Hello(self.id, self.port, secrets.token_bytes(16), self.identity.salt, self.name)

    def _proofs(self, key, connection, connector, acceptor):
        """Both proofs of a connection: the connector's and the acceptor's."""
        fingerprints = ((connection.own_fingerprint, connection.peer_fingerprint)
                        if connector.manager_id == self.id
                        else (connection.peer_fingerprint, connection.own_fingerprint))
        made = [proof(key, role, (connector.nonce, acceptor.nonce),
                      (connector.manager_id, acceptor.manager_id), fingerprints)
                for role in (b"C", b"A")]
        self.secrets_seen.extend(made)
        return made

    def _handshake(self, address):
        """Connects and exchanges Hellos; checks that the desktop's Hello gives its certificate's
        identifier and, once paired, that the certificate is the pinned one."""
        connection = connect_tls(self.identity, address, source=self.source)
        try:
            if self.desktop_der is not None and \
                    connection.peer_fingerprint != fingerprint_of(self.desktop_der):
                raise LinkError("the desktop's certificate is not the pinned one")
            mine = self._hello()
            theirs = Hello.decode(connection.call(HELLO, mine.encode()))
            connection.check_hello(theirs)
            return connection, mine, theirs
        except BaseException:
            connection.close()
            raise

    def _open(self, address, first_request, body):
        """Connects, runs the handshake with `first_request` and checks the desktop's proof;
        returns the connection, the desktop's Hello and the rest of the reply."""
        connection, mine, theirs = self._handshake(address)
        try:
            own, expected = self._proofs(self.key(theirs.salt), connection, mine, theirs)
            reply = connection.call(first_request, own + body)
            if not hmac.compare_digest(reply[:32], expected):
                raise LinkError("the desktop's proof is wrong")
            return connection, theirs, reply[32:]
        except BaseException:
            connection.close()
            raise

    def pair(self, host, port):
        """Pairs and pins the desktop's certificate; its profiles are then in desktop_profiles."""
        self.address = (host, port)
        connection, hello, rest = self._open(self.address, PAIR, encode_profiles([self.profile]))
        reader = Reader(rest)
        profiles = decode_profiles(reader)
        reader.end()
        self.pairing = connection
        self.desktop_id = hello.manager_id
        self.desktop_der = connection.sock.getpeercert(binary_form=True)
        for profile in profiles:
            self.desktop_profiles = [p for p in self.desktop_profiles if p.id != profile.id]
            self.desktop_profiles.append(profile)
        return profiles

    def connect(self, desktop_profile):
        """Connects our profile to `desktop_profile`, serving the desktop's connection back, and
        takes the "ActionTypes" and "DesktopName" it then sends."""
        self.outgoing, mine, theirs = self._handshake(self.address)
        own, expected = self._proofs(self.key(theirs.salt), self.outgoing, mine, theirs)
        sequence = self.outgoing.request(CONNECT_PROFILE,
                                         own + self.profile.id + desktop_profile.id)
        # The desktop connects back before it replies, unless it refuses at once.
        ready, _, _ = select.select([self.outgoing.sock, self.listener], [], [], TIMEOUT)
        if self.listener in ready:
            self._accept_connect_back(desktop_profile)
        reply_type, reply_sequence, reply = self.outgoing.read()
        if reply_type != CONNECT_PROFILE | REPLY or reply_sequence != sequence:
            raise LinkError("unexpected reply %02x to a ConnectProfile" % reply_type)
        if not hmac.compare_digest(reply, expected):
            raise LinkError("the desktop's proof is wrong")
        if self.incoming is None:
            raise LinkError("the desktop did not connect back")
        # After its reply, the desktop says on the connection it opened which action types it
        # draws, what it holds of this peer's numbered actions ("Session", 36 bytes), then its
        # name; a desktop that says no types draws 00 to 06, one without a session takes plain
        # actions only.
        kind, hint, value = self._read_desktop_resource()
        self.action_types = bytes(range(7))
        self.session = None
        if hint == "ActionTypes" and kind == KIND_STREAM:
            self.action_types = value
            kind, hint, value = self._read_desktop_resource()
        if hint == "Session" and kind == KIND_STREAM:
            self.session = value
            kind, hint, value = self._read_desktop_resource()
        if hint != "DesktopName" or kind != KIND_STRING:
            raise LinkError("expected the string \"DesktopName\", got %r" % hint)
        self.desktop_name = value.decode("utf-8")

    def _read_desktop_resource(self):
        """The next resource on the desktop's connection, acknowledged."""
        frame_type, sequence, payload = self.incoming.read()
        if frame_type != RESOURCE:
            raise LinkError("expected a Resource, got %02x" % frame_type)
        self.incoming.send(RESOURCE | REPLY, sequence)
        return decode_resource(payload)

    def _accept_connect_back(self, desktop_profile):
        plain, _ = self.listener.accept()
        plain.settimeout(TIMEOUT)
        try:
            tls = self.identity.server_context(self.desktop_der).wrap_socket(plain,
                                                                             server_side=True)
        except (OSError, ssl.SSLError) as error:
            plain.close()
            raise LinkError("the connection back is not from the pinned desktop: %s" % error)
        connection = TlsConnection(tls, self.identity.fingerprint)
        try:
            frame_type, sequence, payload = connection.read()
            if frame_type != HELLO:
                raise LinkError("the connection back did not start with a Hello")
            theirs = Hello.decode(payload)
            connection.check_hello(theirs)
            mine = self._hello()
            connection.send(HELLO | REPLY, sequence, mine.encode())
            frame_type, sequence, payload = connection.read()
            reader = Reader(payload)
            their_proof = reader.take(32)
            from_id, to_id = reader.take(16), reader.take(16)
            reader.end()
            expected, own = self._proofs(self.key(self.identity.salt), connection, theirs, mine)
            if frame_type != CONNECT_BACK or not hmac.compare_digest(their_proof, expected):
                raise LinkError("a bad ConnectBack")
            if theirs.manager_id != self.desktop_id or from_id != desktop_profile.id \
                    or to_id != self.profile.id:
                raise LinkError("a ConnectBack for profiles we did not connect")
            connection.send(CONNECT_BACK | REPLY, sequence, own)
        except BaseException:
            connection.close()
            raise
        connection.accepted = True
        self.incoming = connection

    def send_action(self, stream, timeout=5.0):
        """Sends one "SceneUpdate" and waits for its ResourceAck."""
        self.outgoing.call(RESOURCE, resource_payload(KIND_STREAM, "SceneUpdate", stream), timeout)

    def is_connected(self):
        return all(c is not None and c.is_open() for c in (self.pairing, self.outgoing,
                                                            self.incoming))

    def unpair(self):
        self.pairing.call(UNPAIR, timeout=2.0)

    def close(self):
        for connection in (self.pairing, self.outgoing, self.incoming):
            if connection is not None:
                connection.close()
        self.listener.close()
        if self._own_identity is not None:
            self._own_identity.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=47111)
    parser.add_argument("--password", default="")
    parser.add_argument("--identity", help="folder of the certificate (default: a new one)")
    parser.add_argument("--bind", default="127.0.0.1", help="address the peer listens on")
    parser.add_argument("actions", nargs="*", help="action streams in hex")
    arguments = parser.parse_args()
    identity = Identity(arguments.identity) if arguments.identity else None
    peer = Peer(arguments.password, identity, bind=arguments.bind)
    try:
        peer.pair(arguments.host, arguments.port)
        peer.connect(next(p for p in peer.desktop_profiles if p.group == "Quendel"))
        print("Connected to %s" % peer.desktop_name)
        for stream in arguments.actions:
            peer.send_action(bytes.fromhex(stream))
        print("%d actions acknowledged" % len(arguments.actions))
    except (LinkError, OSError, StopIteration) as error:
        print("v2peer: %s" % (error or "no Quendel profile"), file=sys.stderr, flush=True)
        return 1
    finally:
        peer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
