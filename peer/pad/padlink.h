#pragma once

#include "desktopconnection.h"

#include <QObject>
#include <QThread>

#include <deque>
#include <memory>

class QTimer;

// The pad's side of the link, living on a thread of its own so that no wait for the network
// ever stalls drawing. It sends actions in order, each after the previous one was acknowledged,
// without waiting for the acknowledgements; the link tells it when the connection goes away.
// Whenever a connection is made, or an action may not have arrived, the desktop is brought level
// with a snapshot of the pad's drawing (a clear, the background, then every stored action), which
// replaces whatever was still waiting: nothing is lost and nothing is applied twice.
class TPadLinkWorker : public QObject
{
    Q_OBJECT

public:
    explicit TPadLinkWorker(TLinkSettings settings);

    // Slots, called through queued connections from the UI thread.
    void Discover();
    void ConnectTo(const TDesktopTarget& target, const QString& password);
    void Send(const QByteArray& action);
    void BringLevel(const QList<QByteArray>& snapshot);

Q_SIGNALS:
    // The desktops this pad pinned come first, the one used last first of all (the list's
    // choice until the user makes another), and are named in `pinned`.
    void Discovered(const QList<TDiscoveredManager>& desktops, const QList<QUuid>& pinned);
    // With the verification code both ends of the pairing show.
    void Connected(const QString& desktopName, const QString& verificationCode);
    // The snapshot to bring the desktop level is wanted; BringLevel() answers.
    void SnapshotWanted();
    void Disconnected(const QString& reason);

private:
    bool Open(QString& error);
    void Drain();
    void Lost(const QString& reason);
    void Retry();

    TLinkSettings fSettings;
    std::unique_ptr<TDesktopConnection> fConnection;
    std::optional<TDesktopTarget> fTarget;
    std::deque<QByteArray> fOutbox; // the first fInFlight are sent, not yet acknowledged
    bool fAwaitingSnapshot = false;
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
