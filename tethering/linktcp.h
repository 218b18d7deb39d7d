#pragma once

#include "linkconnection.h"

#include <memory>

class QTcpServer;
class QTcpSocket;

// A link connection over a non-blocking QTcpSocket, framed as docs/protocol.md says.
class TTcpConnection final : public TLinkConnection
{
    Q_OBJECT

public:
    // Takes over `socket` (made a child); `connected` when it is up already (accepted).
    TTcpConnection(QTcpSocket* socket, bool connected, TByteBudget& budget, QObject* parent);

    QHostAddress PeerAddress() const override { return fPeerAddress; }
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
    TFrameReader fReader;
    bool fClosed = false;
};

class TTcpTransport final : public TLinkTransport
{
public:
    TTcpTransport();
    ~TTcpTransport() override;

    bool Listen(quint16 first, quint16 last, QObject* parent, TAccepted onAccepted,
                QString& error) override;
    quint16 Port() const override;
    void StopListening() override;
    TLinkConnection* Connect(const QHostAddress& address, quint16 port, QObject* parent) override;
    TByteBudget& Budget() override { return fBudget; }

private:
    TByteBudget fBudget{LinkLimits::MaxBufferedBytes};
    QTcpServer* fServer = nullptr;
};
