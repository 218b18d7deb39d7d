/*
 * Maps each link frame to one binary WebSocket message. An incoming message is opened by the seal,
 * if there is one, checked, turned into a TFrame and queued, and the queue drains to the OnFrame
 * handler unless the connection is paused. Close, Refuse and the socket's disconnected signal all
 * end in Finish, which acts once, gives the socket away and reports the closing. From then on
 * fSocket is null, so methods test fClosed or fSocket before using it.
 */
#include "linkwebsocket.h"

#include "linklog.h"

#include <QtEndian>
#include <QWebSocket>

TWebSocketConnection::TWebSocketConnection(std::unique_ptr<QWebSocket> socket, QObject* parent,
                                           std::unique_ptr<TWebSocketSeal> seal)
    : TLinkConnection(parent), fSocket(std::move(socket)), fSeal(std::move(seal))
{
    fPeerAddress = Ipv4Form(fSocket->peerAddress());
    // Puts the initial handshake cap on the socket as well. fSeal has to be set by now, since its
    // overhead is part of the limit.
    SetMaxPayload(fMaxPayload);
    connect(fSocket.get(), &QWebSocket::binaryMessageReceived, this,
            &TWebSocketConnection::OnBinaryMessage);
    connect(fSocket.get(), &QWebSocket::textMessageReceived, this, [this] {
        Refuse(QWebSocketProtocol::CloseCodeDatatypeNotSupported,
               QStringLiteral("frame rejected: a text message where frames are binary"));
    });
    connect(fSocket.get(), &QWebSocket::disconnected, this, [this] {
        const QString reason = fSocket->closeReason();
        Finish(reason.isEmpty() ? QStringLiteral("closed by the other side")
                                : QStringLiteral("closed: ") + reason);
    });
}

TWebSocketConnection::~TWebSocketConnection()
{
    // Null once Finish has run. Otherwise destroying an open socket could emit disconnected and
    // run Finish on an object already being torn down.
    if (fSocket)
        fSocket->disconnect(this);
}

void TWebSocketConnection::Send(const TFrame& frame)
{
    if (fClosed)
        return;
    // Type in byte 0, sequence number big-endian in bytes 1 to 4: a Resource frame with Seq 258
    // starts 05 00 00 01 02.
    QByteArray message(MessageHeaderSize, Qt::Uninitialized);
    message[0] = static_cast<char>(frame.Type);
    qToBigEndian(frame.Seq, message.data() + 1);
    message += frame.Payload;
    fSocket->sendBinaryMessage(fSeal ? fSeal->Seal(message) : message);
    // Written now rather than on the socket's next turn of the event loop.
    fSocket->flush();
}

void TWebSocketConnection::SetMaxPayload(qsizetype maxPayload)
{
    fMaxPayload = maxPayload;
    if (!fSocket)
        return;
    // Qt refuses a longer message before it has buffered it, with close code 1009.
    const qsizetype maxMessage = MessageHeaderSize + maxPayload + (fSeal ? fSeal->Overhead() : 0);
    // With a cap of 1000 and a seal adding 16 bytes this is 5 + 1000 + 16 = 1021.
    fSocket->setMaxAllowedIncomingMessageSize(quint64(maxMessage));
    fSocket->setMaxAllowedIncomingFrameSize(quint64(maxMessage));
}

void TWebSocketConnection::OnBinaryMessage(const QByteArray& received)
{
    if (fClosed)
        return;
    std::optional<QByteArray> opened = fSeal ? fSeal->Open(received) : received;
    if (!opened) {
        Refuse(QWebSocketProtocol::CloseCodeProtocolError,
               QStringLiteral("frame rejected: a message of %1 bytes does not open (forged, "
                              "replayed or out of order)")
                   .arg(received.size()));
        return;
    }
    const QByteArray& message = *opened;
    // The size is tested first, so the type and sequence bytes are there to read. Exactly five
    // bytes make a frame with an empty payload.
    if (message.size() < MessageHeaderSize || message.size() - MessageHeaderSize > fMaxPayload ||
        !IsKnownFrameType(quint8(message[0]))) {
        Refuse(QWebSocketProtocol::CloseCodeProtocolError,
               QStringLiteral("frame rejected: a message of %1 bytes is not one frame")
                   .arg(message.size()));
        return;
    }
    TFrame frame;
    frame.Type = static_cast<TFrameType>(quint8(message[0]));
    frame.Seq = qFromBigEndian<quint32>(message.constData() + 1);
    frame.Payload = message.mid(MessageHeaderSize);
    // Counted before the frame is queued; if the limit is passed, Finish sets the count back to
    // zero.
    fWaitingBytes += frame.Payload.size();
    if (fWaitingBytes > LinkLimits::MaxWaitingWebSocketBytes) {
        Refuse(QWebSocketProtocol::CloseCodeTooMuchData,
               QStringLiteral("frame rejected: more than %1 bytes wait to be handled")
                   .arg(LinkLimits::MaxWaitingWebSocketBytes));
        return;
    }
    fWaiting.push_back(std::move(frame));
    HandOverWaiting();
}

void TWebSocketConnection::HandOverWaiting()
{
    // A handler may pause or close the connection, or delete it later; never within this loop.
    while (!fClosed && !Paused() && !fWaiting.empty()) {
        // The frame leaves the queue and the count before the handler runs, because a handler that
        // closes the connection clears both.
        TFrame frame = std::move(fWaiting.front());
        fWaiting.pop_front();
        fWaitingBytes -= frame.Payload.size();
        if (fHandlers.OnFrame)
            fHandlers.OnFrame(std::move(frame));
    }
}

void TWebSocketConnection::Close()
{
    // Must come before Finish, which leaves fSocket null.
    if (!fClosed)
        fSocket->close();
    Finish({});
}

void TWebSocketConnection::Refuse(QWebSocketProtocol::CloseCode code, const QString& reason)
{
    if (!fClosed)
        fSocket->close(code, reason);
    Finish(reason);
}

void TWebSocketConnection::Finish(const QString& why)
{
    if (fClosed)
        return;
    // Set first, so that a call coming back in during the closing finds the connection already
    // over.
    fClosed = true;
    if (!fWaiting.empty())
        LinkLog::Warning(
            QStringLiteral("dropped"),
            QStringLiteral("%1 frames from %2 not yet handled were dropped at the close")
                .arg(fWaiting.size())
                .arg(fPeerAddress.toString()));
    fWaiting.clear();
    fWaitingBytes = 0;
    // The close frame and its reason still go out, so the socket outlives this object until
    // the other side has answered it, for a handshake's time at most.
    QWebSocket* socket = fSocket.release();
    socket->disconnect(this);
    // Whoever owns the connections owns what is left of them: it goes with them at the latest.
    socket->setParent(parent());
    DeleteWhenClosed(socket);
    RaiseClosed(why);
}
