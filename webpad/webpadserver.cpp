/*
 * Runs the web pad's server on a network thread and ties it to a drawing session used on the UI
 * thread. A WebSocket first has to prove the token against a challenge; it is then served as a
 * channel with sealed frames, whose resources are checked on the network thread and posted to the
 * UI thread for the session's verdict, which is posted back. Both directions go through mailboxes
 * and name a pad by its channel id, not by a pointer, so late work for a pad that has left finds
 * no entry. While a verdict is pending, that pad's channel is paused.
 */
#include "webpadserver.h"

#include "actiondecoder.h"
#include "byteshares.h"
#include "drawingsession.h"
#include "lanaddresses.h"
#include "linkacceptor.h"
#include "linkauth.h"
#include "linkchannel.h"
#include "linklog.h"
#include "linkwebsocket.h"
#include "networktext.h"
#include "padhttpserver.h"
#include "quendelmessages.h"
#include "sessionmessages.h"
#include "webpadjoin.h"
#include "webpadlimits.h"
#include "webpadseal.h"
#include "webpadtoken.h"

#include <QLoggingCategory>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QtEndian>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <vector>

namespace {

Q_LOGGING_CATEGORY(lcWebPad, "quendel.webpad")

// Where a page opens its WebSocket.
const QString LinkPath = QStringLiteral("/link");

// How the log names a pad.
QString PadName(const TLinkChannel& channel)
{
    // The id tells apart several pads from one address.
    return QStringLiteral("web pad %1 #%2").arg(channel.PeerAddress().toString()).arg(channel.Id());
}

// Sends the desktop's resource `hint` to a pad, logging when the pad does not acknowledge it.
void SendResource(TLinkChannel& channel, TResourceKind kind, const QString& hint,
                  const QByteArray& value)
{
    // The callback holds the pad's name rather than the channel, so it does not depend on the
    // channel still being there when the reply, or the lack of one, is reported.
    channel.Request(TFrameType::Resource, LinkWire::EncodeResource({kind, hint, value}),
                    TetheringTimeouts::StringAck,
                    [from = PadName(channel), hint](const std::optional<TFrame>& reply) {
                        if (!reply || reply->Type != TFrameType::ResourceAck)
                            qCDebug(lcWebPad).noquote() << from << "did not acknowledge" << hint;
                    });
}

} // namespace

// "80a" fails in toUInt and "70000" in the range check; Port then keeps its value. 0 is accepted,
// and Listen makes a single try with it.
bool TWebPadSettings::SetPort(const QString& text, QString& error)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port > 65535) {
        error = QStringLiteral("the web pad's port must be 0 to 65535, not \"%1\"").arg(text);
        return false;
    }
    Port = quint16(port);
    return true;
}

bool TWebPadSettings::SetToken(const QString& text, QString& error)
{
    if (!WebPadToken::IsValid(text)) {
        error = QStringLiteral("the web pad's token must be 1 to 128 letters, digits, '-' or '_'");
        return false;
    }
    Token = text;
    return true;
}

// The settings are changed one by one: when the token is refused, a port read before it has
// already been taken. A port variable that is set but empty is an error, not a request for the
// default.
bool TWebPadSettings::ReadEnvironment(QString& error)
{
    if (qEnvironmentVariableIsSet("QUENDEL_WEB_PORT") &&
        !SetPort(qEnvironmentVariable("QUENDEL_WEB_PORT"), error))
        return false;
    if (qEnvironmentVariableIsSet("QUENDEL_WEB_TOKEN") &&
        !SetToken(qEnvironmentVariable("QUENDEL_WEB_TOKEN"), error))
        return false;
    return true;
}

// The server's part on its network thread: the listener, the HTTP server, the pads' connections
// and the limits they are held to. Made, used and deleted on that thread only; it reaches the
// UI thread through the server's UI mailbox and is reached through its network mailbox.
class TWebPadNetwork final : public QObject
{
public:
    // `replacedTokens`: those pages are told the address changed.
    TWebPadNetwork(const TWebPadSettings& settings, const QStringList& replacedTokens,
                   TWebPadServer& server);
    ~TWebPadNetwork() override;

