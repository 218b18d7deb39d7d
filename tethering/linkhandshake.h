#pragma once

#include "linkauth.h"
#include "linkchannel.h"
#include "linkkeyderiver.h"

#include <chrono>
#include <functional>
#include <memory>

class TLinkTransport;

// Who this manager is on the wire: its identifier, text, port, the fingerprint of the certificate
// its connections present, the salt of its password key, and the key its proofs are made with.
struct TLinkIdentity
{
    QUuid Id;
    QString Text;
    quint16 Port = 0;
    QByteArray Fingerprint;
    QByteArray Salt;
    std::shared_ptr<const TLinkKey> Key;
};

// A connection this side opened, past its handshake: the other side's Hello and the body of the
// reply to the first request. Channel is null when it failed, and Failure says why.
struct TOpenedChannel
{
    TLinkChannel* Channel = nullptr;
    THello Hello;
    QByteArray ReplyBody;
    TLinkResult Failure;
};

// Where a connection goes, and which manager must answer there (null: whichever does).
struct TChannelTarget
{
    QHostAddress Address;
    quint16 Port = 0;
    QUuid Manager;
};

// On the network thread: connects, exchanges Hellos and sends `request` with this side's proof;
// succeeds only when the reply is the expected one and carries a valid proof of the other side.
// Another manager than the target's is left once TLS is up, before this side's Hello. The key of
// the other side's salt, unless kept, comes from `keys` (on this thread), and the connection fails
// when its budget refuses it. Every step waits at most `timeout`. `done` runs once, on this
// thread; the channel it gets belongs to it (its handlers are to be set there).
void OpenChannel(TLinkTransport& transport, TLinkKeyDeriver& keys, QObject* parent,
                 const TLinkIdentity& self, const TChannelTarget& target, TFrameType request,
                 const QByteArray& body, std::chrono::milliseconds timeout,
                 std::function<void(TOpenedChannel)> done);

// The accepting side of a handshake, fed the frames of one connection until Done(): answers
// the Hello, then checks the proof of the first request.
class TAcceptorHandshake
{
public:
    explicit TAcceptorHandshake(TLinkIdentity self) : fSelf(std::move(self)) {}

    bool Done() const { return fAuthenticated; }
    bool HelloDone() const { return !fNonce.isEmpty(); }
    const THello& PeerHello() const { return fPeerHello; }

    // Answers a Hello. False when the frame was refused (the channel is then closed).
    bool OnHello(TLinkChannel& channel, const TFrame& frame);
    enum class TCheck
    {
        Accepted,
        Malformed,  // refused already
        WrongProof, // the caller refuses, when it sees fit
    };
    // Checks the first request's proof; when accepted, `body` is what follows it.
    TCheck OnFirstRequest(TLinkChannel& channel, const TFrame& frame, QByteArray& body);
    // The payload of the reply to the first request: this side's proof, then `body`.
    QByteArray ReplyPayload(const QByteArray& body = {}) const;

private:
    TProofContext ProofContext() const;

    TLinkIdentity fSelf;
    THello fPeerHello;
    QByteArray fPeerFingerprint;
    QByteArray fNonce;
    bool fAuthenticated = false;
};
