#pragma once

#include "desktopconnection.h"
#include "senderlog.h"

#include <QObject>
#include <QThread>

#include <deque>
#include <memory>

class QTimer;

// The pad's side of the link, living on a thread of its own so that no wait for the network
// ever stalls drawing. It sends messages in order, several on their way at once; the link tells
// it when the connection goes away, and it reconnects. On a desktop that keeps a session it asks
// for the mirror of the drawing and hands on what the desktop says of the session; what to send
// is the pad session's to say (TPadSession), for the connection it was told about only.
class TPadLinkWorker : public QObject
{
    Q_OBJECT

public:
    explicit TPadLinkWorker(TLinkSettings settings);

    // Slots, called through queued connections from the UI thread.
    void Discover();
    void ConnectTo(const TDesktopTarget& target, const QString& password);
    // Numbered actions, for the connection `generation` only: one made later starts from what
    // its own "Session" asks for.
    void SendNumbered(quint64 generation, const std::vector<TSenderLog::TEntry>& entries);
    // A plain "SceneUpdate", made to fit the desktop's action types, on whatever connection is
    // open.
    void SendPlain(const QByteArray& action);

Q_SIGNALS:
    // The desktops this pad pinned come first, the one used last first of all (the list's
    // choice until the user makes another), and are named in `pinned`.
    void Discovered(const QList<TDiscoveredManager>& desktops, const QList<QUuid>& pinned);
    // With the verification code both ends of the pairing show, and whether the desktop keeps a
    // session (an older one takes plain actions only).
    void Connected(const QString& desktopName, const QString& verificationCode, bool session);
    // The desktop's "Session" and "Mirror" messages, on the connection `generation`.
    void Joined(quint64 generation, const SessionMessages::TSessionState& state);
    void Mirrored(const SessionMessages::TNumberedAction& mirror);
    void Disconnected(const QString& reason);

private:
    bool Open(QString& error);
    void Queue(const QString& hint, const QByteArray& bytes);
    void Drain();
    // The connection goes, with everything sent on it that its acknowledgement has not taken
    // out of the outbox yet.
    void Drop();
    void Lost(const QString& reason);
    void Retry();

    struct TOutgoing
    {
        QString Hint;
        QByteArray Bytes; // as they go, but a "SceneUpdate"'s action, fitted when it goes
    };

    TLinkSettings fSettings;
    std::unique_ptr<TDesktopConnection> fConnection;
    std::optional<TDesktopTarget> fTarget;
    std::deque<TOutgoing> fOutbox; // the first fInFlight are sent, not yet acknowledged
    std::size_t fInFlight = 0;
    quint64 fGeneration = 0;  // of the connection; an acknowledgement of an older one is stale
    QTimer* fRetry = nullptr; // reconnects while the connection is down
};

// Owns the worker and its thread; lives on the UI thread.
class TPadLink : public QObject
{
    Q_OBJECT

public:
    explicit TPadLink(TLinkSettings settings, QObject* parent = nullptr);
    ~TPadLink() override;

    TPadLinkWorker* Worker() const { return fWorker; }

private:
    QThread fThread;
    TPadLinkWorker* fWorker;
};
