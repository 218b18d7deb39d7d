#pragma once

#include "linkconnection.h"

#include <QWebSocketProtocol>

#include <deque>
#include <memory>

class QWebSocket;

// A link connection over a WebSocket: one binary message carries one frame, its type (1), its
// sequence number (4) and its payload; the message's own length frames it. Text messages and
// messages over the payload cap cost the connection. It is used on the thread of its socket.
class TWebSocketConnection final : public TLinkConnection
{
    Q_OBJECT

public:
    static constexpr qsizetype MessageHeaderSize = 5;

    // Takes over an open `socket`.
    TWebSocketConnection(std::unique_ptr<QWebSocket> socket, QObject* parent);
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
    QHostAddress fPeerAddress;
    qsizetype fMaxPayload = LinkWire::MaxHandshakePayload;
    std::deque<TFrame> fWaiting;
    qint64 fWaitingBytes = 0; // the payloads in fWaiting
    bool fClosed = false;
};
