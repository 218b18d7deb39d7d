/*
 * Lets other threads use a link core that lives on its own network thread. Calls become closures
 * that are counted and posted to that thread's mailbox; results return through a waiter for
 * blocking calls, or through a mailbox made for the caller's context. Enable publishes the core in
 * fCore once it has started. Shutdown stops it, clears the pointer, waits for the counted calls,
 * closes the events and only then deletes it. One mutex guards the identity, the settings, the
 * core pointer and the count.
 */
#include "tetheringmanager.h"

#include "linkcertificate.h"
#include "linkcore.h"
#include "linkdiscovery.h"
#include "linkevents.h"
#include "linklog.h"
#include "linkregistry.h"
#include "linktcp.h"
#include "tetheringappprofile.h"

namespace {

// One result, handed from the network thread to the thread that waits for it.
template <typename R> class TWaiter
{
public:
    // Users share the waiter through a shared_ptr: the waiting thread may see the result and
    // return before notify_all has run, and the object has to outlive that call.
    void Set(R result)
    {
        {
            std::lock_guard lock(fMutex);
            fResult = std::move(result);
        }
        fDone.notify_all();
    }
    // The predicate also covers a result that was set before the wait began. The result is moved
    // out but the optional stays filled, so a waiter is good for one Wait only.
    R Wait()
    {
        std::unique_lock lock(fMutex);
        fDone.wait(lock, [&] { return fResult.has_value(); });
        return std::move(*fResult);
    }

private:
    std::mutex fMutex;
    std::condition_variable fDone;
    std::optional<R> fResult;
};

} // namespace

TTetheringManager::TTetheringManager(QObject* parent)
    : QObject(parent), fId(QUuid::createUuid()), fRegistry(std::make_unique<TLinkRegistry>()),
      fEvents(std::make_unique<TLinkEvents>(this)), fSettings(TLinkSettings::FromEnvironment()),
      fTransport(std::make_shared<TTcpTransport>())
{
    fNetworkThread.setObjectName(QStringLiteral("quendel-link"));
    // Posted work runs on the thread the mailbox lives on, so it moves there before the first
    // post. The thread itself is started by Enable.
    fNetworkMailbox.moveToThread(&fNetworkThread);
}

TTetheringManager::~TTetheringManager()
{
    // The core holds references to the registry and the events, so it must be gone before these
    // members are destroyed.
    Shutdown();
    // Profiles that outlive their manager forget it.
    for (const TTetheringProfileInfo& info : fRegistry->LocalProfiles())
        fRegistry->WithProfile(info.ProfileIdentifier,
                               [](TTetheringAppProfile& profile) { profile.fManager = nullptr; });
}

QUuid TTetheringManager::Identifier() const
{
    std::lock_guard lock(fMutex);
    // The random identifier stands in until a certificate is loaded, so the value can change with
    // the first Enable.
    return fIdentity ? fIdentity->ManagerId() : fId;
}

QByteArray TTetheringManager::Fingerprint() const
{
    std::lock_guard lock(fMutex);
    return fIdentity ? fIdentity->Fingerprint() : QByteArray();
}

std::shared_ptr<const TLinkCertificate> TTetheringManager::Identity() const
{
    std::lock_guard lock(fMutex);
    return fIdentity;
}

std::shared_ptr<const TLinkCertificate> TTetheringManager::LoadIdentity()
{
    // Settings takes the mutex itself, so it is called before the lock below; locking twice on one
    // thread would hang.
    const QString folder = Settings().IdentityFolder;
    {
        std::lock_guard lock(fMutex);
        // Made once: a manager enabled again stays the same manager.
        if (fIdentity && fIdentityFolder == folder)
            return fIdentity;
    }
    // Loading or creating the certificate happens outside the mutex, so that other threads can go
    // on using the getters. A transient identity is remembered as well and lasts until the folder
    // setting changes.
    QString error;
    const auto identity = folder.isEmpty() ? TLinkCertificate::CreateTransient(error)
                                           : TLinkCertificate::LoadOrCreate(folder, error);
    if (!identity) {
        qCWarning(lcLink).noquote() << "the link is off:" << error;
        return nullptr;
    }
    std::lock_guard lock(fMutex);
    // A new shared object replaces the old one, so whoever still holds an earlier identity keeps
    // it unchanged.
    fIdentity = std::make_shared<const TLinkCertificate>(*identity);
    fIdentityFolder = folder;
    return fIdentity;
}