    // The port listened on, or 0 and why.
    quint16 Listen(QString& error);
    // Lets in `token` only from now on; the pads let in with the one before go.
    void SetToken(const QString& token);
    void SetCanvasSize(QSize size);
    void SetStripBand(int rows);
    // What the session says to a pad, and its verdict on what the pad sent.
    void SendToPad(quint64 channel, const QString& hint, const QByteArray& bytes);
    void CloseJoinedAgain(quint64 channel);
    void Judged(quint64 channel, const TFrame& request, const QString& refusal);

private:
    void Admit(std::unique_ptr<QWebSocket> socket, QTcpSocket* tcp);
    void Answered(TWebPadJoin& join, std::optional<QByteArray> answer, QPointer<QTcpSocket> tcp);
    // Whether `answer` proves the token, or a replaced one, to `join`; the pad is served or
    // refused.
    bool CheckProof(TWebPadJoin& join, const QByteArray& answer, QPointer<QTcpSocket> tcp);
    bool ProvesReplacedToken(TWebPadJoin& join, const QByteArray& answer) const;
    void RefuseJoin(TWebPadJoin& join, QWebSocketProtocol::CloseCode code, const QString& reason);
    // A WebSocket that is not let in, for its refusal.
    TWebSocketConnection* NotLetIn(std::unique_ptr<QWebSocket> socket, const QHostAddress& address);
    // Whether one more pad from `address` may be let in; why not otherwise.
    bool RoomForPad(const QHostAddress& address, QString& why) const;
    // Counts the bytes held for `connection` against the pads' shared cap, as they change.
    void WatchBuffers(QWebSocket& socket, QTcpSocket* tcp, TWebSocketConnection& connection);
    void Serve(TLinkChannel* channel, TWebSocketConnection* connection);
    void SendCanvasSize(TLinkChannel& channel);
    void SendStripBand(TLinkChannel& channel);
    void TakeRequest(TLinkChannel& channel, const QString& from, const TFrame& request);
    // Hands a resource to the session; the pad's next frame waits for its verdict.
    void PostReceived(TLinkChannel& channel, const TFrame& request, const QString& hint,
                      const QByteArray& bytes, std::optional<TSceneAction> action = std::nullopt,
                      std::uint64_t number = 0);
    void PostConnectedPads();

    // A copy from the start of the run. The token, canvas size and strip band can change later, so
    // their current values are in the members below, not in here.
    const TWebPadSettings fSettings;
    QString fToken;
    // The tokens replaced in this run, and the one kept before it, latest last; bounded.
    std::deque<QString> fReplacedTokens;
    TWebPadServer& fServer; // used for its mailboxes only, and their work runs on their threads
    TPadHttpServer* const fHttp;
    // The link's limits on open connections, per address too, and its slowing of wrong
    // guesses: a wrong proof of the token counts as a wrong password does.
    TLinkAcceptor fAcceptor;
    TWebPadProofGate fProofGate;
    QSize fCanvasSize;
    int fStripBand;
    // The WebSockets' buffered bytes, by connection, and those connections.
    TByteShares fBuffered{WebPadLimits::MaxBufferedBytes};
    std::map<quint64, TWebSocketConnection*> fBuffering;
    // The pads let in, by channel id, and the WebSocket each is served over.
    struct TPad
    {
        TLinkChannel* Channel;
        TWebSocketConnection* Connection;
    };
    // Serve enters a pad and its closed handler takes it out, so a lookup by id also tells whether
    // the pad is still there.
    std::map<quint64, TPad> fPads;
};

TWebPadNetwork::TWebPadNetwork(const TWebPadSettings& settings, const QStringList& replacedTokens,
                               TWebPadServer& server)
    : fSettings(settings), fToken(settings.Token),
      fReplacedTokens(replacedTokens.begin(), replacedTokens.end()), fServer(server),
      fHttp(new TPadHttpServer(
          [this](std::unique_ptr<QWebSocket> socket, QTcpSocket* connection) {
              Admit(std::move(socket), connection);
          },
          this)),
      fCanvasSize(settings.CanvasSize), fStripBand(settings.StripBand)
{
    // The defaults stay in force except for the certificate and its key. It is done in the
    // constructor, so the HTTP server has them before Listen is called.
    if (settings.Tls) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(settings.Tls->Certificate);
        tls.setPrivateKey(settings.Tls->Key);
        fHttp->SetTls(tls);
    }
}

TWebPadNetwork::~TWebPadNetwork()
{
    // The pads go first, without calling back into what is being destroyed.
    for (TLinkChannel* channel : findChildren<TLinkChannel*>(Qt::FindDirectChildrenOnly)) {
        // QObject's own destructor would delete the children too, but only after members such as
        // fPads and fAcceptor are gone, and the closed handler uses those.
        channel->SetHandlers({});
        delete channel;
    }
    // Searched for only after the channels are deleted, so a connection that went with its channel
    // is not deleted a second time.
    for (auto* connection : findChildren<TWebSocketConnection*>(Qt::FindDirectChildrenOnly)) {
        connection->SetHandlers({});
        delete connection;
    }
    qDeleteAll(findChildren<TWebPadJoin*>(Qt::FindDirectChildrenOnly));
}

quint16 TWebPadNetwork::Listen(QString& error)
{
    const int tries = fSettings.Port == 0 ? 1 : TWebPadSettings::PortsTried;
    // Were PortsTried 10, port 8000 would be tried up to 8009, and 65530 up to 65535 instead of
    // 65539. The sum is an int, so it is capped before it could wrap in 16 bits. Port 0 gives the
    // range 0 to 0.
    const quint16 last = quint16(std::min(65535, fSettings.Port + tries - 1));
    QString why;
    if (fHttp->Listen(fSettings.Port, last, why))
        return fHttp->Port();
    error = QStringLiteral("the web pad has no port: %1 (tried %2 from %3 on)")
                .arg(why)
                .arg(tries)
                .arg(fSettings.Port);
    return 0;
}

