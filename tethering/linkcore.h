#pragma once

#include "linkacceptor.h"
#include "linkhandshake.h"
#include "linkregistry.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

class TLinkDiscovery;
class TLinkEvents;
class TLinkTransport;
class TTetheringManager;

// The link's policy for one manager, on its network thread: it accepts connections within the
// limits, runs handshakes, pairs and unpairs, connects profiles (and connects back), carries
// resources and raises the events. Everything here runs on the network thread and reports
// through callbacks; nothing waits.
class TLinkCore : public QObject
{
    Q_OBJECT

public:
    using TDone = std::function<void(TLinkResult)>;

    TLinkCore(TTetheringManager& manager, TLinkRegistry& registry, TLinkEvents& events,
              std::shared_ptr<TLinkTransport> transport);
    ~TLinkCore() override;

    // Listens and starts discovery; false (logged) when no port can be listened on.
    bool Start();
    // Announces the shutdown to paired managers (waiting for their acknowledgements at most
    // TetheringTimeouts::ShutdownAck), then closes every connection; `done` follows. Work
    // posted afterwards fails at once.
    void Stop(std::function<void()> done);
    quint16 Port() const { return fPort; }
    TLinkDiscovery* Discovery() const { return fDiscovery; }

    void Pair(const TTetheringManagerInfo& manager, std::chrono::milliseconds timeout, TDone done);
    void UnPair(const TTetheringManagerInfo& manager, std::function<void(bool)> done);
    void Connect(const QUuid& local, const TTetheringProfileInfo& remote,
                 std::chrono::milliseconds timeout, TDone done);
    // Closes the profile connections of `local` (with `remote` only, when given).
    void Disconnect(const QUuid& local, const std::optional<TTetheringProfileInfo>& remote);
    void Send(const QUuid& local, const TTetheringProfileInfo& remote, const QByteArray& payload,
              std::chrono::milliseconds timeout, std::function<void(bool)> done);

private:
    struct TInbound;
    enum class TPairingEnd
    {
        UnPairedHere,  // this side asked; its request goes over the pairing's connection
        UnPairedThere, // the other side asked: the unpair event
        ShutDownThere, // the other side went: its profiles go too, no event
        PairingAgain,  // the other side pairs anew: the unpair event, then the new pairing
        Replaced,      // this side paired anew
        Evicted,       // the oldest idle pairing makes room for a new one
    };

    TLinkIdentity Identity() const;
    // Makes `channel` one of the manager's connections; `onRequest` takes its requests.
    void Adopt(TLinkChannel* channel, std::function<void(TLinkChannel&, const TFrame&)> onRequest);
    void OnAccepted(TLinkConnection* connection);
    void OnInboundFrame(TLinkChannel& channel, TInbound& session, const TFrame& frame);
    void OnFirstRequest(TLinkChannel& channel, TInbound& session, const TFrame& frame);
    void AcceptPairing(TLinkChannel& channel, TInbound& session, const TFrame& frame,
                       const QByteArray& body);
    void AcceptProfileConnection(TLinkChannel& channel, TInbound& session, const TFrame& frame,
                                 const QByteArray& body);
    // The profile connection is accepted: the link records it and the reply goes out.
    void CompleteProfileConnection(TLinkChannel& channel, TInbound& session, const TFrame& frame,
                                   const QUuid& local, const TTetheringProfileInfo& remote,
                                   bool isNew);
    void OnControlFrame(TLinkChannel& channel, const TFrame& frame);
    void OnResourceFrame(TLinkChannel& channel, const TInbound& session, const TFrame& frame);
    void OnOutboundRequest(TLinkChannel& channel, const TFrame& frame);

    // The one way a pairing ends; returns it when there was one.
    std::optional<TLinkRegistry::TPairing> EndPairing(const QUuid& managerId, TPairingEnd how);
    void Forget(quint64 channel);
    void CloseLinks(const std::function<bool(const TLinkRegistry::TProfileLink&)>& which);
    // Closes what is left of links that went down, and raises their disconnect events.
    void TakeDown(const QList<TLinkRegistry::TProfileLink>& links);
    TLinkChannel* Channel(quint64 id) const;
    void Resume(quint64 channel);
    // Queues a handler with the channel's reading paused: `handled` runs on this thread once the
    // handler has returned (or was skipped), then the channel's next frame is read.
    void PostPaused(TLinkChannel& channel, const void* owner, bool onUiThread,
                    std::function<void()> handler, std::function<void()> handled = {});
    void Raise(const TTetheringEvent<const TTetheringManagerInfo&>& event,
               const TTetheringManagerInfo& manager);

    TTetheringManager& fManager;
    TLinkRegistry& fRegistry;
    TLinkEvents& fEvents;
    const std::shared_ptr<TLinkTransport> fTransport;
    std::shared_ptr<const TLinkKey> fKey;
    std::unique_ptr<TLinkKeyDeriver> fKeys; // made on the network thread by Start
    TLinkAcceptor fAcceptor;
    TLinkDiscovery* fDiscovery = nullptr;
    quint16 fPort = 0;
    bool fStopping = false;
    std::map<quint64, TLinkChannel*> fChannels;
    // Profile connections this side asked for, whose ConnectBack is awaited: the other
    // manager, its profile, this side's profile.
    std::multiset<std::tuple<QUuid, QUuid, QUuid>> fAwaitingBack;
};
