"""The pad's join and sealing (docs/protocol.md, 8.1 and 8.2) in plain Python, with
ChaCha20-Poly1305 (RFC 8439) written out, so that the test peer needs nothing beyond the standard
library of whichever interpreter runs it. Slow, which is fine for the small frames it seals."""

import hashlib
import hmac
import struct

LABEL = b"quendel-webpad-v1"
MASK32 = 0xFFFFFFFF
POLY1305_PRIME = (1 << 130) - 5


def hkdf(ikm, salt, info):
    """HKDF-SHA256 (RFC 5869) with a 32-byte output: one expand block."""
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def proof(token, challenge, nonce):
    """The pad's answer's proof P for the desktop's challenge C and the pad's nonce N."""
    key = hkdf(token.encode(), LABEL, LABEL + b" proof")
    return hmac.new(key, challenge + nonce, hashlib.sha256).digest()


def direction_keys(token, challenge, nonce):
    """(Kpd, Kdp): the keys that seal what the pad sends and what the desktop sends."""
    salt = challenge + nonce
    return (hkdf(token.encode(), salt, LABEL + b" pad to desktop"),
            hkdf(token.encode(), salt, LABEL + b" desktop to pad"))


def _rotate(value, bits):
    return ((value << bits) & MASK32) | (value >> (32 - bits))


def _quarter_round(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & MASK32
    x[d] = _rotate(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & MASK32
    x[b] = _rotate(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & MASK32
    x[d] = _rotate(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & MASK32
    x[b] = _rotate(x[b] ^ x[c], 7)


def chacha20_block(key, counter, nonce):
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    state += list(struct.unpack("<8I", key)) + [counter] + list(struct.unpack("<3I", nonce))
    x = list(state)
    for _ in range(10):
        _quarter_round(x, 0, 4, 8, 12)
        _quarter_round(x, 1, 5, 9, 13)
        _quarter_round(x, 2, 6, 10, 14)
        _quarter_round(x, 3, 7, 11, 15)
        _quarter_round(x, 0, 5, 10, 15)
        _quarter_round(x, 1, 6, 11, 12)
        _quarter_round(x, 2, 7, 8, 13)
        _quarter_round(x, 3, 4, 9, 14)
    return struct.pack("<16I", *((a + b) & MASK32 for a, b in zip(x, state)))


def chacha20(key, counter, nonce, data):
    stream = b"".join(chacha20_block(key, counter + n, nonce)
                      for n in range((len(data) + 63) // 64))
    return (int.from_bytes(data, "little") ^ int.from_bytes(stream[:len(data)], "little")) \
        .to_bytes(len(data), "little")


def poly1305(key, message):
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:], "little")
    accumulator = 0
    for start in range(0, len(message), 16):
        block = message[start:start + 16] + b"\x01"
        accumulator = (accumulator + int.from_bytes(block, "little")) * r % POLY1305_PRIME
    return ((accumulator + s) & ((1 << 128) - 1)).to_bytes(16, "little")


def _padded(data):
    return data + bytes(-len(data) % 16)


def _tag(key, nonce, aad, ciphertext):
    one_time_key = chacha20_block(key, 0, nonce)[:32]
    lengths = struct.pack("<QQ", len(aad), len(ciphertext))
    return poly1305(one_time_key, _padded(aad) + _padded(ciphertext) + lengths)


def seal(key, nonce, plaintext, aad=b""):
    """ChaCha20-Poly1305 (RFC 8439): the ciphertext followed by its 16-byte tag."""
    ciphertext = chacha20(key, 1, nonce, plaintext)
    return ciphertext + _tag(key, nonce, aad, ciphertext)


def open_sealed(key, nonce, sealed, aad=b""):
    """The plaintext of `sealed`, or None when it does not open."""
    ciphertext, tag = sealed[:-16], sealed[-16:]
    if len(sealed) < 16 or not hmac.compare_digest(tag, _tag(key, nonce, aad, ciphertext)):
        return None
    return chacha20(key, 1, nonce, ciphertext)


class Direction:
    """One direction's key and message count: each message sealed or opened under the next
    number."""

    def __init__(self, key):
        self.key, self.count = key, 0

    def _next_nonce(self):
        nonce = bytes(4) + struct.pack(">Q", self.count)
        self.count += 1
        return nonce

    def seal(self, frame):
        return seal(self.key, self._next_nonce(), frame)

    def open(self, message):
        return open_sealed(self.key, self._next_nonce(), message)
