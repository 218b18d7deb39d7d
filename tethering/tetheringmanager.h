#pragma once

#include "linklimits.h"
#include "linkmailbox.h"
#include "linksettings.h"
#include "tetheringtypes.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class TLinkCertificate;
class TTetheringAppProfile;
class TLinkCore;
class TLinkEvents;
class TLinkRegistry;
class TLinkTransport;

// The local end of the link: it listens for connections and discovery probes, pairs with
// other managers and carries the resources of its registered app profiles.
//
// Passive use (the desktop): create it, give it a profile; the profile registering enables it,
// and it then answers discovery, accepts pairing and accepts profile connections from paired
// managers. Active use (a peer) adds DiscoverManagers, PairManager, TTetheringAppProfile::Connect
// and the sends.
//
// Every socket lives on the manager's one network thread, whatever the number of peers; keys of
// salts it does not keep yet are derived on a worker thread of its own (docs/protocol.md, 4.2).
// The blocking calls post their work to the network thread and wait at most the time they say;
// they may be made from any thread but the network thread (the UI thread is fine). Each has a
// non-blocking form that reports to a callback on the thread of a context object instead.
// Handlers run on the thread that created the manager (the UI thread) when SynchronizeEvents is
// set (the default), else on the link's handler thread; OnAfterConnectProfile always runs on the
// handler thread. A connection reads its next resource only after the handler of the previous
// one returned.
class TTetheringManager : public QObject
{
    Q_OBJECT

public:
    explicit TTetheringManager(QObject* parent = nullptr);
    // Shutdown(): afterwards no handler of it runs and none of its threads exists.
    ~TTetheringManager() override;

    // Published to peers; at most 48 bytes of UTF-8 (ETetheringError otherwise).
    QString Text() const;
    void SetText(const QString& text);
    // Shown to people in discovery next to the address (a desktop's name); at most 255 bytes of
    // UTF-8. Empty: none is published.
    QString DisplayName() const;
    void SetDisplayName(const QString& name);
    // Only the "Network" adapter exists; a list without it keeps the manager from enabling.
    QString AllowedAdapters() const;
    void SetAllowedAdapters(const QString& adapters);
    // Settings start from TLinkSettings::FromEnvironment(); change them before enabling.
    TLinkSettings Settings() const;
    void SetSettings(const TLinkSettings& settings);
    // What carries the connections: TCP unless set (before enabling), e.g. to an in-memory
    // loopback for tests.
    void SetTransport(std::shared_ptr<TLinkTransport> transport);
    bool SynchronizeEvents() const { return fSynchronizeEvents; }
    void SetSynchronizeEvents(bool synchronize) { fSynchronizeEvents = synchronize; }

    // Starts listening (TCP) and answering discovery (UDP). Called by the first profile that
    // registers; idempotent. False, with one log line, when no port can be listened on.
    bool Enable();
    bool Enabled() const;
    // The one its certificate gives (TLinkCertificate::ManagerId) once Enable has loaded or made
    // it; a random one before.
    QUuid Identifier() const;
    // SHA-256 of the certificate its connections present; empty before the first Enable.
    QByteArray Fingerprint() const;
    // The certificate and key its connections present; nothing before the first Enable.
    std::shared_ptr<const TLinkCertificate> Identity() const;
    quint16 Port() const; // the port listened on; 0 when disabled

    // Probes and collects answers for `timeout`, or until `enough` matching managers answered.
    QList<TDiscoveredManager>
    DiscoverManagers(std::chrono::milliseconds timeout = TetheringTimeouts::Discovery,
                     const TDiscoveryFilter& filter = {}, int enough = 0);
    // Pairs with the manager at manager.Address:Port (its identifier is learnt on the way),
    // exchanging profile lists. False, logged, when refused or not answered within `timeout`.
    bool PairManager(const TTetheringManagerInfo& manager,
                     std::chrono::milliseconds timeout = TetheringTimeouts::Handshake);
    // The same, saying why it failed: a refusal's code and text, or what went wrong.
    TLinkResult Pair(const TTetheringManagerInfo& manager,
                     std::chrono::milliseconds timeout = TetheringTimeouts::Handshake);
    void PairAsync(const TTetheringManagerInfo& manager, QObject* context,
                   std::function<void(const TLinkResult&)> done,
                   std::chrono::milliseconds timeout = TetheringTimeouts::Handshake);
    // Asks a paired manager to unpair and forgets it; true when it acknowledged.
    bool UnPairManager(const TTetheringManagerInfo& manager);
    QList<TTetheringManagerInfo> PairedManagers() const;
    // The profiles of paired managers, in the order they were listed. A copy, safe from any
    // thread.
    QList<TTetheringProfileInfo> RemoteProfiles() const;
    // Tells paired managers this one is going away, ends searches under way (they return what
    // they found), closes everything and disables. Afterwards no handler of it runs.
    void Shutdown();