void TWebPadNetwork::SetToken(const QString& token)
{
    // From here on proofs are checked against the new token, while the one before joins the list
    // that ProvesReplacedToken searches.
    fReplacedTokens.push_back(std::exchange(fToken, token));
    // A page whose token has dropped off this list is no longer told that the address changed; it
    // is treated as a wrong guess.
    if (fReplacedTokens.size() > WebPadLimits::ReplacedTokensKnown)
        fReplacedTokens.pop_front();
    // Each refusal takes its pad out of fPads at once.
    std::vector<QPointer<TWebSocketConnection>> open;
    for (const auto& [id, pad] : fPads)
        open.emplace_back(pad.Connection);
    // This is why the loop runs over a copy and not over fPads, whose iterators the refusals would
    // invalidate. The QPointers turn null for a connection that is deleted before its turn.
    for (const QPointer<TWebSocketConnection>& connection : open)
        if (connection)
            connection->Refuse(QWebSocketProtocol::CloseCodePolicyViolated,
                               TWebPadServer::AddressChangedText);
    qCInfo(lcWebPad).noquote() << "the pad's address changed;" << open.size()
                               << "pads let in with the one before were closed";
}

void TWebPadNetwork::SetCanvasSize(QSize size)
{
    // An unchanged size sends nothing. A pad that joins later gets the current size from Serve.
    if (size == fCanvasSize)
        return;
    fCanvasSize = size;
    for (const auto& [id, pad] : fPads)
        SendCanvasSize(*pad.Channel);
}

void TWebPadNetwork::SetStripBand(int rows)
{
    if (rows == fStripBand)
        return;
    fStripBand = rows;
    for (const auto& [id, pad] : fPads)
        SendStripBand(*pad.Channel);
}

// A socket that fAcceptor admits holds a place there, to be given back with one call of
// fAcceptor.Closed: with false as long as the pad has not been authenticated, with true
// afterwards. Each path that ends a join or a pad has to keep to that, or the counts of open
// connections drift.
void TWebPadNetwork::Admit(std::unique_ptr<QWebSocket> socket, QTcpSocket* tcp)
{
    const QHostAddress address = Ipv4Form(socket->peerAddress());
    QString why;
    if (!fAcceptor.Admit(address, why)) {
        qCWarning(lcWebPad).noquote() << "pad from" << address.toString() << "refused:" << why;
        // The page tries again later.
        auto* connection = new TWebSocketConnection(std::move(socket), this);
        connection->Refuse(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("busy: ") + why);
        return;
    }
    if (socket->requestUrl().path() != LinkPath) {
        qCWarning(lcWebPad).noquote()
            << "WebSocket from" << address.toString() << "to another path refused";
        NotLetIn(std::move(socket), address)
            ->Refuse(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("no pad here"));
        return;
    }
    // The join has this object as its parent, and the paths from Answered on delete it. The TCP
    // socket is held weakly, as it may be gone by the time an answer comes.
    new TWebPadJoin(std::move(socket), this,
                    [this, tcp = QPointer<QTcpSocket>(tcp)](TWebPadJoin& join,
                                                            std::optional<QByteArray> answer) {
                        Answered(join, std::move(answer), tcp);
                    });
}

void TWebPadNetwork::Answered(TWebPadJoin& join, std::optional<QByteArray> answer,
                              QPointer<QTcpSocket> tcp)
{
    const QHostAddress address = join.PeerAddress();
    if (!answer) {
        qCInfo(lcWebPad).noquote()
            << "pad from" << address.toString() << "did not answer the challenge";
        fAcceptor.Closed(address, false);
        join.deleteLater();
        return;
    }
    // CheckProof cuts the answer at a fixed place and relies on this: 64 bytes, 32 of nonce and 32
    // of proof. Another length is refused before any key is derived, and is not counted as a wrong
    // guess.
    if (answer->size() != WebPadSeal::AnswerSize) {
        qCWarning(lcWebPad).noquote() << "pad from" << address.toString() << "refused: an answer of"
                                      << answer->size() << "bytes";
        RefuseJoin(
            join, QWebSocketProtocol::CloseCodeProtocolError,
            QStringLiteral("the answer to the challenge is %1 bytes").arg(WebPadSeal::AnswerSize));
        return;
    }
    // The check may have to wait for its turn, so the lambda takes its own copy of the answer,
    // which is gone when this method returns.
    fProofGate.Check(
        &join, [this, &join, answer = *answer, tcp] { return CheckProof(join, answer, tcp); });
}

