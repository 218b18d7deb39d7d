/*
 * Sets up a channel whose two ends each prove that they know the password. The connector sends
 * Hello, gets HelloReply, prepares the key for the acceptor's salt and sends its first request
 * with a proof; the acceptor checks that and answers with a proof of its own. Both proofs cover
 * the same nonces, identifiers, certificate fingerprints and salt, so the steps must keep this
 * order. The connector's steps are callbacks sharing one TConnectorHandshake, whose result is
 * reported once, through Finish.
 */
#include "linkhandshake.h"

#include "linkcertificate.h"
#include "linkconnection.h"

#include <QTimer>

namespace {

// A manager's identifier is the one its certificate gives (TLinkCertificate::ManagerIdOf):
// nobody can speak under another manager's identifier.
bool IsCertificatesIdentifier(const TLinkChannel& channel, const QUuid& id, QString& why)
{
    // `why` is written only on failure, and as a fragment, since callers put words such as "bad
    // Hello: " in front of it.
    const QByteArray fingerprint = channel.PeerFingerprint();
    if (fingerprint.isEmpty()) {
        why = QStringLiteral("no certificate came with identifier %1")
                  .arg(id.toString(QUuid::WithoutBraces));
        return false;
    }
    if (TLinkCertificate::ManagerIdOf(fingerprint) == id)
        return true;
    why = QStringLiteral("identifier %1 is not the one its certificate gives")
              .arg(id.toString(QUuid::WithoutBraces));
    return false;
}

TLinkResult Refused(const TFrame& reply)
{
    // Both tests are needed: a payload may happen to decode as a refusal although the frame is of
    // another type, and that counts as an unexpected reply.
    QString error;
    const auto refusal = LinkWire::DecodeRefusal(reply.Payload, error);
    if (!refusal || reply.Type != TFrameType::Refusal)
        return TLinkResult::Failed(QStringLiteral("unexpected reply"));
    return TLinkResult::Refused(static_cast<quint8>(refusal->Code), refusal->Text);
}

// The connector's side, from connect to the checked reply to the first request.
struct TConnectorHandshake : std::enable_shared_from_this<TConnectorHandshake>
{
    TLinkIdentity Self;
    QUuid Expected;
    TFrameType Request;
    QByteArray Body;
    std::chrono::milliseconds Timeout;
    // Empty once the result is out, which makes later calls of Finish do nothing.
    std::function<void(TOpenedChannel)> Done;
    QPointer<TLinkKeyDeriver> Keys;
    QPointer<TLinkChannel> Channel;
    QByteArray Nonce;
    THello PeerHello;

    TProofContext ProofContext() const
    {
        // The connector's values come before the acceptor's, and the salt is the acceptor's. With
        // nonce a here and b there, both ends start with a, b, so their proofs can agree. Each end
        // also puts in the certificate it saw on the connection, so a relay showing a certificate
        // of its own makes the contexts differ. Needs a checked PeerHello and a live Channel.
        return {Nonce,
                PeerHello.Nonce,
                Self.Id,
                PeerHello.ManagerId,
                Self.Fingerprint,
                Channel->PeerFingerprint(),
                PeerHello.Salt};
    }

    void Finish(TOpenedChannel opened)
    {
        if (!Done)
            return;
        // Taken first: closing the channel reports its close here again.
        const auto done = std::exchange(Done, nullptr);
        // On success the channel stays open and goes to the caller; on failure it is closed here
        // and `done` gets a null channel.
        if (!opened.Channel && Channel)
            Channel->Close();
        done(std::move(opened));
    }
    void Fail(const TLinkResult& why) { Finish({nullptr, {}, {}, why}); }

    void SendHello()
    {
        // Setting Nonce also disarms the connect timer in OpenChannel: from here Hello and the
        // first request each bring their own time-out. With 5000 ms, connecting, Hello and the
        // request may together take almost 15 s, besides the key derivation.
        Nonce = TLinkKey::NewNonce();
        Channel->Request(TFrameType::Hello,
                         LinkWire::EncodeHello({Self.Id, Self.Port, Nonce, Self.Salt, Self.Text}),
                         Timeout, [self = shared_from_this()](const std::optional<TFrame>& reply) {
                             self->OnHelloReply(reply);
                         });
    }