    // A paired manager asked to unpair, or asked to pair again (then it is unpaired first).
    TTetheringEvent<const TTetheringManagerInfo&> OnUnPairManager;
    // A manager paired with this one (it asked; this side accepted), with its fingerprint.
    TTetheringEvent<const TTetheringManagerInfo&> OnPairManager;

private:
    friend class TTetheringAppProfile;
    friend class TLinkCore;

    // For TTetheringAppProfile.
    void Register(TTetheringAppProfile* profile);
    void Unregister(TTetheringAppProfile* profile);
    TLinkResult ConnectProfile(const QUuid& local, const TTetheringProfileInfo& remote,
                               std::chrono::milliseconds timeout);
    void ConnectProfileAsync(const QUuid& local, const TTetheringProfileInfo& remote,
                             std::chrono::milliseconds timeout, QObject* context,
                             std::function<void(const TLinkResult&)> done);
    void DisconnectProfile(const QUuid& local, const TTetheringProfileInfo& remote);
    bool IsConnected(const QUuid& local, const TTetheringProfileInfo& remote) const;
    // The Resource payload, checked: ETetheringError when the profile is not connected, the
    // description is too long or the resource too large.
    QByteArray ResourcePayload(const QUuid& local, const TTetheringProfileInfo& remote,
                               TResourceKind kind, const QString& description,
                               const QByteArray& value) const;
    bool SendResource(const QUuid& local, const TTetheringProfileInfo& remote,
                      const QByteArray& payload, std::chrono::milliseconds timeout);
    void SendResourceAsync(const QUuid& local, const TTetheringProfileInfo& remote,
                           const QByteArray& payload, std::chrono::milliseconds timeout,
                           QObject* context, std::function<void(const bool&)> done);

    // The identity of the settings' folder, made there on first use, or one for this run only
    // when there is no folder. Nothing, logged, when the folder's cannot be used.
    std::shared_ptr<const TLinkCertificate> LoadIdentity();
    // Deletes the core on the network thread, then stops that thread.
    void DeleteCore(TLinkCore* core);
    // Runs `start` on the network thread, which reports its result to `report` there, once;
    // false when the link is not running. Shutdown waits for the reports.
    template <typename R>
    bool Dispatch(std::function<void(TLinkCore&, std::function<void(R)>)> start,
                  std::function<void(R)> report);
    // Posts `start` and waits for the result it reports; `fallback` when the link is not
    // running or when called on the network thread (which would wait for itself).
    template <typename R>
    R Await(std::function<void(TLinkCore&, std::function<void(R)>)> start, R fallback);
    // Hands `result` to `done` on the thread of `context`, unless the context has gone.
    template <typename R>
    static std::function<void(R)> OnContext(QObject* context, std::function<void(const R&)> done);

    const QUuid fId; // until the identity is loaded
    std::atomic<bool> fSynchronizeEvents{true};
    const std::unique_ptr<TLinkRegistry> fRegistry;
    const std::unique_ptr<TLinkEvents> fEvents;
    QThread fNetworkThread;
    TLinkMailbox fNetworkMailbox; // lives on fNetworkThread: work for the core

    mutable std::mutex fMutex;
    QString fText = TetheringDefaults::ManagerText;
    QString fDisplayName;
    std::shared_ptr<const TLinkCertificate> fIdentity;
    QString fIdentityFolder;
    QString fAllowedAdapters = QStringLiteral("Network");
    TLinkSettings fSettings;
    std::shared_ptr<TLinkTransport> fTransport;
    TLinkCore* fCore = nullptr; // lives on fNetworkThread while enabled
    int fCalls = 0;             // calls and searches under way
    std::condition_variable fCallsDone;
};