// Gives false for a wrong token only. A replaced token, a pad that has left meanwhile and a lack
// of room all give true, since none of them is a wrong guess.
bool TWebPadNetwork::CheckProof(TWebPadJoin& join, const QByteArray& answer,
                                QPointer<QTcpSocket> tcp)
{
    const QHostAddress address = join.PeerAddress();
    const QByteArray padNonce = answer.left(WebPadSeal::PadNonceSize);
    // The proof covers this join's own challenge, so an answer that was made for a different
    // challenge does not match even with the right token.
    const bool right = TLinkKey::SameProof(answer.mid(WebPadSeal::PadNonceSize),
                                           WebPadSeal::Proof(fToken, join.Challenge(), padNonce));
    // Looked at only after the current token has failed, since each replaced token costs a key
    // derivation and an HMAC. This path does not call WrongProof, so a page with an old address
    // adds nothing to the slowing.
    if (!right && ProvesReplacedToken(join, answer)) {
        // Not a guess: the page had the pad's address before it changed.
        qCWarning(lcWebPad).noquote()
            << "pad from" << address.toString() << "refused: its address is no longer the pad's";
        RefuseJoin(join, QWebSocketProtocol::CloseCodePolicyViolated,
                   TWebPadServer::AddressChangedText);
        return true;
    }
    if (!right) {
        const std::chrono::milliseconds delay = fAcceptor.WrongProof(address);
        qCWarning(lcWebPad).noquote() << "pad from" << address.toString() << "refused: wrong token";
        // Its place among the connections in their handshake stays taken until then, whatever
        // it sends meanwhile.
        QTimer::singleShot(delay, &join, [this, &join] {
            // The join is the timer's context object, so this does not run once the join is
            // deleted, and the reference to it holds. Until the delay is over the pad is not told
            // that its token was wrong.
            RefuseJoin(join, QWebSocketProtocol::CloseCodePolicyViolated,
                       QStringLiteral("wrong access token: open the address that Quendel "
                                      "Desktop shows"));
        });
        return false;
    }
    // The deletion must wait for the event loop: the join's challenge is still read below, to
    // derive the session's keys.
    join.deleteLater();
    std::unique_ptr<QWebSocket> socket = join.TakeSocket();
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // It left while its proof waited for its turn.
        fAcceptor.Closed(address, false);
        // No close code can reach a pad that is gone, so the socket needs no connection object;
        // its place was given back just above.
        socket.release()->deleteLater();
        return true;
    }
    // Asked only after the proof, so the numbers of open pads in `why` go to pads that know the
    // token and to nobody else.
    if (QString why; !RoomForPad(address, why)) {
        qCWarning(lcWebPad).noquote() << "pad from" << address.toString() << "refused:" << why;
        NotLetIn(std::move(socket), address)
            ->Refuse(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("busy: ") + why);
        return true;
    }
    // From here the place counts as an authenticated one, and Serve's closed handler gives it back
    // with true.
    fAcceptor.Authenticated(address);
    // Made from the same token, challenge and nonce as the proof, so the pad can derive the same
    // keys and none has to be sent.
    const WebPadSeal::TKeys keys = WebPadSeal::Keys(fToken, join.Challenge(), padNonce);
    // Taken before the move below: the object itself stays where it is and only its owner changes,
    // so the reference is still good for WatchBuffers.
    QWebSocket& webSocket = *socket;
    // The session takes its sending key first. The desktop sends with DesktopToPad and a pad with
    // PadToDesktop; in the wrong order no frame of either side would open.
    auto* connection = new TWebSocketConnection(
        std::move(socket), this,
        std::make_unique<TWebPadSession>(keys.DesktopToPad, keys.PadToDesktop));
    WatchBuffers(webSocket, tcp, *connection);
    Serve(new TLinkChannel(connection), connection);
    return true;
}

bool TWebPadNetwork::ProvesReplacedToken(TWebPadJoin& join, const QByteArray& answer) const
{
    const QByteArray padNonce = answer.left(WebPadSeal::PadNonceSize);
    const QByteArray proof = answer.mid(WebPadSeal::PadNonceSize);
    // The answer does not say which token it was made with, so each is tried in turn until one
    // fits. With no replaced tokens the result is false.
    return std::any_of(fReplacedTokens.begin(), fReplacedTokens.end(), [&](const QString& token) {
        return TLinkKey::SameProof(proof, WebPadSeal::Proof(token, join.Challenge(), padNonce));
    });
}

void TWebPadNetwork::RefuseJoin(TWebPadJoin& join, QWebSocketProtocol::CloseCode code,
                                const QString& reason)
{
    join.deleteLater();
    std::unique_ptr<QWebSocket> socket = join.TakeSocket();
    // A pad still connected gets a connection to carry the code and the reason, and NotLetIn's
    // handler gives its place back at the end. Otherwise there is nobody to tell and the place is
    // given back below. Doing both would give it back twice.
    if (socket->state() == QAbstractSocket::ConnectedState) {
        NotLetIn(std::move(socket), join.PeerAddress())->Refuse(code, reason);
        return;
    }
    fAcceptor.Closed(join.PeerAddress(), false);
    socket.release()->deleteLater();
}

TWebSocketConnection* TWebPadNetwork::NotLetIn(std::unique_ptr<QWebSocket> socket,
                                               const QHostAddress& address)
{
    auto* connection = new TWebSocketConnection(std::move(socket), this);
    // Only the third handler, for the closing, is set. It gives back the place that Admit took, so
    // this must not be used for a socket that fAcceptor turned away.
    connection->SetHandlers(
        {{}, {}, [this, address](const QString&) { fAcceptor.Closed(address, false); }});
    return connection;
}

