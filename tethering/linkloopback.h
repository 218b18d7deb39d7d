#pragma once

#include "linkconnection.h"

#include <QPointer>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

// An in-memory network for link transports in one process: managers reach each other by port,
// frames travel as queued calls between their network threads, and nothing touches a socket.
// The address every connection seems to come from is 127.0.0.1. For tests of the link's policy.
class TLoopbackNetwork : public std::enable_shared_from_this<TLoopbackNetwork>
{
public:
    struct TListener
    {
        QPointer<QObject> Parent; // accepted connections' parent, on the listener's thread
        std::function<void(TLinkConnection*)> OnAccepted;
        QByteArray Fingerprint; // of the listener's certificate
    };

    // The first free port of [first, last]; any free one when first is 0. 0 when none is free.
    quint16 Bind(quint16 first, quint16 last, TListener listener);
    void Unbind(quint16 port);
    // Hands the accepting side of a new pair to the listener on `port`, on its thread.
    void Accept(quint16 port, const std::shared_ptr<struct TLoopbackPipe>& pipe);

private:
    std::mutex fMutex;
    std::map<quint16, TListener> fListeners;
    quint16 fNextPort = 40000;
};

// The two ends of one loopback connection; each end detaches itself when it goes.
struct TLoopbackPipe
{
    std::mutex Mutex;
    class TLoopbackConnection* Ends[2] = {nullptr, nullptr};
    QByteArray Fingerprints[2]; // of the certificates the two ends present
};

class TLoopbackConnection final : public TLinkConnection
{
    Q_OBJECT

public:
    TLoopbackConnection(std::shared_ptr<TLoopbackPipe> pipe, int side, QObject* parent);
    ~TLoopbackConnection() override;

    QHostAddress PeerAddress() const override { return QHostAddress::LocalHost; }
    QByteArray PeerFingerprint() const override;
    void Send(const TFrame& frame) override;
    void SetMaxPayload(qsizetype maxPayload) override { fMaxPayload = maxPayload; }
    void Close() override;

    // Called on this end's thread by the other end.
    void Receive(TFrame frame);
    void PeerClosed();
    void PeerConnected();

private:
    // Posts `call` to the other end, if it is still there.
    void ToPeer(std::function<void(TLoopbackConnection&)> call);
    void HandOverWaiting() override;
    void Finish(const QString& why);

    const std::shared_ptr<TLoopbackPipe> fPipe;
    const int fSide;
    qsizetype fMaxPayload = LinkWire::MaxHandshakePayload;
    std::deque<TFrame> fInbox;
    bool fPeerGone = false;
    bool fClosed = false;
};

class TLoopbackTransport final : public TLinkTransport
{
public:
    explicit TLoopbackTransport(std::shared_ptr<TLoopbackNetwork> network);
    ~TLoopbackTransport() override;

    bool Listen(quint16 first, quint16 last, QObject* parent, TAccepted onAccepted,
                QString& error) override;
    quint16 Port() const override { return fPort; }
    void StopListening() override;
    TLinkConnection* Connect(const QHostAddress& address, quint16 port, QObject* parent) override;
    TByteBudget& Budget() override { return fBudget; }
    // Nothing is encrypted; the other end learns the certificate's fingerprint as over TLS.
    void SetCertificate(const QSslCertificate& certificate, const QSslKey& key) override;

private:
    const std::shared_ptr<TLoopbackNetwork> fNetwork;
    QByteArray fFingerprint;
    TByteBudget fBudget{LinkLimits::MaxBufferedBytes};
    quint16 fPort = 0;
};
