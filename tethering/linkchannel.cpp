#include "linkchannel.h"

#include "linklog.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<quint64> NextChannelId{1};
// Qt reads ahead of the frame at hand no further than this.
constexpr qint64 ReadAheadBytes = 256 * 1024;
// Requests one channel lets wait for replies at once; more are refused at the call.
constexpr std::size_t MaxWaitingRequests = 64;

// A peer that vanishes without closing is noticed after about a minute: 30 s idle, then three
// probes 10 s apart.
void EnableKeepAlive(QTcpSocket& socket)
{
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const int fd = static_cast<int>(socket.socketDescriptor());
    const int idle = 30, interval = 10, probes = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// A channel joins its thread when destroyed, so it must never be destroyed on that thread.
void DestroyChannel(TLinkChannel* channel)
{
    if (channel->OnOwnThread())
        std::thread([channel] { delete channel; }).detach();
    else
        delete channel;
}

QHostAddress Ipv4Form(const QHostAddress& address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

} // namespace

TLinkChannel::TLinkChannel(THandlers handlers)
    : fId(NextChannelId++), fHandlers(std::move(handlers))
{
    fThread.setObjectName(QStringLiteral("quendel-link-%1").arg(fId));
    fAnchor.moveToThread(&fThread);
    fThread.start();
}

TLinkChannel::~TLinkChannel()
{
    Close();
    fThread.wait();
}

std::shared_ptr<TLinkChannel> TLinkChannel::Start(THandlers handlers)
{
    return std::shared_ptr<TLinkChannel>(new TLinkChannel(std::move(handlers)), DestroyChannel);
}

std::shared_ptr<TLinkChannel> TLinkChannel::Accept(qintptr descriptor, THandlers handlers,
                                                   std::chrono::milliseconds deadline)
{
    auto channel = Start(std::move(handlers));
    channel->Post([channel = channel.get(), descriptor, deadline] {
        auto* socket = new QTcpSocket(&channel->fAnchor);
        if (!socket->setSocketDescriptor(descriptor)) {
            channel->Close(QStringLiteral("cannot take the accepted socket: ") +
                           socket->errorString());
            return;
        }
        channel->fDeadline = new QTimer(&channel->fAnchor);
        channel->fDeadline->setSingleShot(true);
        QObject::connect(
            channel->fDeadline, &QTimer::timeout, &channel->fAnchor, [channel, deadline] {
                channel->Close(
                    QStringLiteral("handshake not finished within %1 ms").arg(deadline.count()));
            });
        channel->fDeadline->start(deadline);
        channel->SetUp(socket);
    });
    return channel;
}

std::shared_ptr<TLinkChannel> TLinkChannel::Connect(const QHostAddress& address, quint16 port,
                                                    THandlers handlers,
                                                    std::chrono::milliseconds timeout,
                                                    QString& error)
{
    auto channel = Start(std::move(handlers));
    channel->Post([channel = channel.get(), address, port] {
        auto* socket = new QTcpSocket(&channel->fAnchor);
        socket->setProxy(QNetworkProxy::NoProxy); // a link on the local network, never proxied
        QObject::connect(socket, &QTcpSocket::connected, &channel->fAnchor, [channel, socket] {
            socket->disconnect(&channel->fAnchor); // SetUp wires the connected socket anew
            channel->SetUp(socket);
        });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, &channel->fAnchor,
                         [channel, socket] { channel->Close(socket->errorString()); });
        channel->fSocket = socket;
        socket->connectToHost(address, port);
    });
    std::unique_lock lock(channel->fMutex);
    channel->fChanged.wait_for(lock, timeout,
                               [&] { return channel->fConnected || channel->fClosed; });
    if (channel->fConnected && !channel->fClosed)
        return channel;
    error = channel->fClosed ? QStringLiteral("connection refused or failed")
                             : QStringLiteral("no connection within %1 ms").arg(timeout.count());
    lock.unlock();
    channel->Close();
    return nullptr;
}

void TLinkChannel::Post(std::function<void()> work)
{
    QMetaObject::invokeMethod(&fAnchor, std::move(work), Qt::QueuedConnection);
}