bool TWebPadNetwork::RoomForPad(const QHostAddress& address, QString& why) const
{
    const auto fromThere = std::count_if(fPads.begin(), fPads.end(), [&](const auto& pad) {
        return pad.second.Channel->PeerAddress() == address;
    });
    // The new pad is not in fPads yet, hence `>=`: with a limit of 8, the eighth pad gets in and
    // the ninth does not. Pads still in their join are not counted here. `why` is set only when
    // the result is false.
    if (int(fPads.size()) >= WebPadLimits::MaxPads)
        why = QStringLiteral("%1 pads are open").arg(fPads.size());
    else if (fromThere >= WebPadLimits::MaxPadsPerAddress)
        why = QStringLiteral("%1 pads from that address are open").arg(fromThere);
    else
        return true;
    return false;
}

void TWebPadNetwork::WatchBuffers(QWebSocket& socket, QTcpSocket* tcp,
                                  TWebSocketConnection& connection)
{
    // The connection's address is unique while the connection lives, and its entry is removed on
    // `destroyed`, before another object can get the same address.
    const auto id = quint64(quintptr(&connection));
    fBuffering.emplace(id, &connection);
    // A frame on its way in waits whole in the TCP socket; the frames of a message sent in
    // several wait in the WebSocket; whole messages wait in the connection while it is paused.
    auto fragments = std::make_shared<qint64>(0);
    // With 1000 bytes in the TCP socket, 4000 in earlier frames and 500 in waiting messages, 5500
    // is held. The lambda is copied into several signal connections, so `fragments` is shared: all
    // copies must read the one number that the frame handler changes.
    const auto count = [this, id, tcp = QPointer(tcp), fragments, &connection] {
        const qint64 held =
            (tcp ? tcp->bytesAvailable() : 0) + *fragments + connection.WaitingBytes();
        // The id that comes back, if any, need not be this connection's own: a pad that has just
        // grown a little can bring about the closing of a different one that holds more.
        const std::optional<quint64> most = fBuffered.Set(id, held);
        if (!most)
            return;
        TWebSocketConnection* const evicted = fBuffering.at(*most);
        fBuffered.Remove(*most);
        fBuffering.erase(*most);
        evicted->Refuse(QWebSocketProtocol::CloseCodeTooMuchData,
                        QStringLiteral("frame rejected: the pads hold more than %1 bytes together, "
                                       "this one the most")
                            .arg(WebPadLimits::MaxBufferedBytes));
    };
    // Two frames of 1000 bytes make 2000; the last frame of the message sets this back to 0,
    // because the message is then whole and no longer waits in parts.
    connect(&socket, &QWebSocket::binaryFrameReceived, &connection,
            [fragments, count](const QByteArray& frame, bool last) {
                *fragments = last ? 0 : *fragments + frame.size();
                count();
            });
    connect(&socket, &QWebSocket::binaryMessageReceived, &connection, count);
    // Without a TCP socket only the message parts and the waiting messages are counted.
    if (tcp)
        connect(tcp, &QIODevice::readyRead, &connection, count);
    // fBuffering holds plain pointers, so an entry must not outlive its connection.
    connect(&connection, &QObject::destroyed, this, [this, id] {
        fBuffered.Remove(id);
        fBuffering.erase(id);
    });
}

void TWebPadNetwork::Serve(TLinkChannel* channel, TWebSocketConnection* connection)
{
    channel->SetMaxPayload(LinkWire::MaxFramePayload);
    const QString from = PadName(*channel);
    channel->SetHandlers({[this, from](TLinkChannel& channel, const TFrame& request) {
                              TakeRequest(channel, from, request);
                          },
                          [this, from](TLinkChannel& channel, const QString& why) {
                              qCInfo(lcWebPad).noquote()
                                  << from << "left:" << NetworkText::OneLine(why);
                              fAcceptor.Closed(channel.PeerAddress(), true);
                              // This removes the entry only, not the channel, whose id is still
                              // read below. It has to come before PostConnectedPads, or the pad
                              // that left would still be counted.
                              fPads.erase(channel.Id());
                              fServer.fUiMailbox->Post([server = &fServer, id = channel.Id()] {
                                  server->PadClosed(id);
                              });
                              PostConnectedPads();
                          }});
    qCInfo(lcWebPad).noquote() << from << "connected";
    // Entered before PostConnectedPads counts fPads, and before the session can answer this pad
    // through SendToPad, which looks it up here.
    fPads.emplace(channel->Id(), TPad{channel, connection});
    // Received finds a pad only after PadOpened has entered it in fConnections, so this is posted
    // ahead of anything the pad sends.
    fServer.fUiMailbox->Post(
        [server = &fServer, id = channel->Id(), from] { server->PadOpened(id, from); });
    PostConnectedPads();

    // A new pad is given the values as they stand now; later changes reach it through
    // SetCanvasSize and SetStripBand.
    SendResource(*channel, TResourceKind::String, QuendelMessages::DesktopName,
                 fSettings.DesktopName.toUtf8());
    SendCanvasSize(*channel);
    SendStripBand(*channel);
}