    void OnHelloReply(const std::optional<TFrame>& reply)
    {
        if (!reply)
            return Fail(TLinkResult::Failed(QStringLiteral("no answer to Hello")));
        if (reply->Type != TFrameType::HelloReply)
            return Fail(Refused(*reply));
        QString error;
        const auto hello = LinkWire::DecodeHello(reply->Payload, error);
        if (!hello)
            return Fail(TLinkResult::Failed(QStringLiteral("bad Hello reply: ") + error));
        // OpenChannel has already compared a given Expected with the certificate, so this match
        // ties the claimed identifier to Expected too.
        if (!IsCertificatesIdentifier(*Channel, hello->ManagerId, error))
            return Fail(TLinkResult::OtherManager(QStringLiteral("the other side's ") + error));
        PeerHello = *hello;
        if (!Keys)
            return Fail(TLinkResult::Failed(QStringLiteral("shutting down")));
        // The key of the other side's salt may have to be derived first: on the deriver's worker,
        // so that no peer bringing new salts holds up this thread.
        Keys->Prepare(
            Self.Key, PeerHello.Salt, {Channel->PeerAddress(), PeerHello.ManagerId}, Channel,
            [self = shared_from_this()](const TLinkResult& ready) { self->SendRequest(ready); });
    }

    void SendRequest(const TLinkResult& keyReady)
    {
        if (!keyReady)
            return Fail(keyReady);
        // Preparing the key may have taken a while, in which the channel could close or be
        // deleted; ProofContext dereferences it.
        if (!Channel || !Channel->IsOpen())
            return Fail(TLinkResult::Failed(QStringLiteral("connection closed")));
        const QByteArray proof = Self.Key->Proof(TLinkKey::TRole::Connector, ProofContext());
        Channel->Request(Request, LinkWire::EncodeProven(proof, Body), Timeout,
                         [self = shared_from_this()](const std::optional<TFrame>& reply) {
                             self->OnReply(reply);
                         });
    }

    void OnReply(const std::optional<TFrame>& reply)
    {
        if (!reply)
            return Fail(TLinkResult::Failed(QStringLiteral("no answer")));
        if (reply->Type != ReplyTypeOf(Request))
            return Fail(Refused(*reply));
        QString error;
        const auto proven = LinkWire::DecodeProven(reply->Payload, error);
        if (!proven)
            return Fail(TLinkResult::Failed(QStringLiteral("bad reply: ") + error));
        if (!Channel)
            return Fail(TLinkResult::Failed(QStringLiteral("connection closed")));
        // The reply's body is passed on only after this check: until now the acceptor has shown
        // its certificate, but not that it knows the password.
        const QByteArray expected = Self.Key->Proof(TLinkKey::TRole::Acceptor, ProofContext());
        if (!TLinkKey::SameProof(proven->Proof, expected))
            return Fail(
                TLinkResult::Failed(QStringLiteral("the other side does not know the password")));
        Finish({Channel, PeerHello, proven->Body, TLinkResult::Success()});
    }
};

} // namespace

void OpenChannel(TLinkTransport& transport, TLinkKeyDeriver& keys, QObject* parent,
                 const TLinkIdentity& self, const TChannelTarget& target, TFrameType request,
                 const QByteArray& body, std::chrono::milliseconds timeout,
                 std::function<void(TOpenedChannel)> done)
{
    auto handshake = std::make_shared<TConnectorHandshake>();
    handshake->Self = self;
    handshake->Expected = target.Manager;
    handshake->Request = request;
    handshake->Body = body;
    handshake->Timeout = timeout;
    handshake->Done = std::move(done);
    handshake->Keys = &keys;
    auto* channel = new TLinkChannel(transport.Connect(target.Address, target.Port, parent));
    handshake->Channel = channel;
    // Until the handshake is over, a close is a failure of the handshake.
    channel->SetHandlers({[](TLinkChannel& channel, const TFrame& frame) {
                              channel.Refuse(frame, TRefusalCode::Unexpected,
                                             QStringLiteral("a request during the handshake"));
                          },
                          [handshake](TLinkChannel&, const QString& why) {
                              handshake->Fail(TLinkResult::Failed(
                                  why.isEmpty() ? QStringLiteral("connection closed") : why));
                          }});
    // Connecting counts against the time-out like any step.
    QTimer::singleShot(timeout, channel, [handshake, timeout] {
        if (handshake->Nonce.isEmpty())
            handshake->Fail(TLinkResult::Failed(
                QStringLiteral("no connection within %1 ms").arg(timeout.count())));
    });
    channel->OnConnected([handshake] {
        // A failed connect may already have been reported by the close handler; Finish then
        // ignores this second report.
        if (!handshake->Channel || !handshake->Channel->IsOpen())
            return handshake->Fail(
                TLinkResult::Failed(QStringLiteral("connection refused or failed")));
        // A manager asked for by name shows its certificate in the TLS handshake already: another
        // one is left before it hears even this side's Hello.
        const QByteArray presented = handshake->Channel->PeerFingerprint();
        // Skipped when no particular manager is expected. The message shows the first 16 hex
        // digits, 8 bytes, of the fingerprint.
        if (!handshake->Expected.isNull() &&
            TLinkCertificate::ManagerIdOf(presented) != handshake->Expected)
            return handshake->Fail(TLinkResult::OtherManager(
                QStringLiteral("the certificate presented there (%1) is not the one of %2: a "
                               "manager that is not the one announced or paired with, or one "
                               "whose identity changed")
                    .arg(QString::fromLatin1(presented.toHex().left(16)),
                         handshake->Expected.toString(QUuid::WithoutBraces))));
        handshake->SendHello();
    });
}