QString TTetheringManager::Text() const
{
    std::lock_guard lock(fMutex);
    return fText;
}

void TTetheringManager::SetText(const QString& text)
{
    LinkWire::RequireName(text, "the manager text");
    std::lock_guard lock(fMutex);
    fText = text;
}

QString TTetheringManager::DisplayName() const
{
    std::lock_guard lock(fMutex);
    return fDisplayName;
}

void TTetheringManager::SetDisplayName(const QString& name)
{
    LinkWire::RequireDisplayName(name);
    std::lock_guard lock(fMutex);
    fDisplayName = name;
}

QString TTetheringManager::AllowedAdapters() const
{
    std::lock_guard lock(fMutex);
    return fAllowedAdapters;
}

void TTetheringManager::SetAllowedAdapters(const QString& adapters)
{
    std::lock_guard lock(fMutex);
    fAllowedAdapters = adapters;
}

TLinkSettings TTetheringManager::Settings() const
{
    std::lock_guard lock(fMutex);
    return fSettings;
}

void TTetheringManager::SetSettings(const TLinkSettings& settings)
{
    std::lock_guard lock(fMutex);
    fSettings = settings;
}

void TTetheringManager::SetTransport(std::shared_ptr<TLinkTransport> transport)
{
    std::lock_guard lock(fMutex);
    // Enable hands the transport to the core it builds, so one set while the link is on is used
    // from the next start.
    fTransport = std::move(transport);
}

bool TTetheringManager::Enabled() const
{
    std::lock_guard lock(fMutex);
    // The pointer is set only after a successful start and cleared only after the core has
    // stopped, so this is false while starting and still true while stopping.
    return fCore != nullptr;
}

quint16 TTetheringManager::Port() const
{
    std::lock_guard lock(fMutex);
    return fCore ? fCore->Port() : 0;
}

bool TTetheringManager::Enable()
{
    // Register calls this for each profile, so a link that is already on counts as success.
    if (Enabled())
        return true;
    // Parts are compared exactly and not trimmed: "Other,Network" passes, but "Other, Network"
    // gives a part with a leading space and fails.
    if (!AllowedAdapters().split(QLatin1Char(',')).contains(QStringLiteral("Network"))) {
        qCWarning(lcLink).noquote() << "the link is off: no usable adapter in" << AllowedAdapters();
        return false;
    }
    // Copied out under a short lock, because LoadIdentity below takes the same mutex.
    std::shared_ptr<TLinkTransport> transport;
    {
        std::lock_guard lock(fMutex);
        transport = fTransport;
    }
    const auto identity = LoadIdentity();
    if (!identity)
        return false;
    transport->SetCertificate(identity->Certificate(), identity->Key());
    auto* core = new TLinkCore(*this, *fRegistry, *fEvents, std::move(transport));
    // From here on the core belongs to the network thread: it is started, stopped and deleted by
    // work posted there.
    core->moveToThread(&fNetworkThread);
    fNetworkThread.start();
    // The result comes back through a waiter (std::mutex), which ThreadSanitizer sees, unlike
    // the wait of a blocking queued call inside Qt.
    auto started = std::make_shared<TWaiter<bool>>();
    fNetworkMailbox.Post([core, started] { started->Set(core->Start()); });
    if (!started->Wait()) {
        // Also ends the thread, so a later Enable starts again with a new core.
        DeleteCore(core);
        return false;
    }
    // Opened only once the start has succeeded, so the failing path above has no events to close.
    fEvents->Open(&fNetworkMailbox);
    std::lock_guard lock(fMutex);
    fCore = core;
    return true;
}

