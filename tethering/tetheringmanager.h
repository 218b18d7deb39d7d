#pragma once

#include "linksettings.h"
#include "tetheringtypes.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class TTetheringAppProfile;
class TLinkChannel;
class TLinkDiscovery;
class TMainThreadGate;
struct TDatagram;
struct TFrame;
struct TLinkIdentity;
struct TInboundSession;

// How long each wait of the link lasts at most.
namespace TetheringTimeouts {
using std::chrono::milliseconds;
constexpr milliseconds Handshake{5000};   // accept to first request; each handshake step
constexpr milliseconds StringAck{2000};   // SendString
constexpr milliseconds StreamAck{5000};   // SendStream, unless the call says otherwise
constexpr milliseconds UnPair{2000};      // UnPairManager
constexpr milliseconds ShutdownAck{1000}; // each shutdown announcement
constexpr milliseconds Discovery{1500};   // DiscoverManagers, unless the call says otherwise
} // namespace TetheringTimeouts

// The local end of the link: it listens for connections and discovery probes, pairs with
// other managers and carries the resources of its registered app profiles.
//
// Passive use (the desktop): create it, give it a profile; the profile registering enables it,
// and it then answers discovery, accepts pairing and accepts profile connections from paired
// managers. Active use (a peer) adds DiscoverManagers, PairManager, TTetheringAppProfile::Connect
// and the sends. Blocking calls wait at most the time they say and are made from a thread that
// is not one of the link's own (the UI thread is fine).
//
// Networking runs on the manager's network thread and one thread per connection. With
// SynchronizeEvents (the default), OnUnPairManager and OnResourceReceived run on the thread that
// created the manager, while the connection's thread waits.
class TTetheringManager : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxConnections = 64; // open connections, all kinds
    static constexpr int MaxUnauthenticatedConnections = 16;

    explicit TTetheringManager(QObject* parent = nullptr);
    // Announces the shutdown to paired managers and closes every connection.
    ~TTetheringManager() override;

    // Published to peers; at most 48 bytes of UTF-8 (ETetheringError otherwise).
    QString Text() const;
    void SetText(const QString& text);
    // Only the "Network" adapter exists; a list without it keeps the manager from enabling.
    QString AllowedAdapters() const;
    void SetAllowedAdapters(const QString& adapters);
    // Settings start from TLinkSettings::FromEnvironment(); change them before enabling.
    TLinkSettings Settings() const;
    void SetSettings(const TLinkSettings& settings);
    bool SynchronizeEvents() const { return fSynchronizeEvents; }
    void SetSynchronizeEvents(bool synchronize) { fSynchronizeEvents = synchronize; }

    // Starts listening (TCP) and answering discovery (UDP). Called by the first profile that
    // registers; idempotent. False, with one log line, when no port can be listened on.
    bool Enable();
    bool Enabled() const;
    QUuid Identifier() const { return fId; }
    quint16 Port() const; // the TCP port listened on; 0 when disabled

    // Probes and collects answers for `timeout`, or until `enough` matching managers answered.
    QList<TDiscoveredManager>
    DiscoverManagers(std::chrono::milliseconds timeout = TetheringTimeouts::Discovery,
                     const TDiscoveryFilter& filter = {}, int enough = 0);
    // Pairs with the manager at manager.Address:Port (its identifier is learnt on the way),
    // exchanging profile lists. False, logged, when refused or not answered within `timeout`.
    bool PairManager(const TTetheringManagerInfo& manager,
                     std::chrono::milliseconds timeout = TetheringTimeouts::Handshake);
    // Asks a paired manager to unpair and forgets it; true when it acknowledged.
    bool UnPairManager(const TTetheringManagerInfo& manager);
    QList<TTetheringManagerInfo> PairedManagers() const;
    // The profiles of paired managers, in the order they were listed. A copy, safe from any
    // thread.
    QList<TTetheringProfileInfo> RemoteProfiles() const;
    // Tells paired managers this one is going away, ends searches under way (they return what
    // they found), closes everything and disables.
    void Shutdown();

    // A paired manager asked to unpair, or asked to pair again (then it is unpaired first).
    TTetheringEvent<const TTetheringManagerInfo&> OnUnPairManager;

