#pragma once

#include "linkwebsocket.h"

#include <QByteArray>
#include <QString>

#include <openssl/types.h>

#include <memory>
#include <optional>

// The web pad's join proof and the sealing of its frames (docs/protocol.md, section 8), both
// sides of them: the desktop's and a pad's.
namespace WebPadSeal {
constexpr qsizetype ChallengeSize = 32;
constexpr qsizetype PadNonceSize = 32;
constexpr qsizetype ProofSize = 32; // HMAC-SHA256
constexpr qsizetype KeySize = 32;
constexpr qsizetype TagSize = 16; // Poly1305
// A pad's answer to the challenge: its nonce, then its proof.
constexpr qsizetype AnswerSize = PadNonceSize + ProofSize;

// `size` bytes from the system's CSPRNG.
QByteArray Random(qsizetype size);
// What a pad that knows `token` answers to `challenge` with `padNonce`.
QByteArray Proof(const QString& token, const QByteArray& challenge, const QByteArray& padNonce);

struct TKeys
{
    QByteArray PadToDesktop;
    QByteArray DesktopToPad;
};
// The session's keys, one for each direction.
TKeys Keys(const QString& token, const QByteArray& challenge, const QByteArray& padNonce);
} // namespace WebPadSeal

// One direction of a session: ChaCha20-Poly1305 under its key, the nonce the message's number
// in that direction. A message that is forged, replayed or out of order does not open.
class TWebPadSealedDirection
{
public:
    explicit TWebPadSealedDirection(const QByteArray& key);
    QByteArray Seal(const QByteArray& message);
    std::optional<QByteArray> Open(const QByteArray& sealed);

private:
    QByteArray Nonce() const;

    // Set up with the cipher and the key once; each message only brings its nonce.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> fEncrypt;
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> fDecrypt;
    quint64 fNumber = 0; // of the next message
};

// A WebSocket connection's seal, from the keys of one side: what it sends and what it receives.
class TWebPadSession final : public TWebSocketSeal
{
public:
    TWebPadSession(QByteArray sendKey, QByteArray receiveKey)
        : fSend(std::move(sendKey)), fReceive(std::move(receiveKey))
    {}

    qsizetype Overhead() const override { return WebPadSeal::TagSize; }
    QByteArray Seal(const QByteArray& message) override { return fSend.Seal(message); }
    std::optional<QByteArray> Open(const QByteArray& sealed) override
    {
        return fReceive.Open(sealed);
    }

private:
    TWebPadSealedDirection fSend;
    TWebPadSealedDirection fReceive;
};