void TTetheringManager::Shutdown()
{
    TLinkCore* core = nullptr;
    {
        std::lock_guard lock(fMutex);
        // Only copied, not cleared yet: calls made while the core stops are still counted and
        // posted to it, and it answers them.
        core = fCore;
    }
    // On the network thread the wait below would be for work that this same thread has to run.
    // Without a core there is nothing to stop, so a second Shutdown returns here.
    if (!core || QThread::currentThread() == &fNetworkThread)
        return;
    // The core stops taking work, tells the paired managers and closes every connection, which
    // ends the calls waiting on it; searches under way end too.
    auto stopped = std::make_shared<TWaiter<bool>>();
    // The waiter is set by Stop's own callback and not after the call, because Stop may finish
    // later than it returns.
    fNetworkMailbox.Post([core, stopped] { core->Stop([stopped] { stopped->Set(true); }); });
    stopped->Wait();
    {
        // Once the pointer is null, Dispatch and DiscoverManagers take no new calls, so the count
        // can only fall. The wait releases the mutex, which lets the remaining calls lower it.
        std::unique_lock lock(fMutex);
        fCore = nullptr;
        fCallsDone.wait(lock, [&] { return fCalls == 0; });
    }
    // No handler runs from here on, and none is running on another thread.
    fEvents->Close();
    DeleteCore(core);
    const QString name = LinkLog::NameOf(DisplayName(), Text());
    qCInfo(lcLink).noquote() << (name.isEmpty() ? QStringLiteral("link shut down")
                                                : QStringLiteral("%1 shut down").arg(name));
}

void TTetheringManager::DeleteCore(TLinkCore* core)
{
    // A QObject's timers and notifiers belong to the thread it lives on, so the core is deleted
    // there. Waiting for that before quit matters, since the event loop could otherwise end with
    // the deletion still queued.
    auto deleted = std::make_shared<TWaiter<bool>>();
    fNetworkMailbox.Post([core, deleted] {
        delete core;
        deleted->Set(true);
    });
    deleted->Wait();
    fNetworkThread.quit();
    fNetworkThread.wait();
}

// Counts a call and posts it to the network thread. It returns false when there is no core, and
// then neither `start` nor `report` is run, so the caller has to give the answer itself.
template <typename R>
bool TTetheringManager::Dispatch(std::function<void(TLinkCore&, std::function<void(R)>)> start,
                                 std::function<void(R)> report)
{
    std::lock_guard lock(fMutex);
    if (!fCore)
        return false;
    ++fCalls;
    // Posted under the lock: the core is deleted only once fCalls is back to 0, and until then
    // it runs posted work, which reports at once while it stops.
    fNetworkMailbox.Post(
        [this, core = fCore, start = std::move(start), report = std::move(report)] {
            // The core gets this wrapper as its callback. It reports first and lowers the count
            // afterwards, so when Shutdown sees 0 each result has been handed over. It must be
            // called exactly once per call: a second time would lower the count too far.
            start(*core, [this, report](R result) {
                report(std::move(result));
                {
                    std::lock_guard lock(fMutex);
                    --fCalls;
                }
                fCallsDone.notify_all();
            });
        });
    return true;
}

// The blocking form of Dispatch. `fallback` is the answer when the call could not be made at all;
// otherwise the core's own result is returned, whether good or bad.
template <typename R>
R TTetheringManager::Await(std::function<void(TLinkCore&, std::function<void(R)>)> start,
                           R fallback)
{
    // Waiting here would block the one thread that can produce the result.
    if (QThread::currentThread() == &fNetworkThread) {
        qCWarning(lcLink) << "a blocking call of the link was made on its own network thread";
        return fallback;
    }
    auto waiter = std::make_shared<TWaiter<R>>();
    if (!Dispatch<R>(std::move(start), [waiter](R result) { waiter->Set(std::move(result)); }))
        return fallback;
    // There is no time limit at this point: timeouts are the core's to keep, and a core method
    // that never called `done` would hold up both this caller and Shutdown.
    return waiter->Wait();
}

// Wraps `done` so that the result can be reported from the network thread and is posted on to the
// context. The mailbox is made for a single post, so the returned function must be called only
// once.
template <typename R>
std::function<void(R)> TTetheringManager::OnContext(QObject* context,
                                                    std::function<void(const R&)> done)
{
    // Made now, while the context surely exists; it may go before the result comes.
    TLinkMailbox* mailbox = TLinkMailbox::ForOnePost(context);
    // Result and handler are captured by value, since the caller's frame is long gone when the
    // post runs.
    return [mailbox, done](R result) { mailbox->Post([done, result] { done(result); }); };
}

