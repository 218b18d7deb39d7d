#include "linkhandshake.h"

namespace {

QString RefusalText(const TFrame& reply)
{
    QString error;
    const auto refusal = LinkWire::DecodeRefusal(reply.Payload, error);
    return refusal ? QStringLiteral("refused: ") + refusal->Text
                   : QStringLiteral("malformed refusal: ") + error;
}

} // namespace

std::optional<TOpenedChannel> OpenChannel(const TLinkIdentity& self, const QHostAddress& address,
                                          quint16 port, TFrameType request, const QByteArray& body,
                                          TLinkChannel::THandlers handlers,
                                          std::chrono::milliseconds timeout, QString& error)
{
    TOpenedChannel opened;
    opened.Channel = TLinkChannel::Connect(address, port, std::move(handlers), timeout, error);
    if (!opened.Channel)
        return std::nullopt;
    auto fail = [&](const QString& why) {
        error = why;
        opened.Channel->Close();
        return std::nullopt;
    };

    const QByteArray nonce = TLinkKey::NewNonce();
    const auto helloReply = opened.Channel->Request(
        TFrameType::Hello, LinkWire::EncodeHello({self.Id, self.Port, nonce, self.Text}), timeout);
    if (!helloReply)
        return fail(QStringLiteral("no answer to Hello"));
    if (helloReply->Type != TFrameType::HelloReply)
        return fail(RefusalText(*helloReply));
    const auto hello = LinkWire::DecodeHello(helloReply->Payload, error);
    if (!hello)
        return fail(QStringLiteral("bad Hello reply: ") + error);
    opened.Hello = *hello;

    const QByteArray proof =
        self.Key->Proof(TLinkKey::TRole::Connector, nonce, hello->Nonce, self.Id, hello->ManagerId);
    const auto reply =
        opened.Channel->Request(request, LinkWire::EncodeProven(proof, body), timeout);
    if (!reply)
        return fail(QStringLiteral("no answer"));
    if (reply->Type != ReplyTypeOf(request))
        return fail(RefusalText(*reply));
    const auto proven = LinkWire::DecodeProven(reply->Payload, error);
    if (!proven)
        return fail(QStringLiteral("bad reply: ") + error);
    const QByteArray expected =
        self.Key->Proof(TLinkKey::TRole::Acceptor, nonce, hello->Nonce, self.Id, hello->ManagerId);
    if (!TLinkKey::SameProof(proven->Proof, expected))
        return fail(QStringLiteral("the other side does not know the password"));
    opened.ReplyBody = proven->Body;
    return opened;
}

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
    fPeerHello = *hello;
    fNonce = TLinkKey::NewNonce();
    channel.Reply(frame, TFrameType::HelloReply,
                  LinkWire::EncodeHello({fSelf.Id, fSelf.Port, fNonce, fSelf.Text}));
    return true;
}

std::optional<QByteArray> TAcceptorHandshake::OnFirstRequest(TLinkChannel& channel,
                                                             const TFrame& frame)
{
    QString error;
    const auto proven = LinkWire::DecodeProven(frame.Payload, error);
    if (!proven) {
        channel.Refuse(frame, TRefusalCode::Malformed, QStringLiteral("bad request: ") + error);
        return std::nullopt;
    }
    const QByteArray expected = fSelf.Key->Proof(TLinkKey::TRole::Connector, fPeerHello.Nonce,
                                                 fNonce, fPeerHello.ManagerId, fSelf.Id);
    if (!TLinkKey::SameProof(proven->Proof, expected)) {
        channel.Refuse(frame, TRefusalCode::BadPassword,
                       QStringLiteral("wrong password from '%1'").arg(fPeerHello.ManagerText));
        return std::nullopt;
    }
    fAuthenticated = true;
    channel.FinishHandshake();
    return proven->Body;
}

QByteArray TAcceptorHandshake::ReplyPayload(const QByteArray& body) const
{
    return LinkWire::EncodeProven(fSelf.Key->Proof(TLinkKey::TRole::Acceptor, fPeerHello.Nonce,
                                                   fNonce, fPeerHello.ManagerId, fSelf.Id),
                                  body);
}
