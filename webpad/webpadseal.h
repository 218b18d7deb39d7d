#pragma once

#include "linkwebsocket.h"

#include <QByteArray>
#include <QString>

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
// Whether `given` is `expected`, in a time that does not depend on where they differ.
bool ProofMatches(const QByteArray& given, const QByteArray& expected);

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
    explicit TWebPadSealedDirection(QByteArray key) : fKey(std::move(key)) {}
    QByteArray Seal(const QByteArray& message);
    std::optional<QByteArray> Open(const QByteArray& sealed);

private:
    QByteArray Nonce() const;

    QByteArray fKey;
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
