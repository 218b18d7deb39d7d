#pragma once

#include "linkconnection.h"

#include <QWebSocketProtocol>

#include <deque>
#include <memory>
#include <optional>

class QWebSocket;

// Seals every message a connection sends and opens every one it receives, in order.
class TWebSocketSeal
{
public:
    virtual ~TWebSocketSeal() = default;
    // What sealing adds to a message.
    virtual qsizetype Overhead() const = 0;
    virtual QByteArray Seal(const QByteArray& message) = 0;
    // Nothing when the message is not the next one sealed by the other side.
    virtual std::optional<QByteArray> Open(const QByteArray& sealed) = 0;
};

// A link connection over a WebSocket: one binary message carries one frame, its type (1), its
// sequence number (4) and its payload; the message's own length frames it. Text messages and
// messages over the payload cap cost the connection. With a seal, each message is sealed whole
// and one that does not open costs the connection too. It is used on the thread of its socket.
class TWebSocketConnection final : public TLinkConnection
{
    Q_OBJECT

public:
    static constexpr qsizetype MessageHeaderSize = 5;

    // Takes over an open `socket`.
    TWebSocketConnection(std::unique_ptr<QWebSocket> socket, QObject* parent,
                         std::unique_ptr<TWebSocketSeal> seal = {});
    ~TWebSocketConnection() override;

    QHostAddress PeerAddress() const override { return fPeerAddress; }
    void Send(const TFrame& frame) override;
    void SetMaxPayload(qsizetype maxPayload) override;
    // Frames received while paused wait in order, up to LinkLimits::MaxWaitingWebSocketBytes;
    // the browser is not slowed meanwhile.
    // The payload bytes of the frames waiting.
    qint64 WaitingBytes() const { return fWaitingBytes; }
    void Close() override;
    // Ends the connection with a close code and a reason the other side can show.
    void Refuse(QWebSocketProtocol::CloseCode code, const QString& reason);

private:
    void OnBinaryMessage(const QByteArray& message);
    void HandOverWaiting() override;
    void Finish(const QString& why);

    std::unique_ptr<QWebSocket> fSocket;
    const std::unique_ptr<TWebSocketSeal> fSeal;
    QHostAddress fPeerAddress;
    qsizetype fMaxPayload = LinkWire::MaxHandshakePayload;
    std::deque<TFrame> fWaiting;
    qint64 fWaitingBytes = 0; // the payloads in fWaiting
    bool fClosed = false;
};
