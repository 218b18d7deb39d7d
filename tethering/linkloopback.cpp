/*
 * Carries link connections inside one process, without sockets. A TLoopbackPipe joins two ends:
 * Connect makes side 0, and Accept posts the making of side 1 to the listener's parent, or tells
 * side 0 that it was refused. Frames and closings cross as calls posted to the other end, which
 * keeps frames in its inbox until they can be handed over. The pipe's mutex guards the slots of
 * both ends and the fingerprints; the network's guards the listeners.
 */
#include "linkloopback.h"

#include "linkcertificate.h"
#include "linkmailbox.h"

quint16 TLoopbackNetwork::Bind(quint16 first, quint16 last, TListener listener)
{
    std::lock_guard lock(fMutex);
    if (first == 0) {
        // The counter wraps from 65535 to 0, which is skipped because Bind returns 0 for failure.
        while (fListeners.count(fNextPort) || fNextPort == 0)
            ++fNextPort;
        first = last = fNextPort++;
    }
    // An int counter ends the loop even when last is 65535; a quint16 would wrap to 0 and go on.
    for (int port = first; port <= last; ++port) {
        if (!fListeners.count(static_cast<quint16>(port))) {
            fListeners.emplace(static_cast<quint16>(port), std::move(listener));
            return static_cast<quint16>(port);
        }
    }
    return 0;
}

void TLoopbackNetwork::Unbind(quint16 port)
{
    std::lock_guard lock(fMutex);
    fListeners.erase(port);
}

void TLoopbackNetwork::Accept(quint16 port, const std::shared_ptr<TLoopbackPipe>& pipe)
{
    std::lock_guard lock(fMutex);
    const auto found = fListeners.find(port);
    QObject* parent = found == fListeners.end() ? nullptr : found->second.Parent.data();
    if (!parent) {
        // Nobody listens: the connecting end learns it as a refused connection.
        std::lock_guard pipeLock(pipe->Mutex);
        if (TLoopbackConnection* connector = pipe->Ends[0])
            TLinkMailbox::PostTo(connector, [connector] { connector->PeerClosed(); });
        return;
    }
    // Copied, as the listener may be unbound before the posted call runs.
    const auto onAccepted = found->second.OnAccepted;
    {
        std::lock_guard pipeLock(pipe->Mutex);
        pipe->Fingerprints[1] = found->second.Fingerprint;
    }
    TLinkMailbox::PostTo(parent, [pipe, parent, onAccepted] {
        auto* accepted = new TLoopbackConnection(pipe, 1, parent);
        onAccepted(accepted);
        // Locked only now: the constructor takes this mutex itself, as does anything onAccepted
        // sends. The connector is told after onAccepted, which can thus set its handlers before
        // the first frame comes.
        std::lock_guard pipeLock(pipe->Mutex);
        if (TLoopbackConnection* connector = pipe->Ends[0])
            TLinkMailbox::PostTo(connector, [connector] { connector->PeerConnected(); });
    });
}

TLoopbackConnection::TLoopbackConnection(std::shared_ptr<TLoopbackPipe> pipe, int side,
                                         QObject* parent)
    : TLinkConnection(parent), fPipe(std::move(pipe)), fSide(side)
{
    std::lock_guard lock(fPipe->Mutex);
    fPipe->Ends[fSide] = this;
}

TLoopbackConnection::~TLoopbackConnection()
{
    std::lock_guard lock(fPipe->Mutex);
    fPipe->Ends[fSide] = nullptr;
}

// Does nothing when the other slot is empty, so a frame sent before the other end exists or after
// it finished is dropped.
void TLoopbackConnection::ToPeer(std::function<void(TLoopbackConnection&)> call)
{
    std::lock_guard lock(fPipe->Mutex);
    // The other end cannot go while the pipe is locked; a call posted to it is dropped if it
    // goes before the call runs.
    if (TLoopbackConnection* peer = fPipe->Ends[1 - fSide])
        TLinkMailbox::PostTo(peer, [peer, call] { call(*peer); });
}