private:
    friend class TTetheringAppProfile;

    struct TPairing
    {
        TTetheringManagerInfo Info;
        std::shared_ptr<TLinkChannel> Control; // null once dropped; the pairing stays
    };
    // A profile connection: Outbound is the connection this side opened (it sends resources),
    // Inbound the ones the other side opened (they bring resources). It is up while both are.
    struct TProfileLink
    {
        QUuid Local;
        TTetheringProfileInfo Remote;
        std::shared_ptr<TLinkChannel> Outbound;
        QList<quint64> Inbound;
    };

    // For TTetheringAppProfile.
    void Register(TTetheringAppProfile* profile);
    void Unregister(TTetheringAppProfile* profile);
    bool ConnectProfile(const TTetheringAppProfile& profile, const TTetheringProfileInfo& remote,
                        std::chrono::milliseconds timeout);
    void DisconnectProfile(const TTetheringAppProfile& profile,
                           const TTetheringProfileInfo& remote);
    bool IsConnected(const TTetheringAppProfile& profile,
                     const TTetheringProfileInfo& remote) const;
    bool SendResource(const TTetheringAppProfile& profile, const TTetheringProfileInfo& remote,
                      TResourceKind kind, const QString& description, const QByteArray& value,
                      std::chrono::milliseconds timeout);

    // Network thread.
    bool Listen();
    void AcceptConnection(qintptr descriptor);
    TDatagram Announcement() const;

    // Connection threads.
    void OnInboundFrame(TLinkChannel& channel, TInboundSession& session, const TFrame& frame);
    void OnFirstRequest(TLinkChannel& channel, TInboundSession& session, const TFrame& frame);
    void AcceptPairing(TLinkChannel& channel, TInboundSession& session, const TFrame& frame,
                       const QByteArray& body);
    void AcceptProfileConnection(TLinkChannel& channel, TInboundSession& session,
                                 const TFrame& frame, const QByteArray& body);
    void OnControlFrame(TLinkChannel& channel, const TFrame& frame);
    void OnResourceFrame(TLinkChannel& channel, const TInboundSession& session,
                         const TFrame& frame);
    void ForgetChannel(quint64 id);

    // Any thread; called with fMutex held where the name says Locked.
    TLinkIdentity Identity() const;
    QList<TTetheringProfileInfo> LocalProfilesLocked() const;
    TTetheringAppProfile* ProfileLocked(const QUuid& id) const;
    const TPairing* PairingLocked(const QUuid& managerId) const;
    std::optional<TPairing> TakePairingLocked(const QUuid& managerId);
    const TProfileLink* LinkLocked(const QUuid& local, const TTetheringProfileInfo& remote) const;
    TProfileLink& LinkOrNewLocked(const QUuid& local, const TTetheringProfileInfo& remote);
    std::shared_ptr<TLinkChannel> ChannelLocked(quint64 id) const;
    // Both directions of a profile connection: its outbound connection and its open inbound ones.
    QList<std::shared_ptr<TLinkChannel>> ChannelsOfLocked(const TProfileLink& link) const;
    void MergeRemoteProfilesLocked(const QList<TTetheringProfileInfo>& profiles);
    // Closes the profile connections with one manager (or of one local profile).
    void CloseLinks(const std::function<bool(const TProfileLink&)>& which);
    std::shared_ptr<TLinkChannel> Register(std::shared_ptr<TLinkChannel> channel);
    void FireUnPair(const TTetheringManagerInfo& manager);
    // Runs a handler here or, waiting, on the UI thread; an exception it throws is logged, not
    // passed on, so that a failing handler never ends the program.
    void Deliver(const void* owner, const std::function<void()>& handler, bool onUiThread);

    const QUuid fId;
    std::atomic<bool> fSynchronizeEvents{true};
    std::unique_ptr<TMainThreadGate> fGate;
    QThread fNetworkThread;
    QObject fNetwork; // lives on fNetworkThread; parent of the server and discovery
    std::atomic<int> fUnauthenticated{0};

    mutable std::mutex fMutex;
    QString fText = QStringLiteral("TetheringManager");
    QString fAllowedAdapters = QStringLiteral("Network");
    TLinkSettings fSettings;
    std::shared_ptr<const class TLinkKey> fKey;
    quint16 fPort = 0;
    bool fEnabled = false;
    TLinkDiscovery* fDiscovery = nullptr; // a child of fNetwork, deleted once fSearches is 0
    int fSearches = 0;                    // DiscoverManagers calls under way
    std::condition_variable fSearchesDone;
    QList<TTetheringAppProfile*> fProfiles;
    std::map<quint64, std::shared_ptr<TLinkChannel>> fChannels;
    QList<TPairing> fPairings;
    QList<TTetheringProfileInfo> fRemoteProfiles;
    QList<TProfileLink> fLinks;
};
