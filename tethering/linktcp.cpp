#include "linktcp.h"

#include "linkcertificate.h"
#include "linklog.h"
#include "socketlistener.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

void EnableKeepAlive(QTcpSocket& socket)
{
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const int fd = static_cast<int>(socket.socketDescriptor());
    const int idle = LinkLimits::KeepAliveIdleSeconds;
    const int interval = LinkLimits::KeepAliveIntervalSeconds;
    const int probes = LinkLimits::KeepAliveProbes;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

} // namespace

TTcpConnection::TTcpConnection(QTcpSocket* socket, const QHostAddress& peer, bool connected,
                               TByteBudget& budget, QObject* parent)
    : TLinkConnection(parent), fSocket(socket), fPeerAddress(Ipv4Form(peer)),
      fReader(LinkWire::MaxHandshakePayload, &budget)
{
    socket->setParent(this);
    socket->setReadBufferSize(LinkLimits::ReadAheadBytes);
    connect(socket, &QTcpSocket::readyRead, this, &TTcpConnection::ReadFrames);
    // A frame that waits for the budget is read on once bytes come free.
    connect(&budget, &TByteBudget::Freed, this, [this] {
        if (fWaitingForBudget)
            ReadFrames();
    });
    auto* progress = new QTimer(this);
    connect(progress, &QTimer::timeout, this, [this] {
        if (fReader.Stalled(Paused()))
            Finish(QStringLiteral("frame rejected: fewer than %1 bytes of it came in %2 ms")
                       .arg(LinkLimits::MinFrameProgressBytes)
                       .arg(LinkLimits::FrameProgressPeriod.count()));
    });
    progress->start(LinkLimits::FrameProgressPeriod);
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        const qsizetype partial = fReader.PendingBytes();
        Finish(!fSocketError.isEmpty() ? fSocketError
               : partial ? QStringLiteral("frame rejected: connection ended %1 bytes into a frame")
                               .arg(partial)
                         : QStringLiteral("closed by the other side"));
    });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
                if (error == QAbstractSocket::RemoteHostClosedError)
                    return;
                // Ended on the next turn of the event loop: a TLS socket reports a failed
                // handshake from inside its own processing, which closing it there would crash.
                fSocketError = fSocket->errorString();
                QMetaObject::invokeMethod(
                    this, [this] { Finish(fSocketError); }, Qt::QueuedConnection);
            });
    auto* tls = qobject_cast<QSslSocket*>(socket);
    if (tls)
        connect(tls, &QSslSocket::encrypted, this, [this, tls] {
            // A client may send none: it then has no fingerprint, and no Hello of it is heard.
            if (const QSslCertificate presented = tls->peerCertificate(); !presented.isNull())
                fPeerFingerprint = TLinkCertificate::FingerprintOf(presented);
        });
    if (connected) {
        OnSocketConnected();
    } else {
        const auto up = [this] {
            OnSocketConnected();
            if (fHandlers.OnConnected)
                fHandlers.OnConnected();
        };
        if (tls)
            connect(tls, &QSslSocket::encrypted, this, up);
        else
            connect(socket, &QTcpSocket::connected, this, up);
    }
}

void TTcpConnection::OnSocketConnected()
{
    fPeerAddress = Ipv4Form(fSocket->peerAddress());
    fReader.SetHolder(fPeerAddress);
    fSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    EnableKeepAlive(*fSocket);
}

void TTcpConnection::Send(const TFrame& frame)
{
    if (fClosed)
        return;
    // In the clear, written at once rather than on the socket's next turn of the event loop: a
    // frame is usually all there is to send, and the other side is waiting for it. A TLS
    // socket flushes on that next turn by itself; flushing it here, inside the handling of a
    // frame it decrypted, could leave the frames it had still to decrypt unread until more
    // bytes came.
    fSocket->write(EncodeFrame(frame));
    if (!qobject_cast<QSslSocket*>(fSocket))
        fSocket->flush();
}

void TTcpConnection::StartServerTls(const QSslConfiguration& tls)
{
    fServerTls = tls;
}

void TTcpConnection::ChooseTls()
{
    // The first byte of a TLS record that opens a handshake; a link frame never starts so.
    constexpr char TlsHandshakeRecord = 0x16;
    char first = 0;
    if (fSocket->peek(&first, 1) < 1)
        return;
    const QSslConfiguration tls = *std::exchange(fServerTls, std::nullopt);
    if (first != TlsHandshakeRecord) {
        fRefusingClear = true;
        RefuseInTheClear();
        return;
    }
    auto* socket = static_cast<QSslSocket*>(fSocket);
    socket->setSslConfiguration(tls);
    socket->startServerEncryption();
}

