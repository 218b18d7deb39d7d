#pragma once

#include "linkmailbox.h"
#include "linkwire.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

class QUdpSocket;

// Finding managers by IPv4 UDP broadcast. Every manager listens on the shared discovery port
// and answers a Probe with an Announce sent straight back to the prober. A search probes from a
// socket of its own (an ephemeral port), because a unicast reply to the shared port would reach
// only one of the managers sharing it. Lives on the manager's network thread.
class TLinkDiscovery : public QObject
{
    Q_OBJECT

public:
    // The answer to a Probe: an Announce, and a DisplayName when the manager has one.
    using TAnnouncement = std::function<QList<TDatagram>()>;

    TLinkDiscovery(const QUuid& ownId, TAnnouncement announcement, QObject* parent = nullptr);

    // On the network thread: binds both sockets; false (logged) when discovery cannot run.
    bool Start(quint16 port, const QList<QHostAddress>& broadcastAddresses);

    // From any other thread: probes at once and twice more within `timeout`, and collects the
    // managers that answer until `timeout` ends, or until `enough` matching ones have (0: no
    // early end). Searches from several threads may overlap; each gets every answer.
    QList<TDiscoveredManager> Search(std::chrono::milliseconds timeout,
                                     const TDiscoveryFilter& filter, int enough);
    // From any thread: searches under way end now with what they found; later ones find
    // nothing.
    void Stop();

private:
    void SendProbe(const QList<QHostAddress>& targets);
    QList<QHostAddress> ProbeTargets() const;
    void AnswerProbes();
    void CollectAnnouncements();
    // Reads every pending datagram and hands it to `handle`; bad ones are logged and dropped,
    // this manager's own are dropped silently.
    void
    ReceiveAll(QUdpSocket& socket,
               const std::function<void(const TDatagram&, const QHostAddress&, quint16)>& handle);

    const QUuid fOwnId;
    const TAnnouncement fAnnouncement;
    TLinkMailbox fMailbox{this}; // probes asked for by searching threads
    QUdpSocket* fListener = nullptr;
    QUdpSocket* fProber = nullptr;
    quint16 fPort = 0;
    QList<QHostAddress> fBroadcastAddresses;

    std::mutex fMutex;
    std::condition_variable fFound;
    // The answers of each search under way, in order of answer.
    std::vector<QList<TDiscoveredManager>*> fSearches;
    // The display names managers sent lately (bounded), for the managers searches find.
    QHash<QString, QString> fDisplayNames; // by identifier and address
    bool fStopped = false;
};