// --- Peer-side calls --------------------------------------------------------------------------

QList<TDiscoveredManager> TTetheringManager::DiscoverManagers(std::chrono::milliseconds timeout,
                                                              const TDiscoveryFilter& filter,
                                                              int enough)
{
    TLinkDiscovery* discovery = nullptr;
    {
        std::lock_guard lock(fMutex);
        // The search does not go through Dispatch, so it is counted by hand. The pointer is read
        // and the count raised under one lock, which leaves Shutdown no gap in which to delete the
        // core.
        if (fCore && fCore->Discovery()) {
            discovery = fCore->Discovery();
            ++fCalls; // the discovery lives until the calls are over
        }
    }
    if (!discovery) {
        qCWarning(lcLink) << "cannot discover: the link is off";
        return {};
    }
    // Runs on the calling thread without the mutex, because a search can take up to its timeout
    // and other calls need the lock meanwhile.
    const auto found = discovery->Search(timeout, filter, enough);
    {
        std::lock_guard lock(fMutex);
        --fCalls;
    }
    fCallsDone.notify_all();
    return found;
}

bool TTetheringManager::PairManager(const TTetheringManagerInfo& manager,
                                    std::chrono::milliseconds timeout)
{
    return Pair(manager, timeout).Ok;
}

TLinkResult TTetheringManager::Pair(const TTetheringManagerInfo& manager,
                                    std::chrono::milliseconds timeout)
{
    return Await<TLinkResult>(
        [manager, timeout](TLinkCore& core, std::function<void(TLinkResult)> done) {
            core.Pair(manager, timeout, std::move(done));
        },
        TLinkResult::Failed(QStringLiteral("the manager is not enabled")));
}

void TTetheringManager::PairAsync(const TTetheringManagerInfo& manager, QObject* context,
                                  std::function<void(const TLinkResult&)> done,
                                  std::chrono::milliseconds timeout)
{
    // The caller's `done` moves into `report`; the `done` inside the lambda below is the core's
    // callback. Dispatch runs its copy of `report` only if it accepted the call, so either that
    // copy or the direct call uses the single post, not both.
    auto report = OnContext<TLinkResult>(context, std::move(done));
    if (!Dispatch<TLinkResult>(
            [manager, timeout](TLinkCore& core, std::function<void(TLinkResult)> done) {
                core.Pair(manager, timeout, std::move(done));
            },
            report))
        report(TLinkResult::Failed(QStringLiteral("the manager is not enabled")));
}

bool TTetheringManager::UnPairManager(const TTetheringManagerInfo& manager)
{
    // False can mean that the link is off as well as that the core refused.
    return Await<bool>(
        [manager](TLinkCore& core, std::function<void(bool)> done) {
            core.UnPair(manager, std::move(done));
        },
        false);
}

QList<TTetheringManagerInfo> TTetheringManager::PairedManagers() const
{
    // Answered by the registry and not by the core, so it also works while the link is off.
    return fRegistry->PairedManagers();
}

QList<TTetheringProfileInfo> TTetheringManager::RemoteProfiles() const
{
    return fRegistry->RemoteProfiles();
}

// --- Profiles ---------------------------------------------------------------------------------

void TTetheringManager::Register(TTetheringAppProfile* profile)
{
    // The profile is in the registry before the link starts, so a new core finds it there. The
    // result of Enable is not used: the profile stays registered even if the link cannot start.
    fRegistry->AddProfile(profile);
    fEvents->Revive(profile);
    Enable();
}

void TTetheringManager::Unregister(TTetheringAppProfile* profile)
{
    // Taken out first, so that the registry no longer offers the profile while its connections are
    // being closed.
    fRegistry->RemoveProfile(profile);
    // Its connections close (which ends a send of its handler under way), then its handlers
    // in flight are waited for.
    const QUuid id = profile->Identifier();
    Await<bool>(
        [id](TLinkCore& core, std::function<void(bool)> done) {
            // With no remote named, this closes the profile's connections to all of them.
            // Disconnect has no callback, so `done` is called by hand to release the waiting
            // caller.
            core.Disconnect(id, std::nullopt);
            done(true);
        },
        false);
    // Comes after the disconnect: in the other order it would wait for a handler whose send is
    // still waiting for its acknowledgement.
    fEvents->Retire(profile);
}