void TLinkChannel::SetUp(QTcpSocket* socket)
{
    fSocket = socket;
    socket->setReadBufferSize(ReadAheadBytes);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    EnableKeepAlive(*socket);
    QObject::connect(socket, &QTcpSocket::readyRead, &fAnchor, [this] { ReadFrames(); });
    QObject::connect(socket, &QTcpSocket::disconnected, &fAnchor, [this] {
        const qsizetype partial = fReader.PendingBytes();
        Close(partial ? QStringLiteral("frame rejected: connection ended %1 bytes into a frame")
                            .arg(partial)
                      : QString());
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &fAnchor,
                     [this](QAbstractSocket::SocketError error) {
                         if (error != QAbstractSocket::RemoteHostClosedError)
                             Close(fSocket ? fSocket->errorString() : QString());
                     });
    {
        std::lock_guard lock(fMutex);
        fPeerAddress = Ipv4Form(socket->peerAddress());
        fConnected = true;
    }
    fChanged.notify_all();
    ReadFrames();
}

QHostAddress TLinkChannel::PeerAddress() const
{
    std::lock_guard lock(fMutex);
    return fPeerAddress;
}

bool TLinkChannel::IsOpen() const
{
    std::lock_guard lock(fMutex);
    return !fClosed;
}

std::optional<TFrame> TLinkChannel::Request(TFrameType type, const QByteArray& payload,
                                            std::chrono::milliseconds timeout)
{
    if (OnOwnThread()) {
        qCWarning(lcLink) << "a request cannot wait on the thread that reads its reply";
        return std::nullopt;
    }
    auto pending = std::make_shared<TPending>();
    TFrame frame{type, 0, payload};
    {
        std::lock_guard lock(fMutex);
        if (fClosed || fPending.size() >= MaxWaitingRequests)
            return std::nullopt;
        frame.Seq = ++fNextSeq;
        fPending.emplace(frame.Seq, pending);
    }
    Post([this, frame] { Send(frame); });
    std::unique_lock lock(fMutex);
    fChanged.wait_for(lock, timeout, [&] { return pending->Reply.has_value() || fClosed; });
    fPending.erase(frame.Seq);
    return pending->Reply;
}

void TLinkChannel::Reply(const TFrame& request, TFrameType type, const QByteArray& payload)
{
    const TFrame reply{type, request.Seq, payload};
    if (OnOwnThread())
        Send(reply);
    else
        Post([this, reply] { Send(reply); });
}

void TLinkChannel::Refuse(const TFrame& request, TRefusalCode code, const QString& why)
{
    Reply(request, TFrameType::Refusal, LinkWire::EncodeRefusal({code, why}));
    Close(why);
}

void TLinkChannel::Send(const TFrame& frame)
{
    if (!fSocket)
        return;
    fSocket->write(EncodeFrame(frame));
    // Out now: the handler after a reply may hold this thread for a while.
    fSocket->flush();
}

void TLinkChannel::ReadFrames()
{
    while (fSocket) {
        TFrame frame;
        QString error;
        switch (fReader.Next(*fSocket, frame, error)) {
        case TFrameReader::TResult::NeedMore:
            return;
        case TFrameReader::TResult::Error:
            Close(QStringLiteral("frame rejected: ") + error);
            return;
        case TFrameReader::TResult::Frame:
            break;
        }
        if (!IsReply(frame.Type)) {
            fHandlers.OnRequest(*this, frame);
            continue;
        }
        std::lock_guard lock(fMutex);
        // A reply nobody waits for any more (its request timed out) is dropped.
        if (auto waiting = fPending.find(frame.Seq); waiting != fPending.end()) {
            waiting->second->Reply = frame;
            fChanged.notify_all();
        }
    }
}

void TLinkChannel::FinishHandshake()
{
    Q_ASSERT(OnOwnThread());
    if (fDeadline)
        fDeadline->stop();
    fReader.SetMaxPayload(LinkWire::MaxFramePayload);
}

void TLinkChannel::Close(const QString& reason)
{
    {
        std::lock_guard lock(fMutex);
        if (fClosed)
            return;
        fClosed = true;
    }
    fChanged.notify_all();
    if (OnOwnThread())
        TearDown(reason);
    else
        Post([this, reason] { TearDown(reason); });
}

void TLinkChannel::TearDown(const QString& reason)
{
    if (!reason.isEmpty())
        qCInfo(lcLink).noquote() << "connection with" << PeerAddress().toString()
                                 << "closed:" << reason;
    if (fDeadline)
        fDeadline->stop();
    if (fSocket) {
        fSocket->disconnect(&fAnchor);
        fSocket->abort();
        fSocket->deleteLater();
        fSocket = nullptr;
    }
    if (fHandlers.OnClosed)
        fHandlers.OnClosed(*this);
    fThread.quit();
}