// On a false return the frame has been refused and nothing was stored. OnFirstRequest needs a true
// return before it, as the proofs cover the values kept here.
bool TAcceptorHandshake::OnHello(TLinkChannel& channel, const TFrame& frame)
{
    if (frame.Type != TFrameType::Hello) {
        channel.Refuse(frame, TRefusalCode::Unexpected, QStringLiteral("expected Hello"));
        return false;
    }
    QString error;
    const auto hello = LinkWire::DecodeHello(frame.Payload, error);
    if (!hello) {
        channel.Refuse(frame, TRefusalCode::Malformed, QStringLiteral("bad Hello: ") + error);
        return false;
    }
    if (!IsCertificatesIdentifier(channel, hello->ManagerId, error)) {
        channel.Refuse(frame, TRefusalCode::Malformed, QStringLiteral("bad Hello: ") + error);
        return false;
    }
    fPeerHello = *hello;
    fPeerFingerprint = channel.PeerFingerprint();
    fNonce = TLinkKey::NewNonce();
    channel.Reply(frame, TFrameType::HelloReply,
                  LinkWire::EncodeHello({fSelf.Id, fSelf.Port, fNonce, fSelf.Salt, fSelf.Text}));
    return true;
}

// `body` is set only on Accepted. A malformed request has been refused here already, while
// WrongProof sends nothing and leaves the answer to the caller.
TAcceptorHandshake::TCheck TAcceptorHandshake::OnFirstRequest(TLinkChannel& channel,
                                                              const TFrame& frame, QByteArray& body)
{
    QString error;
    const auto proven = LinkWire::DecodeProven(frame.Payload, error);
    if (!proven) {
        channel.Refuse(frame, TRefusalCode::Malformed, QStringLiteral("bad request: ") + error);
        return TCheck::Malformed;
    }
    const QByteArray expected = fSelf.Key->Proof(TLinkKey::TRole::Connector, ProofContext());
    if (!TLinkKey::SameProof(proven->Proof, expected))
        return TCheck::WrongProof;
    fAuthenticated = true;
    body = proven->Body;
    return TCheck::Accepted;
}

TProofContext TAcceptorHandshake::ProofContext() const
{
    // The connector's values come first although they are the peer's here, to equal
    // TConnectorHandshake::ProofContext; a different order on one side would make the proofs
    // disagree. The salt is the one HelloReply carried.
    return {fPeerHello.Nonce,  fNonce,    fPeerHello.ManagerId, fSelf.Id, fPeerFingerprint,
            fSelf.Fingerprint, fSelf.Salt};
}

QByteArray TAcceptorHandshake::ReplyPayload(const QByteArray& body) const
{
    // A successful reply to the first request has to be built here: the connector's OnReply
    // expects a proof along with the body and fails the handshake without it. It covers the same
    // nonces as the connector's proof, under the other role.
    return LinkWire::EncodeProven(fSelf.Key->Proof(TLinkKey::TRole::Acceptor, ProofContext()),
                                  body);
}