TLinkResult TTetheringManager::ConnectProfile(const QUuid& local,
                                              const TTetheringProfileInfo& remote,
                                              std::chrono::milliseconds timeout)
{
    return Await<TLinkResult>(
        [local, remote, timeout](TLinkCore& core, std::function<void(TLinkResult)> done) {
            core.Connect(local, remote, timeout, std::move(done));
        },
        TLinkResult::Failed(QStringLiteral("the manager is not enabled")));
}

void TTetheringManager::ConnectProfileAsync(const QUuid& local, const TTetheringProfileInfo& remote,
                                            std::chrono::milliseconds timeout, QObject* context,
                                            std::function<void(const TLinkResult&)> done)
{
    auto report = OnContext<TLinkResult>(context, std::move(done));
    if (!Dispatch<TLinkResult>(
            [local, remote, timeout](TLinkCore& core, std::function<void(TLinkResult)> done) {
                core.Connect(local, remote, timeout, std::move(done));
            },
            report))
        report(TLinkResult::Failed(QStringLiteral("the manager is not enabled")));
}

void TTetheringManager::DisconnectProfile(const QUuid& local, const TTetheringProfileInfo& remote)
{
    // The result is ignored, but the wait means that the core has carried out the disconnect
    // before this returns, provided the link is on.
    Await<bool>(
        [local, remote](TLinkCore& core, std::function<void(bool)> done) {
            core.Disconnect(local, remote);
            done(true);
        },
        false);
}

bool TTetheringManager::IsConnected(const QUuid& local, const TTetheringProfileInfo& remote) const
{
    const auto link = fRegistry->Link(local, remote);
    // An entry in the registry is not enough: while its Outbound is 0 the profile counts as not
    // connected, and ResourcePayload refuses to send.
    return link && link->Outbound != 0;
}

QByteArray TTetheringManager::ResourcePayload(const QUuid& local,
                                              const TTetheringProfileInfo& remote,
                                              TResourceKind kind, const QString& description,
                                              const QByteArray& value) const
{
    // The checks run in a fixed order: description, size, connection. The size limit applies to
    // the encoded payload, so a value of exactly 16 MiB is already too large once the kind and
    // description are added.
    LinkWire::RequireHint(description);
    QByteArray payload = LinkWire::EncodeResource({kind, description, value});
    if (payload.size() > LinkWire::MaxFramePayload)
        throw ETetheringError("a resource is larger than the link's limit of 16 MiB");
    // This holds only for the moment of the check. The connection may drop before the payload is
    // sent, and the send functions do not look again.
    if (!IsConnected(local, remote))
        throw ETetheringError(
            QStringLiteral("profile '%1' is not connected").arg(remote.ProfileText).toStdString());
    return payload;
}

bool TTetheringManager::SendResource(const QUuid& local, const TTetheringProfileInfo& remote,
                                     const QByteArray& payload, std::chrono::milliseconds timeout)
{
    // The lambda holds its own copies because it runs on another thread. QByteArray shares its
    // data, so capturing the payload does not duplicate the bytes.
    return Await<bool>(
        [local, remote, payload, timeout](TLinkCore& core, std::function<void(bool)> done) {
            core.Send(local, remote, payload, timeout, std::move(done));
        },
        false);
}

void TTetheringManager::SendResourceAsync(const QUuid& local, const TTetheringProfileInfo& remote,
                                          const QByteArray& payload,
                                          std::chrono::milliseconds timeout, QObject* context,
                                          std::function<void(const bool&)> done)
{
    // The payload has already been checked by ResourcePayload. A link that is off by now is
    // reported as false through the context, like a missing acknowledgement.
    auto report = OnContext<bool>(context, std::move(done));
    if (!Dispatch<bool>(
            [local, remote, payload, timeout](TLinkCore& core, std::function<void(bool)> done) {
                core.Send(local, remote, payload, timeout, std::move(done));
            },
            report))
        report(false);
}
