/*
 * Matches replies to requests over one connection. Request files the handler under a new sequence
 * number and starts a timer; OnFrame, timerEvent or OnConnectionClosed then takes the entry out
 * and calls it, whichever comes first. fPending and fTimers mirror each other and change together,
 * without a lock, so calls belong on the network thread. A close, from either side, ends in
 * OnConnectionClosed, which settles what is left and schedules the deletion.
 */
#include "linkchannel.h"

#include "linklog.h"
#include "networktext.h"

#include <QTimerEvent>

#include <atomic>

namespace {
std::atomic<quint64> ChannelIds{1}; // channels of every manager, made on their network threads
} // namespace

TLinkChannel::TLinkChannel(TLinkConnection* connection)
    : QObject(connection->parent()), fId(ChannelIds++), fConnection(connection),
      fPeerAddress(connection->PeerAddress())
{
    connection->SetHandlers({
        [this] {
            // Read again now that the connection is up; the copy is kept so the address can still
            // be told after the close.
            fPeerAddress = fConnection->PeerAddress();
            if (auto onUp = std::move(fOnUp))
                onUp();
        },
        [this](TFrame&& frame) { OnFrame(std::move(frame)); },
        [this](const QString& why) { OnConnectionClosed(why); },
    });
}

TLinkChannel::~TLinkChannel()
{
    // Destroyed with its parent (a shutdown has closed it before): nothing is called back.
    for (const auto& [seq, request] : fPending)
        killTimer(request.TimerId);
    if (fConnection) {
        // The handlers capture this channel, so they are dropped before Close, which would
        // otherwise report into an object being destroyed.
        fConnection->SetHandlers({});
        fConnection->Close();
    }
}

void TLinkChannel::OnConnected(std::function<void()> onUp)
{
    fOnUp = std::move(onUp);
}

void TLinkChannel::Request(TFrameType type, const QByteArray& payload,
                           std::chrono::milliseconds timeout, TReplyHandler onReply)
{
    if (!fConnection || fPending.size() >= LinkLimits::MaxWaitingRequests) {
        onReply(std::nullopt);
        return;
    }
    const quint32 seq = ++fNextSeq;
    const int timer = startTimer(timeout);
    // Filed before sending, so that a reply finds its entry however soon it arrives.
    fPending.emplace(seq, TPending{std::move(onReply), timer});
    fTimers.emplace(timer, seq);
    fConnection->Send({type, seq, payload});
}

void TLinkChannel::Reply(const TFrame& request, TFrameType type, const QByteArray& payload)
{
    if (fConnection)
        fConnection->Send({type, request.Seq, payload});
}

void TLinkChannel::Refuse(const TFrame& request, TRefusalCode code, const QString& why)
{
    // Sent before Close, which lets go of the connection; after that, Reply does nothing.
    Reply(request, TFrameType::Refusal,
          LinkWire::EncodeRefusal({code, why.left(LinkWire::MaxHintBytes)}));
    Close(why);
}

void TLinkChannel::Close(const QString& reason)
{
    if (!fConnection)
        return;
    // The connection's own close report comes back through OnConnectionClosed.
    if (!reason.isEmpty())
        LinkLog::Info(QStringLiteral("closed"),
                      QStringLiteral("connection with %1 closed: %2")
                          .arg(fPeerAddress.toString(), NetworkText::OneLine(reason)));
    // The connection reports its close back through OnConnectionClosed, at once.
    std::exchange(fConnection, nullptr)->Close();
}

void TLinkChannel::OnConnectionClosed(const QString& why)
{
    // Still set only when the connection ended by itself. Close clears it beforehand and logs its
    // own reason, so one close is not logged twice.
    if (fConnection) {
        fConnection = nullptr;
        if (!why.isEmpty())
            LinkLog::Info(QStringLiteral("closed"),
                          QStringLiteral("connection with %1 closed: %2")
                              .arg(fPeerAddress.toString(), NetworkText::OneLine(why)));
    }
    if (fIdleTimer)
        killTimer(std::exchange(fIdleTimer, 0));
    // Everyone waiting learns it now, in order.
    auto pending = std::exchange(fPending, {});
    // The entries were moved out and all timers stopped before any handler runs. A handler that
    // calls Request again finds the channel closed and gets nothing at once, without changing the
    // map walked here.
    for (auto& [seq, request] : pending)
        killTimer(request.TimerId);
    fTimers.clear();
    for (auto& [seq, request] : pending)
        request.OnReply(std::nullopt);
    if (auto onUp = std::exchange(fOnUp, nullptr); onUp)
        onUp(); // a connection that failed to open: its opener sees it closed
    if (auto onClosed = std::exchange(fHandlers.OnClosed, nullptr); onClosed)
        onClosed(*this, why);
    fHandlers = {};
    // Deferred because a caller further up the stack may still be using this channel.
    deleteLater();
}

void TLinkChannel::SetPaused(bool paused)
{
    if (fConnection)
        fConnection->SetPaused(paused);
}

void TLinkChannel::SetMaxPayload(qsizetype maxPayload)
{
    if (fConnection)
        fConnection->SetMaxPayload(maxPayload);
}

void TLinkChannel::SetIdleTimeout(std::chrono::milliseconds timeout)
{
    fIdleTimeout = timeout;
    if (fIdleTimer)
        killTimer(std::exchange(fIdleTimer, 0));
    if (timeout.count() > 0 && fConnection)
        fIdleTimer = startTimer(timeout);
}

void TLinkChannel::OnFrame(TFrame&& frame)
{
    // Any frame received restarts the wait, even a reply that came too late; frames sent do not.
    if (fIdleTimer) {
        killTimer(fIdleTimer);
        fIdleTimer = startTimer(fIdleTimeout);
    }
    if (!IsReply(frame.Type)) {
        if (fHandlers.OnRequest)
            fHandlers.OnRequest(*this, frame);
        return;
    }
    // A reply nobody waits for any more (its request timed out) is dropped.
    const auto waiting = fPending.find(frame.Seq);
    if (waiting == fPending.end())
        return;
    // Moved out and erased before the call, so the handler may send or close without being called
    // a second time.
    TPending request = std::move(waiting->second);
    fPending.erase(waiting);
    fTimers.erase(request.TimerId);
    killTimer(request.TimerId);
    request.OnReply(frame);
}

void TLinkChannel::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == fIdleTimer) {
        Close(QStringLiteral("nothing received for %1 s").arg(fIdleTimeout.count() / 1000));
        return;
    }
    const auto timer = fTimers.find(event->timerId());
    if (timer == fTimers.end())
        return;
    // Qt timers repeat until killed. A time-out ends this request alone; the channel stays open.
    killTimer(timer->first);
    const auto waiting = fPending.find(timer->second);
    fTimers.erase(timer);
    if (waiting == fPending.end())
        return;
    TPending request = std::move(waiting->second);
    fPending.erase(waiting);
    request.OnReply(std::nullopt);
}