void TWebPadNetwork::SendCanvasSize(TLinkChannel& channel)
{
    // Width, then height, each in 32 bits, little-endian: 1920 by 1080 goes out as 80 07 00 00 38
    // 04 00 00.
    QByteArray size(8, Qt::Uninitialized);
    qToLittleEndian(quint32(fCanvasSize.width()), size.data());
    qToLittleEndian(quint32(fCanvasSize.height()), size.data() + 4);
    SendResource(channel, TResourceKind::Stream, QuendelMessages::CanvasSize, size);
}

void TWebPadNetwork::SendStripBand(TLinkChannel& channel)
{
    // 24 rows go out as 18 00 00 00.
    QByteArray rows(4, Qt::Uninitialized);
    qToLittleEndian(quint32(fStripBand), rows.data());
    SendResource(channel, TResourceKind::Stream, QuendelMessages::StripBand, rows);
}

// Checks what a pad sends in steps, cheapest first, and answers it: a fault found here is refused
// at once, an unknown resource is acknowledged, and the rest is answered by Judged after the
// session has had its say.
void TWebPadNetwork::TakeRequest(TLinkChannel& channel, const QString& from, const TFrame& request)
{
    if (request.Type != TFrameType::Resource) {
        channel.Refuse(request, TRefusalCode::Unexpected,
                       QStringLiteral("a pad sends resources only"));
        return;
    }
    QString error;
    const std::optional<TResourceMessage> resource =
        LinkWire::DecodeResource(request.Payload, error);
    if (!resource) {
        channel.Refuse(request, TRefusalCode::Malformed, error);
        return;
    }
    const bool update = resource->Hint == QuendelMessages::SceneUpdate ||
                        resource->Hint == QuendelMessages::NumberedUpdate;
    const bool session =
        resource->Hint == QuendelMessages::Join || resource->Hint == QuendelMessages::Follow;
    // An unknown hint, or a known one that is not a stream, is acknowledged and dropped. The
    // sender sees no error, and the UI thread is not bothered.
    if (!(update || session) || resource->Kind != TResourceKind::Stream) {
        qCInfo(lcWebPad).noquote()
            << "resource" << LinkLog::Quoted(resource->Hint) << "from" << from << "ignored";
        channel.Reply(request, TFrameType::ResourceAck);
        return;
    }
    // These go on as raw bytes and without an action, which is how Received knows to call the
    // session's Receive and not ReceiveAction.
    if (session)
        return PostReceived(channel, request, resource->Hint, resource->Value);
    // Exactly one action, or the page is told why not; decoded here, off the UI thread.
    std::uint64_t number = 0;
    qsizetype at = 0;
    // A plain update keeps the number 0 and its action starts at byte 0; a numbered one brings its
    // own number and the place where its action starts.
    if (resource->Hint == QuendelMessages::NumberedUpdate) {
        QString error;
        const std::optional<SessionMessages::TNumberedAction> numbered =
            SessionMessages::DecodeNumberedUpdate(resource->Value, error);
        if (!numbered) {
            channel.Refuse(request, TRefusalCode::Malformed,
                           QStringLiteral("action refused: ") + error);
            return;
        }
        number = numbered->Number;
        at = numbered->ActionAt;
    }
    TDecodedAction decoded = TDecodedAction::Decode(resource->Value, at);
    // One action followed by 3 more bytes is refused with "3 bytes after it". An error from the
    // decoding itself comes first and is not overwritten.
    if (decoded.Error.isEmpty() && decoded.Trailing > 0)
        decoded.Error = QStringLiteral("%1 bytes after it").arg(decoded.Trailing);
    if (!decoded.Error.isEmpty()) {
        channel.Refuse(request, TRefusalCode::Malformed,
                       QStringLiteral("action refused: ") + decoded.Error);
        return;
    }
    // The bytes are left empty, since the decoded action stands for them.
    PostReceived(channel, request, resource->Hint, {}, std::move(decoded.Action), number);
}

void TWebPadNetwork::PostReceived(TLinkChannel& channel, const TFrame& request, const QString& hint,
                                  const QByteArray& bytes, std::optional<TSceneAction> action,
                                  std::uint64_t number)
{
    // Taken on the UI thread; until then this pad's next frame waits.
    channel.SetPaused(true);
    // Everything is captured by value, and the channel by its id only, because the channel may
    // close before the UI thread gets to this. Of the request just the number goes along, enough
    // to answer it later. `mutable` lets the action be moved on rather than copied.
    fServer.fUiMailbox->Post([server = &fServer, id = channel.Id(), seq = request.Seq, hint, bytes,
                              action = std::move(action), number]() mutable {
        server->Received(id, seq, hint, bytes, std::move(action), number);
    });
}

