#pragma once

#include "linkwire.h"

#include <QHostAddress>
#include <QObject>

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
    virtual void Send(const TFrame& frame) = 0;
    // Frames longer than this close the connection.
    virtual void SetMaxPayload(qsizetype maxPayload) = 0;
    // While paused, no frame is handed over; the peer is slowed down by the transport's own
    // flow control. Frames already received wait for the resume.
    virtual void SetPaused(bool paused) = 0;
    // Ends the connection; OnClosed follows (at once, with an empty reason) unless it has
    // already been raised. The object is deleted later, on its thread.
    virtual void Close() = 0;

protected:
    THandlers fHandlers;
};

// What makes connections: it accepts them on a port and opens them to a port. Used on the
// network thread only.
class TLinkTransport
{
public:
    using TAccepted = std::function<void(TLinkConnection* connection)>;

    virtual ~TLinkTransport() = default;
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