void TLoopbackConnection::Send(const TFrame& frame)
{
    if (!fClosed)
        ToPeer([frame](TLoopbackConnection& peer) { peer.Receive(frame); });
}

void TLoopbackConnection::Receive(TFrame frame)
{
    if (fClosed)
        return;
    if (frame.Payload.size() > fMaxPayload) {
        Finish(QStringLiteral("frame rejected: frame of %1 bytes exceeds the limit of %2")
                   .arg(frame.Payload.size())
                   .arg(fMaxPayload));
        return;
    }
    fInbox.push_back(std::move(frame));
    HandOverWaiting();
}

void TLoopbackConnection::HandOverWaiting()
{
    // A handler may pause, close or delete this connection, so each round checks again, and alive
    // is tested before any member.
    const QPointer<TLoopbackConnection> alive(this);
    while (alive && !fClosed && !Paused() && !fInbox.empty()) {
        TFrame frame = std::move(fInbox.front());
        fInbox.pop_front();
        if (fHandlers.OnFrame)
            fHandlers.OnFrame(std::move(frame));
    }
    // The closing waits for an empty inbox, so frames sent before the peer closed are still handed
    // over, even after a pause.
    if (alive && fPeerGone && fInbox.empty())
        Finish(QStringLiteral("closed by the other side"));
}

void TLoopbackConnection::PeerConnected()
{
    if (!fClosed && fHandlers.OnConnected)
        fHandlers.OnConnected();
}

void TLoopbackConnection::PeerClosed()
{
    fPeerGone = true;
    HandOverWaiting();
}

void TLoopbackConnection::Close()
{
    Finish({});
}

void TLoopbackConnection::Finish(const QString& why)
{
    if (fClosed)
        return;
    // Set first, so a second Finish does nothing. The slot is emptied before RaiseClosed, so the
    // peer posts nothing more here, and no member is touched after that call.
    fClosed = true;
    ToPeer([](TLoopbackConnection& peer) { peer.PeerClosed(); });
    {
        std::lock_guard lock(fPipe->Mutex);
        fPipe->Ends[fSide] = nullptr;
    }
    RaiseClosed(why);
}

TLoopbackTransport::TLoopbackTransport(std::shared_ptr<TLoopbackNetwork> network)
    : fNetwork(std::move(network))
{}

QByteArray TLoopbackConnection::PeerFingerprint() const
{
    std::lock_guard lock(fPipe->Mutex);
    return fPipe->Fingerprints[1 - fSide];
}

// Listen and Connect copy this fingerprint, so a new certificate counts only for later calls of
// them.
void TLoopbackTransport::SetCertificate(const QSslCertificate& certificate, const QSslKey&)
{
    fFingerprint = TLinkCertificate::FingerprintOf(certificate);
}

TLoopbackTransport::~TLoopbackTransport()
{
    StopListening();
}

bool TLoopbackTransport::Listen(quint16 first, quint16 last, QObject* parent, TAccepted onAccepted,
                                QString& error)
{
    fPort = fNetwork->Bind(first, last, {parent, std::move(onAccepted), fFingerprint});
    if (fPort == 0)
        error = QStringLiteral("every loopback port asked for is taken");
    return fPort != 0;
}

void TLoopbackTransport::StopListening()
{
    if (fPort)
        fNetwork->Unbind(std::exchange(fPort, 0));
}

TLinkConnection* TLoopbackTransport::Connect(const QHostAddress&, quint16 port, QObject* parent)
{
    auto pipe = std::make_shared<TLoopbackPipe>();
    pipe->Fingerprints[0] = fFingerprint;
    // The constructor enters the connection in its slot; Accept must come after it, or a refusal
    // would find no connector to tell.
    auto* connection = new TLoopbackConnection(pipe, 0, parent);
    fNetwork->Accept(port, pipe);
    return connection;
}