std::optional<TFrame> TTcpConnection::NextFrame()
{
    TFrame frame;
    QString error;
    const TFrameReader::TResult result = fReader.Next(*fSocket, frame, error);
    fWaitingForBudget = result == TFrameReader::TResult::Waiting;
    switch (result) {
    case TFrameReader::TResult::NeedMore:
    case TFrameReader::TResult::Waiting:
        return std::nullopt;
    case TFrameReader::TResult::Error:
        Finish(QStringLiteral("frame rejected: ") + error);
        return std::nullopt;
    case TFrameReader::TResult::Frame:
        break;
    }
    return frame;
}

void TTcpConnection::RefuseInTheClear()
{
    const std::optional<TFrame> request = NextFrame();
    if (!request)
        return;
    const QString why = QStringLiteral("link protocol version %1 required: this side speaks it "
                                       "over TLS only, and the other side spoke in the clear")
                            .arg(LinkWire::Version);
    fSocket->write(EncodeFrame({TFrameType::Refusal, request->Seq,
                                LinkWire::EncodeRefusal({TRefusalCode::Malformed, why})}));
    Finish(why);
}

void TTcpConnection::ReadFrames()
{
    if (fRefusingClear)
        return RefuseInTheClear();
    if (fServerTls)
        return ChooseTls();
    const QPointer<TTcpConnection> alive(this);
    while (alive && !fClosed && !Paused()) {
        std::optional<TFrame> frame = NextFrame();
        if (!frame)
            return;
        if (fHandlers.OnFrame)
            fHandlers.OnFrame(std::move(*frame));
    }
}

void TTcpConnection::Close()
{
    Finish({});
}

void TTcpConnection::Finish(const QString& why)
{
    if (fClosed)
        return;
    fClosed = true;
    fSocket->disconnect(this);
    // What was written still goes out (a refusal reaches its reader), so the socket outlives
    // this object until it is closed, for a handshake's time at most.
    fSocket->setParent(parent());
    fSocket->flush();
    fSocket->disconnectFromHost();
    DeleteWhenClosed(fSocket);
    RaiseClosed(why);
}

TTcpTransport::TTcpTransport() = default;

TTcpTransport::~TTcpTransport() = default;

void TTcpTransport::SetCertificate(const QSslCertificate& certificate, const QSslKey& key)
{
    fServerTls = TlsConfiguration(certificate, key, QSslSocket::SslServerMode);
    fClientTls = TlsConfiguration(certificate, key, QSslSocket::SslClientMode);
}

QSslConfiguration TTcpTransport::TlsConfiguration(const QSslCertificate& certificate,
                                                  const QSslKey& key, QSslSocket::SslMode side)
{
    QSslConfiguration tls;
    tls.setProtocol(QSsl::TlsV1_3OrLater);
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    // Certificates are self-signed and pinned by the policy: the acceptor asks for one and checks
    // nothing, and the connector has no name to check one against.
    tls.setPeerVerifyMode(side == QSslSocket::SslServerMode ? QSslSocket::QueryPeer
                                                            : QSslSocket::VerifyNone);
    return tls;
}

bool TTcpTransport::Listen(quint16 first, quint16 last, QObject* parent, TAccepted onAccepted,
                           QString& error)
{
    auto* listener = new TSocketListener(
        QStringLiteral("the link"), lcLink(),
        [this, parent, onAccepted](qintptr descriptor) {
            QTcpSocket* socket = fServerTls ? new QSslSocket : new QTcpSocket;
            // A connection reset before it was accepted has no peer left: nothing to serve,
            // and no address to count it against or to log.
            const bool taken = socket->setSocketDescriptor(descriptor);
            if (!taken || socket->peerAddress().isNull()) {
                delete socket; // closes the descriptor once taken
                if (!taken)
                    ::close(static_cast<int>(descriptor));
                return;
            }
            auto* connection =
                new TTcpConnection(socket, socket->peerAddress(), true, fBudget, parent);
            if (fServerTls)
                connection->StartServerTls(*fServerTls);
            onAccepted(connection);
        },
        parent);
    // A burst of connections beyond the backlog drops SYNs, and each dropped one waits a second
    // for its retry: a storm of connect-and-reset must not delay the real peers behind it.
    if (!listener->Listen(QHostAddress::AnyIPv4, first, last, LinkLimits::ListenBacklog, error)) {
        delete listener;
        return false;
    }
    fListener = listener;
    return true;
}

quint16 TTcpTransport::Port() const
{
    return fListener ? fListener->Port() : 0;
}

void TTcpTransport::StopListening()
{
    delete std::exchange(fListener, nullptr);
}

TLinkConnection* TTcpTransport::Connect(const QHostAddress& address, quint16 port, QObject* parent)
{
    QTcpSocket* socket = fClientTls ? new QSslSocket : new QTcpSocket;
    socket->setProxy(QNetworkProxy::NoProxy); // a link on the local network, never proxied
    if (!fSourceAddress.isNull())
        socket->bind(fSourceAddress, 0);
    auto* connection = new TTcpConnection(socket, address, false, fBudget, parent);
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
        tls->setSslConfiguration(*fClientTls);
        tls->connectToHostEncrypted(address.toString(), port);
    } else {
        socket->connectToHost(address, port);
    }
    return connection;
}
