#pragma once

#include "linkauth.h"
#include "linkchannel.h"

#include <chrono>
#include <memory>
#include <optional>

// Who this manager is on the wire, and the key its proofs are made with.
struct TLinkIdentity
{
    QUuid Id;
    QString Text;
    quint16 Port = 0;
    std::shared_ptr<const TLinkKey> Key;
};

// A connection this side opened, past its handshake: the other side's Hello and the body of the
// reply to the first request.
struct TOpenedChannel
{
    std::shared_ptr<TLinkChannel> Channel;
    THello Hello;
    QByteArray ReplyBody;
};

// Connects, exchanges Hellos and sends `request` with this side's proof; succeeds only when
// the reply is the expected one and carries a valid proof of the other side. Every step waits
// at most `timeout`. On failure, says why (a refusal's text included).
std::optional<TOpenedChannel> OpenChannel(const TLinkIdentity& self, const QHostAddress& address,
                                          quint16 port, TFrameType request, const QByteArray& body,
                                          TLinkChannel::THandlers handlers,
                                          std::chrono::milliseconds timeout, QString& error);

// The accepting side of a handshake, fed the frames of one connection on its thread until
// Done(): answers the Hello, then checks the proof of the first request.
class TAcceptorHandshake
{
public:
    explicit TAcceptorHandshake(TLinkIdentity self) : fSelf(std::move(self)) {}

    bool Done() const { return fAuthenticated; }
    const THello& PeerHello() const { return fPeerHello; }

    // Answers a Hello. False when the frame was refused (the channel is then closing).
    bool OnHello(TLinkChannel& channel, const TFrame& frame);
    // Checks the first request's proof and returns its body; nothing when refused.
    std::optional<QByteArray> OnFirstRequest(TLinkChannel& channel, const TFrame& frame);
    // The payload of the reply to the first request: this side's proof, then `body`.
    QByteArray ReplyPayload(const QByteArray& body = {}) const;
    bool HelloDone() const { return !fNonce.isEmpty(); }

private:
    TLinkIdentity fSelf;
    THello fPeerHello;
    QByteArray fNonce;
    bool fAuthenticated = false;
};
