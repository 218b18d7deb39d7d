#pragma once

#include "linkconnection.h"

#include <QSslConfiguration>
#include <QSslSocket>

#include <memory>
#include <optional>

class TSocketListener;
class QTcpSocket;

// A link connection over a non-blocking QTcpSocket, framed as docs/protocol.md says; over TLS
// when the socket is a QSslSocket, and then up only once it is encrypted.
class TTcpConnection final : public TLinkConnection
{
    Q_OBJECT

public:
    // Takes over `socket` (made a child), whose other end is `peer`; `connected` when it is up
    // already (accepted).
    TTcpConnection(QTcpSocket* socket, const QHostAddress& peer, bool connected,
                   TByteBudget& budget, QObject* parent);
    // An accepted QSslSocket, not encrypted yet: TLS starts when the client's first byte opens a
    // TLS handshake; a client that speaks frames in the clear gets a Refusal naming the protocol
    // version it needs.
    void StartServerTls(const QSslConfiguration& tls);

    QHostAddress PeerAddress() const override { return fPeerAddress; }
    QByteArray PeerFingerprint() const override { return fPeerFingerprint; }
    void Send(const TFrame& frame) override;
    void SetMaxPayload(qsizetype maxPayload) override { fReader.SetMaxPayload(maxPayload); }
    void Close() override;

private:
    void OnSocketConnected();
    void ReadFrames();
    // Starts TLS once the first byte of an accepted connection shows a TLS handshake.
    void ChooseTls();
    // The next whole frame; nothing while more bytes are needed or after a bad one (the
    // connection is then closed).
    std::optional<TFrame> NextFrame();
    // Reads the client's first frame and answers it with a Refusal.
    void RefuseInTheClear();
    void HandOverWaiting() override { ReadFrames(); }
    void Finish(const QString& why);

    QTcpSocket* fSocket;
    QHostAddress fPeerAddress;
    QByteArray fPeerFingerprint;
    QString fSocketError; // what the socket reported, the reason the connection ends
    TFrameReader fReader;
    bool fClosed = false;
    std::optional<QSslConfiguration> fServerTls; // until the client's first byte
    bool fRefusingClear = false;
    bool fWaitingForBudget = false;
};

class TTcpTransport final : public TLinkTransport
{
public:
    TTcpTransport();
    ~TTcpTransport() override;

    // From now on connections are TLS 1.3, both ends presenting a certificate. Either end takes
    // whatever certificate the other presents: whom to trust is the link's policy, which reads
    // it from PeerFingerprint().
    void SetCertificate(const QSslCertificate& certificate, const QSslKey& key) override;
    // The TLS that `side` of a link connection speaks, presenting `certificate`.
    static QSslConfiguration TlsConfiguration(const QSslCertificate& certificate,
                                              const QSslKey& key, QSslSocket::SslMode side);

    bool Listen(quint16 first, quint16 last, QObject* parent, TAccepted onAccepted,
                QString& error) override;
    quint16 Port() const override;
    void StopListening() override;
    TLinkConnection* Connect(const QHostAddress& address, quint16 port, QObject* parent) override;
    // Connections this side opens leave from `address` (null: whichever the system chooses).
    void SetSourceAddress(const QHostAddress& address) { fSourceAddress = address; }
    TByteBudget& Budget() override { return fBudget; }

private:
    TByteBudget fBudget{LinkLimits::MaxBufferedBytes, LinkLimits::MaxBufferedBytesPerAddress};
    TSocketListener* fListener = nullptr;
    std::optional<QSslConfiguration> fServerTls, fClientTls;
    QHostAddress fSourceAddress;
};
