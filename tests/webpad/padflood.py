"""A stranger's and a pad's tools against the desktop's web pad, on loopback: raw HTTP requests,
a WebSocket client that speaks the pad's frames (docs/protocol.md section 8), and the desktop
process with its memory figures. Shared by the limits tests and the flood benchmark."""

import base64
import os
import re
import socket
import struct
import subprocess
import sys

import padseal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peer"))
from v1peer_test import DesktopProcess, environment, wait_until  # noqa: E402,F401

TOKEN = "flood-test-token-0123456789"
RESOURCE, RESOURCE_ACK = 0x05, 0x85
HINT, NAME_HINT = b"SceneUpdate", b"DesktopName"
CLOSE, BINARY = 0x8, 0x2


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class WebPadDesktop(DesktopProcess):
    """QuendelDesktop, offscreen, serving the pad on a port of its own, with at most
    `descriptors` file descriptors when given, and further `settings` in its environment."""

    def __init__(self, program, folder, descriptors=None, **settings):
        self.web_port, self.link_port = free_port(), free_port()
        command = [program]
        if descriptors:
            command = ["prlimit", "--nofile=%d:%d" % (descriptors, descriptors), "--"] + command
        super().__init__(command, folder, environment(folder, **{
            "QT_QPA_PLATFORM": "offscreen",
            "QUENDEL_BROADCAST": "127.255.255.255",
            "QUENDEL_DISCOVERY_PORT": str(free_port()),
            "QUENDEL_PORT": str(self.link_port),
            "QUENDEL_WEB_PORT": str(self.web_port),
            "QUENDEL_WEB_TOKEN": TOKEN,
        }, **settings))
        if not wait_until(self._serves):
            self.stop()
            raise AssertionError("the desktop never served the pad:\n" + self.log_text())

    def stop(self):
        """Stops the desktop, killing it when it does not end; whether it was still running."""
        try:
            return super().stop()
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self.log.close()
            return True

    def _serves(self):
        # The ports the desktop says it listens on: the next free ones when those asked for were
        # taken meanwhile by another program.
        log = self.log_text()
        web = re.search(r"^web pad: http://[^/]*:(\d+)/", log, re.MULTILINE)
        link = re.search(r"listening on TCP port (\d+);", log)
        if not web or not link:
            return False
        self.web_port, self.link_port = int(web.group(1)), int(link.group(1))
        try:
            return http_get(self.web_port, "/pad.css")[0] == 200
        except OSError:
            return False

    def status(self, field):
        """A figure of /proc/PID/status, in KiB for the memory ones."""
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))


def connect(port, source="127.0.0.1", timeout=20):
    sock = socket.socket()
    try:
        sock.settimeout(timeout)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
    except OSError:
        sock.close()
        raise
    return sock


def read_answer(sock):
    """The status of the HTTP answer on `sock` and its body; (None, what came) when the
    connection closed, or went quiet, without a whole one."""
    data = b""
    while True:
        head, found, body = data.partition(b"\r\n\r\n")
        if found and data.startswith(b"HTTP/1.1 "):
            length = [int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")]
            if length and len(body) >= length[0]:
                return int(head[9:12]), body[:length[0]]
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            return None, data
        data += chunk


def http_get(port, path, source="127.0.0.1"):
    with connect(port, source) as sock:
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
        return read_answer(sock)


def closed(sock):
    """Whether the other side has closed `sock` (waits for it, up to the socket's time-out)."""
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def encode_frame(frame_type, seq, payload):
    return bytes([frame_type]) + struct.pack(">I", seq) + payload


def scene_update(action):
    return bytes([1, len(HINT)]) + HINT + action


# A fill colour change: one whole action that draws nothing.
FILL = bytes([2]) + bytes(11)


class Pad:
    """A WebSocket to the desktop's /link from `source` that answers the desktop's challenge with
    `token`'s proof, then speaks the pad's frames, sealed."""

    def __init__(self, port, source="127.0.0.1", token=TOKEN, timeout=20):
        self.sock = connect(port, source, timeout)
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET /link HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key)
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.upgraded = head.startswith(b"HTTP/1.1 101")
        self.seq = 0
        self.unread = []
        self.sending = self.receiving = None
        if self.upgraded:
            self._answer_challenge(token)

    def _answer_challenge(self, token):
        """Sends N || P for the desktop's challenge and keeps the keys they give. Anything else
        that comes instead (a close, over a limit) stays to be read."""
        try:
            message = self.receive()
        except (ConnectionError, socket.timeout):
            return
        opcode, challenge = message
        if opcode != BINARY or len(challenge) != 32:
            self.unread.append(message)
            return
        nonce = os.urandom(32)
        self.send_message(nonce + padseal.proof(token, challenge, nonce))
        sending, receiving = padseal.direction_keys(token, challenge, nonce)
        self.sending, self.receiving = padseal.Direction(sending), padseal.Direction(receiving)

    def send_message(self, payload, opcode=BINARY):
        self.sock.sendall(self.message_head(len(payload), opcode) + payload)

    def send_frame(self, frame):
        self.send_message(self.sending.seal(frame))

    @staticmethod
    def message_head(length, opcode=BINARY):
        # Masked with a zero key, which leaves the payload as it is.
        if length < 126:
            size = bytes([0x80 | length])
        elif length < 65536:
            size = bytes([0x80 | 126]) + struct.pack(">H", length)
        else:
            size = bytes([0x80 | 127]) + struct.pack(">Q", length)
        return bytes([0x80 | opcode]) + size + bytes(4)

    def _exactly(self, size):
        while len(self.buffer) < size:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def receive(self):
        """The next message: (opcode, payload)."""
        if self.unread:
            return self.unread.pop(0)
        first, second = self._exactly(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._exactly(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._exactly(8))[0]
        return first & 0x0F, self._exactly(length)

    def close_code(self):
        """The close code and reason the desktop ends with, skipping its other messages."""
        try:
            while True:
                opcode, payload = self.receive()
                if opcode == CLOSE:
                    return struct.unpack(">H", payload[:2])[0], payload[2:].decode()
        except (ConnectionError, socket.timeout):
            return None, ""

    def receive_frame(self):
        """The next frame the desktop sends, opened; None for a close, or a message that does
        not open."""
        opcode, payload = self.receive()
        if opcode != BINARY or self.receiving is None:
            return None
        return self.receiving.open(payload)

    def let_in(self):
        """Whether the desktop let this pad in: its first sealed frame is its name."""
        try:
            frame = self.receive_frame()
        except (ConnectionError, socket.timeout):
            return False
        return frame is not None and frame[:1] == bytes([RESOURCE]) and \
            frame[6:7 + len(NAME_HINT)] == bytes([len(NAME_HINT)]) + NAME_HINT

    def draw(self, action=FILL):
        """Sends one action and waits for its acknowledgement: whether it came."""
        if self.sending is None:
            return False
        self.seq += 1
        try:
            self.send_frame(encode_frame(RESOURCE, self.seq, scene_update(action)))
            while True:
                frame = self.receive_frame()
                if frame is None:
                    return False
                if frame[:1] == bytes([RESOURCE]):
                    # The desktop's own resources are acknowledged as a pad does.
                    self.send_frame(bytes([RESOURCE_ACK]) + frame[1:5])
                elif frame[:1] == bytes([RESOURCE_ACK]) and \
                        struct.unpack(">I", frame[1:5])[0] == self.seq:
                    return True
        except (ConnectionError, socket.timeout):
            return False

    def close(self):
        self.sock.close()