void TWebPadNetwork::Judged(quint64 channel, const TFrame& request, const QString& refusal)
{
    const auto pad = fPads.find(channel);
    if (pad == fPads.end())
        return;
    // Only the accepted path below ends the pause that PostReceived began; after a refusal the
    // channel stays paused.
    if (!refusal.isEmpty()) {
        pad->second.Channel->Refuse(request, TRefusalCode::Malformed, refusal);
        return;
    }
    // Answered before the pause ends: resuming may take the next waiting frame at once, and its
    // answer would then overtake this one.
    pad->second.Channel->Reply(request, TFrameType::ResourceAck);
    pad->second.Channel->SetPaused(false);
}

void TWebPadNetwork::SendToPad(quint64 channel, const QString& hint, const QByteArray& bytes)
{
    const auto pad = fPads.find(channel);
    if (pad != fPads.end())
        SendResource(*pad->second.Channel, TResourceKind::Stream, hint, bytes);
}

void TWebPadNetwork::CloseJoinedAgain(quint64 channel)
{
    const auto pad = fPads.find(channel);
    if (pad != fPads.end())
        pad->second.Connection->Refuse(QWebSocketProtocol::CloseCodePolicyViolated,
                                       TWebPadServer::JoinedAgainText);
}

void TWebPadNetwork::PostConnectedPads()
{
    // The count is taken here and travels as a number. Reading fPads inside the lambda would do so
    // on the UI thread, while this thread may be changing it.
    fServer.fUiMailbox->Post(
        [server = &fServer, pads = int(fPads.size())] { server->SetConnectedPads(pads); });
}

// A pad as the session sees it: what the session sends goes to the pad's channel on the network
// thread.
class TWebPadServer::TOutlet final : public TSessionOutlet
{
public:
    TOutlet(TWebPadServer& server, quint64 channel) : fServer(server), fChannel(channel) {}

    void Send(const QString& hint, const QByteArray& bytes) override
    {
        // fNetwork is set here, because outlets are made in PadOpened, which only a running
        // network posts. The destructor's work, which deletes the network, is posted after this
        // and so runs later.
        fServer.fNetworkMailbox.Post([network = fServer.fNetwork, channel = fChannel, hint, bytes] {
            network->SendToPad(channel, hint, bytes);
        });
    }
    void JoinedElsewhere() override
    {
        fServer.fNetworkMailbox.Post([network = fServer.fNetwork, channel = fChannel] {
            network->CloseJoinedAgain(channel);
        });
    }

private:
    // The session that holds this outlet lives on the server's thread, and the server closes
    // every connection of it before it goes.
    TWebPadServer& fServer;
    const quint64 fChannel;
};

TWebPadServer::TWebPadServer(TWebPadSettings settings, TDrawingSession* session, QObject* parent)
    : QObject(parent), fSettings(std::move(settings)), fSession(session),
      fUiMailbox(new TLinkMailbox(this))
{
    fThread.setObjectName(QStringLiteral("quendel-webpad"));
    // Work posted to this mailbox runs on fThread. An object with a parent cannot be moved to
    // another thread, so this one must have none, unlike fUiMailbox, which stays with the server
    // as its child.
    fNetworkMailbox.moveToThread(&fThread);
}

TWebPadServer::~TWebPadServer()
{
    // The session's outlets refer to this server, so their connections are closed first, even if
    // the thread is not running any more.
    for (const auto& [channel, connection] : fConnections)
        if (fSession)
            fSession->Close(connection);
    // Either Start was not called or it failed and stopped the thread again; in both cases there
    // is no network to delete.
    if (!fThread.isRunning())
        return;
    // Only this thread posts to the network mailbox, so what it posted before runs first and
    // nothing comes after. Work for this thread still queued goes with the UI mailbox, unrun.
    fNetworkMailbox.Post([network = fNetwork] {
        // Deleted on the thread it was made on, where its sockets live. The quit comes in the same
        // piece of work, after the deletion, and ends the wait below.
        delete network;
        QThread::currentThread()->quit();
    });
    // Work posted earlier may still use this server, and a QThread must not be destroyed while it
    // runs.
    fThread.wait();
}

bool TWebPadServer::Start(QString& error)
{
    // A second call while the server runs changes nothing and succeeds.
    if (fThread.isRunning())
        return true;
    // A token given in the settings is used as it is, and the token file is then neither read nor
    // written.
    if (fSettings.Token.isEmpty() && !TakeKeptToken(error))
        return false;
    fThread.start();
    // Listening is quick and local: the UI thread waits for its outcome.
    std::promise<QString> listened;
    std::future<QString> outcome = listened.get_future();
    // The lambda refers to locals of this function, which is sound because the function waits for
    // the outcome before it returns.
    fNetworkMailbox.Post([this, &listened] {
        // Made inside the posted work so that the network and its children belong to the network
        // thread.
        auto network = std::make_unique<TWebPadNetwork>(fSettings, fReplacedTokens, *this);
        QString why;
        fPort = network->Listen(why);
        // If no port was found, the unique_ptr deletes the network right here on its own thread.
        // Both members are written before set_value, so the UI thread sees them once get() has
        // returned.
        if (fPort != 0)
            fNetwork = network.release();
        listened.set_value(why);
    });
    error = outcome.get();
    if (fNetwork)
        return true;
    // With the thread stopped, isRunning() is false again, so Start can be called once more and
    // the destructor finds nothing to end.
    fThread.quit();
    fThread.wait();
    return false;
}

