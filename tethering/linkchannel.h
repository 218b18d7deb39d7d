#pragma once

#include "linkconnection.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

// The request-and-reply layer over one link connection, on the network thread: it numbers the
// requests it sends, matches each reply to its request by sequence number (or calls the request
// off at its time-out or at the close), and hands every request that arrives to its handler.
// Nothing in it blocks. Deleted later, on its thread, once closed.
class TLinkChannel : public QObject
{
    Q_OBJECT

public:
    // The reply, or nothing when it did not come in time or the connection closed first.
    using TReplyHandler = std::function<void(const std::optional<TFrame>& reply)>;

    struct THandlers
    {
        std::function<void(TLinkChannel&, const TFrame&)> OnRequest;
        std::function<void(TLinkChannel&, const QString& why)> OnClosed; // once
    };

    // Takes over `connection`.
    explicit TLinkChannel(TLinkConnection* connection);
    ~TLinkChannel() override;

    quint64 Id() const { return fId; }
    QHostAddress PeerAddress() const { return fPeerAddress; }
    // Of the certificate the other side presented; empty without certificates or once closed.
    QByteArray PeerFingerprint() const
    {
        return fConnection ? fConnection->PeerFingerprint() : QByteArray();
    }
    bool IsOpen() const { return fConnection != nullptr; }
    void SetHandlers(THandlers handlers) { fHandlers = std::move(handlers); }

    // Sends a request; `onReply` runs exactly once, on this thread. Too many requests waiting
    // already, or a closed channel: it runs at once with nothing.
    void Request(TFrameType type, const QByteArray& payload, std::chrono::milliseconds timeout,
                 TReplyHandler onReply);
    void Reply(const TFrame& request, TFrameType type, const QByteArray& payload = {});
    // Replies with a refusal and closes, logging why.
    void Refuse(const TFrame& request, TRefusalCode code, const QString& why);
    // Idempotent; a non-empty reason is logged. Requests waiting get nothing.
    void Close(const QString& reason = {});

    // Holds back the requests after the current one until resumed.
    void SetPaused(bool paused);
    void SetMaxPayload(qsizetype maxPayload);
    // An open connection that receives nothing for `timeout` is closed; zero: never.
    void SetIdleTimeout(std::chrono::milliseconds timeout);

    // A connection being opened: called once it is up (or, with a reason, when it failed).
    void OnConnected(std::function<void()> onUp);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void OnFrame(TFrame&& frame);
    void OnConnectionClosed(const QString& why);

    struct TPending
    {
        TReplyHandler OnReply;
        int TimerId = 0;
    };

    const quint64 fId;
    QPointer<TLinkConnection> fConnection;
    QHostAddress fPeerAddress;
    THandlers fHandlers;
    std::function<void()> fOnUp;
    quint32 fNextSeq = 0;
    std::map<quint32, TPending> fPending;
    std::map<int, quint32> fTimers; // timer id -> request it times out
    int fIdleTimer = 0;
    std::chrono::milliseconds fIdleTimeout{0};
};
