#pragma once

#include "linklimits.h"
#include "linkwire.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>

#include <functional>

// One connection of the link as its policy sees it: whole frames in and out, whatever carries
// them. It lives on the manager's network thread and is used only there; it never blocks.
// Implementations: TCP (linktcp.h), in-memory loopback (linkloopback.h); a WebSocket one would
// carry one frame per message.
class TLinkConnection : public QObject
{
    Q_OBJECT

public:
    struct THandlers
    {
        std::function<void()> OnConnected;                // a connection being opened is up
        std::function<void(TFrame&& frame)> OnFrame;      // one whole frame, in order
        std::function<void(const QString& why)> OnClosed; // once; empty when closed in order
    };

    using QObject::QObject;

    void SetHandlers(THandlers handlers) { fHandlers = std::move(handlers); }

    virtual QHostAddress PeerAddress() const = 0;
    // SHA-256 of the certificate the other end presented, once the connection is up and
    // encrypted; empty on a transport without certificates.
    virtual QByteArray PeerFingerprint() const { return {}; }
    virtual void Send(const TFrame& frame) = 0;
    // Frames longer than this close the connection.
    virtual void SetMaxPayload(qsizetype maxPayload) = 0;
    // While paused, no frame is handed over; the peer is slowed down by the transport's own
    // flow control. Frames already received wait for the resume.
    void SetPaused(bool paused)
    {
        if (fPaused == paused)
            return;
        fPaused = paused;
        // The waiting frames go on the event loop's next turn, not inside the caller, which may
        // be handling a frame of this connection.
        if (!paused)
            QMetaObject::invokeMethod(this, &TLinkConnection::HandOverWaiting,
                                      Qt::QueuedConnection);
    }
    // Ends the connection; OnClosed follows (at once, with an empty reason) unless it has
    // already been raised. The object is deleted later, on its thread.
    virtual void Close() = 0;

protected:
    // Raises OnClosed, with the handlers already dropped, and deletes this later.
    void RaiseClosed(const QString& why)
    {
        auto onClosed = std::move(fHandlers.OnClosed);
        fHandlers = {};
        deleteLater();
        if (onClosed)
            onClosed(why);
    }
    // Deletes a socket that is closing once the other side has closed it too, or after a
    // handshake's time at most, so that what was written to it still goes out.
    template <typename TSocket> static void DeleteWhenClosed(TSocket* socket)
    {
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            socket->deleteLater();
            return;
        }
        connect(socket, &TSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(TetheringTimeouts::Handshake, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
    }
    bool Paused() const { return fPaused; }
    // Hands the frames already received to OnFrame, in order, until paused or closed.
    virtual void HandOverWaiting() = 0;

    THandlers fHandlers;

private:
    bool fPaused = false;
};

// What makes connections: it accepts them on a port and opens them to a port. Used on the
// network thread only.
class TLinkTransport
{
public:
    using TAccepted = std::function<void(TLinkConnection* connection)>;

    virtual ~TLinkTransport() = default;
    // Who this side is to the other: the certificate presented on every connection made or
    // accepted from now on (with TLS on TCP), and the key that proves it.
    virtual void SetCertificate(const QSslCertificate& certificate, const QSslKey& key) = 0;
    // Listens on the first free port of [first, last] (0: any); false with a reason otherwise.
    // Accepted connections are handed over already up, as children of `parent`.
    virtual bool Listen(quint16 first, quint16 last, QObject* parent, TAccepted onAccepted,
                        QString& error) = 0;
    virtual quint16 Port() const = 0;
    virtual void StopListening() = 0;
    // Starts opening a connection; OnConnected or OnClosed tells how it went.
    virtual TLinkConnection* Connect(const QHostAddress& address, quint16 port,
                                     QObject* parent) = 0;
    // The bytes all connections made by this transport buffer at most, together.
    virtual TByteBudget& Budget() = 0;
};
