#pragma once

#include "linkconnection.h"

#include <QSslConfiguration>

#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

// A link connection over a non-blocking QTcpSocket, framed as docs/protocol.md says; over TLS
// when the socket is a QSslSocket, and then up only once it is encrypted.
class TTcpConnection final : public TLinkConnection
{
    Q_OBJECT

public:
    // Takes over `socket` (made a child); `connected` when it is up already (accepted).
    TTcpConnection(QTcpSocket* socket, bool connected, TByteBudget& budget, QObject* parent);

    QHostAddress PeerAddress() const override { return fPeerAddress; }
    QByteArray PeerFingerprint() const override { return fPeerFingerprint; }
    void Send(const TFrame& frame) override;
    void SetMaxPayload(qsizetype maxPayload) override { fReader.SetMaxPayload(maxPayload); }
    void Close() override;

private:
    void OnSocketConnected();
    void ReadFrames();
    void HandOverWaiting() override { ReadFrames(); }
    void Finish(const QString& why);

    QTcpSocket* fSocket;
    QHostAddress fPeerAddress;
    QByteArray fPeerFingerprint;
    TFrameReader fReader;
    bool fClosed = false;
};

class TTcpTransport final : public TLinkTransport
{
public:
    TTcpTransport();
    ~TTcpTransport() override;

    // From now on connections are TLS 1.3, both ends presenting a certificate. Either end takes
    // whatever certificate the other presents: whom to trust is the link's policy, which reads
    // it from PeerFingerprint().
    void UseTls(const QSslCertificate& certificate, const QSslKey& key);

    bool Listen(quint16 first, quint16 last, QObject* parent, TAccepted onAccepted,
                QString& error) override;
    quint16 Port() const override;
    void StopListening() override;
    TLinkConnection* Connect(const QHostAddress& address, quint16 port, QObject* parent) override;
    TByteBudget& Budget() override { return fBudget; }

private:
    TByteBudget fBudget{LinkLimits::MaxBufferedBytes};
    QTcpServer* fServer = nullptr;
    std::optional<QSslConfiguration> fTls;
};
