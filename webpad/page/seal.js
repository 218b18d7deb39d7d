// The pad's half of the join and of the sealed frames (docs/protocol.md, section 8), on the
// audited @noble libraries that noble.js carries: a page served over http:// has no Web Crypto.
'use strict';

const PadSeal = (() => {
  const { chacha20poly1305, hkdf, hmac, sha256 } = Noble;
  const utf8 = (text) => new TextEncoder().encode(text);
  const ProofSalt = utf8('quendel-webpad-v1');
  const ProofInfo = utf8('quendel-webpad-v1 proof');
  const PadToDesktopInfo = utf8('quendel-webpad-v1 pad to desktop');
  const DesktopToPadInfo = utf8('quendel-webpad-v1 desktop to pad');
  const ChallengeSize = 32;
  const PadNonceSize = 32;
  const KeySize = 32;

  function concat(a, b) {
    const joined = new Uint8Array(a.length + b.length);
    joined.set(a);
    joined.set(b, a.length);
    return joined;
  }

  // What a pad that knows `token` answers to `challenge` with `padNonce`.
  function proof(token, challenge, padNonce) {
    const key = hkdf(sha256, utf8(token), ProofSalt, ProofInfo, KeySize);
    return hmac(sha256, key, concat(challenge, padNonce));
  }

  function keys(token, challenge, padNonce) {
    const salt = concat(challenge, padNonce);
    return {
      padToDesktop: hkdf(sha256, utf8(token), salt, PadToDesktopInfo, KeySize),
      desktopToPad: hkdf(sha256, utf8(token), salt, DesktopToPadInfo, KeySize),
    };
  }

  // One direction: ChaCha20-Poly1305, the nonce four zero bytes and the message's number in
  // that direction, big-endian. open() gives null for a message that is forged, replayed or
  // out of order.
  function direction(key) {
    let number = 0n;
    const nonce = () => {
      const bytes = new Uint8Array(12);
      new DataView(bytes.buffer).setBigUint64(4, number, false);
      return bytes;
    };
    return {
      seal(message) {
        const sealed = chacha20poly1305(key, nonce()).encrypt(message);
        ++number;
        return sealed;
      },
      open(sealed) {
        let message;
        try {
          message = chacha20poly1305(key, nonce()).decrypt(sealed);
        } catch {
          return null;
        }
        ++number;
        return message;
      },
    };
  }

  // The answer to the desktop's challenge, and the session it opens: what the pad sends and
  // what it receives. Null for a challenge that is not one.
  function join(token, challenge, padNonce = crypto.getRandomValues(new Uint8Array(PadNonceSize))) {
    if (challenge.length !== ChallengeSize) return null;
    const { padToDesktop, desktopToPad } = keys(token, challenge, padNonce);
    return {
      answer: concat(padNonce, proof(token, challenge, padNonce)),
      send: direction(padToDesktop),
      receive: direction(desktopToPad),
    };
  }

  return { proof, keys, direction, join };
})();
