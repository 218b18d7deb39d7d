#pragma once

#include "linkwire.h"

#include <QHostAddress>
#include <QObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class QTcpSocket;
class QTimer;

// One TCP connection of the link, served by a thread of its own: it frames what is sent, cuts
// frames out of what arrives, pairs replies with the requests waiting for them and hands every
// request that arrives to its handler, on its own thread, one at a time. A handler that blocks
// holds back the frames after it, which is how a slow event slows its sender down.
class TLinkChannel : public std::enable_shared_from_this<TLinkChannel>
{
public:
    using TRequestHandler = std::function<void(TLinkChannel&, const TFrame&)>;
    using TClosedHandler = std::function<void(TLinkChannel&)>;

    struct THandlers
    {
        TRequestHandler OnRequest;
        TClosedHandler OnClosed; // once, on the channel's thread
    };

    // Takes over an accepted socket. Until the deadline is disarmed, frames are capped at
    // LinkWire::MaxHandshakePayload.
    static std::shared_ptr<TLinkChannel> Accept(qintptr descriptor, THandlers handlers,
                                                std::chrono::milliseconds deadline);
    // Connects, blocking the calling thread at most `timeout`; null with a reason on failure.
    static std::shared_ptr<TLinkChannel> Connect(const QHostAddress& address, quint16 port,
                                                 THandlers handlers,
                                                 std::chrono::milliseconds timeout, QString& error);

    TLinkChannel(const TLinkChannel&) = delete;
    TLinkChannel& operator=(const TLinkChannel&) = delete;
    ~TLinkChannel();

    quint64 Id() const { return fId; }
    QHostAddress PeerAddress() const;
    bool IsOpen() const;
    bool OnOwnThread() const { return QThread::currentThread() == &fThread; }

    // Sends a request and waits for its reply; nothing on time-out, refusal-free close or when
    // called on the channel's own thread (which reads the reply and so cannot wait for it).
    std::optional<TFrame> Request(TFrameType type, const QByteArray& payload,
                                  std::chrono::milliseconds timeout);
    // Sends the reply to `request` at once, before the handler goes on.
    void Reply(const TFrame& request, TFrameType type, const QByteArray& payload = {});
    // Replies with a refusal and closes, logging why.
    void Refuse(const TFrame& request, TRefusalCode code, const QString& why);
    // Closes from any thread; a non-empty reason is logged.
    void Close(const QString& reason = {});

    // On the channel's thread: the handshake is over; stops its deadline and lets frames grow
    // to LinkWire::MaxFramePayload.
    void FinishHandshake();

private:
    explicit TLinkChannel(THandlers handlers);
    static std::shared_ptr<TLinkChannel> Start(THandlers handlers);
    void Post(std::function<void()> work);
    void SetUp(QTcpSocket* socket);
    void Send(const TFrame& frame);
    void ReadFrames();
    void TearDown(const QString& reason);

    struct TPending
    {
        std::optional<TFrame> Reply;
    };

    const quint64 fId;
    const THandlers fHandlers;
    QThread fThread;
    QObject fAnchor; // lives on fThread: posted work runs there

    // Owned by fThread.
    QTcpSocket* fSocket = nullptr;
    QTimer* fDeadline = nullptr;
    TFrameReader fReader{LinkWire::MaxHandshakePayload};

    mutable std::mutex fMutex;
    std::condition_variable fChanged;
    QHostAddress fPeerAddress;
    bool fConnected = false;
    bool fClosed = false;
    quint32 fNextSeq = 0;
    std::map<quint32, std::shared_ptr<TPending>> fPending;
};