bool TWebPadServer::TakeKeptToken(QString& error)
{
    QString kept;
    QString why;
    // A file that holds no token is replaced when a new token is asked for anyway.
    if (!WebPadToken::Read(fSettings.TokenFile, kept, why) && !fSettings.NewToken) {
        error = why;
        return false;
    }
    // An empty `kept` after a successful read means that there is no token yet, so one is made
    // below just as if a new one had been asked for.
    if (!kept.isEmpty() && !fSettings.NewToken) {
        fSettings.Token = kept;
        return true;
    }
    const QString token = WebPadToken::New();
    // Written to the file before it is used: if that fails, the settings keep what they had and no
    // address is given out that the next start would not know.
    if (!WebPadToken::Keep(fSettings.TokenFile, token, error))
        return false;
    // Handed to the network in Start, so a page that still has the token from before is told that
    // the address changed.
    if (!kept.isEmpty())
        fReplacedTokens.append(kept);
    fSettings.Token = token;
    return true;
}

bool TWebPadServer::NewToken(QString& error)
{
    const QString token = WebPadToken::New();
    if (!WebPadToken::Keep(fSettings.TokenFile, token, error))
        return false;
    // Before Start there is no network and the new token simply waits in the settings. A running
    // network puts the old token on its own list of replaced ones.
    if (fNetwork)
        fNetworkMailbox.Post([network = fNetwork, token] { network->SetToken(token); });
    fSettings.Token = token;
    // Emitted after the settings have changed, so a slot that calls Addresses() gets the new
    // token.
    Q_EMIT TokenChanged();
    return true;
}

void TWebPadServer::SetCanvasSize(QSize size)
{
    // Stored even without a network, so that a later Start hands it over.
    fSettings.CanvasSize = size;
    if (fNetwork)
        fNetworkMailbox.Post([network = fNetwork, size] { network->SetCanvasSize(size); });
}

void TWebPadServer::SetStripBand(int rows)
{
    fSettings.StripBand = rows;
    if (fNetwork)
        fNetworkMailbox.Post([network = fNetwork, rows] { network->SetStripBand(rows); });
}

void TWebPadServer::PadOpened(quint64 channel, const QString& name)
{
    // Without a session the pad gets no entry, and PadClosed and Received later pass over it.
    if (fSession)
        fConnections[channel] = fSession->Open(std::make_shared<TOutlet>(*this, channel), name);
}

void TWebPadServer::PadClosed(quint64 channel)
{
    const auto found = fConnections.find(channel);
    if (found == fConnections.end())
        return;
    if (fSession)
        fSession->Close(found->second);
    fConnections.erase(found);
}

void TWebPadServer::Received(quint64 channel, quint32 request, const QString& hint,
                             const QByteArray& bytes, std::optional<TSceneAction> action,
                             std::uint64_t number)
{
    const auto found = fConnections.find(channel);
    TSessionVerdict verdict;
    // A pad without an entry, or a session that is gone, leaves the default verdict, which is
    // posted all the same: without it the pad's channel would stay paused. An action is present
    // only for scene updates; joining and following go through Receive with their bytes.
    if (found != fConnections.end() && fSession)
        verdict = action ? fSession->ReceiveAction(found->second, number, std::move(*action))
                         : fSession->Receive(found->second, hint, true, bytes);
    // The frame is rebuilt from its type and number with an empty payload, as the original stayed
    // on the network thread.
    fNetworkMailbox.Post([network = fNetwork, channel, request, refusal = verdict.Refusal] {
        network->Judged(channel, TFrame{TFrameType::Resource, request, {}}, refusal);
    });
}

void TWebPadServer::SetConnectedPads(int pads)
{
    // Stored before the signal, so a slot that asks this object gets the new count.
    fPads = pads;
    Q_EMIT ConnectedPadsChanged(pads);
}

QStringList TWebPadServer::Addresses() const
{
    QList<QHostAddress> hosts = TLanAddresses().Ordered();
    // With no address on the local network the loopback address is used, so the list is not empty.
    if (hosts.isEmpty())
        hosts << QHostAddress(QHostAddress::LocalHost);
    QStringList addresses;
    // The port is the one Listen really got, which can lie above the one in the settings. The
    // token stands behind the '#', and a browser does not send that part of an address in its HTTP
    // requests.
    for (const QHostAddress& host : hosts)
        addresses << QStringLiteral("%1://%2:%3/#%4")
                         .arg(fSettings.Tls ? "https" : "http", host.toString())
                         .arg(fPort)
                         .arg(fSettings.Token);
    return addresses;
}
