#include "tetheringmanager.h"

#include "linkauth.h"
#include "linkchannel.h"
#include "linkdiscovery.h"
#include "linkhandshake.h"
#include "linklog.h"
#include "mainthreadgate.h"
#include "tetheringappprofile.h"

#include <QNetworkProxy>
#include <QTcpServer>

#include <unistd.h>

// What one accepted connection has become so far; touched only on its own thread.
struct TInboundSession
{
    enum class TRole
    {
        Handshaking,
        Control, // the pairing's connection: UnPair and Shutdown come over it
        Profile, // a profile connection: resources come over it
    };

    explicit TInboundSession(TLinkIdentity self) : Handshake(std::move(self)) {}

    TAcceptorHandshake Handshake;
    TRole Role = TRole::Handshaking;
    QUuid Local;
    TTetheringProfileInfo Remote;
};

namespace {

class TLinkServer final : public QTcpServer
{
public:
    TLinkServer(std::function<void(qintptr)> onIncoming, QObject* parent)
        : QTcpServer(parent), fOnIncoming(std::move(onIncoming))
    {}

protected:
    void incomingConnection(qintptr descriptor) override { fOnIncoming(descriptor); }

private:
    std::function<void(qintptr)> fOnIncoming;
};

QString Describe(const TTetheringManagerInfo& manager)
{
    return QStringLiteral("'%1' at %2:%3")
        .arg(manager.ManagerText, manager.Address.toString())
        .arg(manager.Port);
}

// The handlers of a profile connection this side opened: it only sends, so requests on it are
// refused.
TLinkChannel::THandlers OutboundProfileHandlers(TLinkChannel::TClosedHandler onClosed)
{
    TLinkChannel::THandlers handlers;
    handlers.OnRequest = [](TLinkChannel& channel, const TFrame& frame) {
        channel.Refuse(frame, TRefusalCode::Unexpected,
                       QStringLiteral("requests are not taken on this side's profile connection"));
    };
    handlers.OnClosed = std::move(onClosed);
    return handlers;
}

QString AddressList(const QList<QHostAddress>& addresses)
{
    QStringList texts;
    for (const auto& address : addresses)
        texts.append(address.toString());
    return texts.isEmpty() ? QStringLiteral("every interface") : texts.join(QStringLiteral(", "));
}

} // namespace

TTetheringManager::TTetheringManager(QObject* parent)
    : QObject(parent), fId(QUuid::createUuid()), fGate(std::make_unique<TMainThreadGate>(this)),
      fSettings(TLinkSettings::FromEnvironment()),
      fKey(std::make_shared<const TLinkKey>(fSettings.Password))
{
    fNetworkThread.setObjectName(QStringLiteral("quendel-link-manager"));
    fNetwork.moveToThread(&fNetworkThread);
}

TTetheringManager::~TTetheringManager()
{
    Shutdown();
    std::lock_guard lock(fMutex);
    for (TTetheringAppProfile* profile : fProfiles)
        profile->fManager = nullptr;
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
    auto key = std::make_shared<const TLinkKey>(settings.Password);
    std::lock_guard lock(fMutex);
    fSettings = settings;
    fKey = std::move(key);
}

bool TTetheringManager::Enabled() const
{
    std::lock_guard lock(fMutex);
    return fEnabled;
}

quint16 TTetheringManager::Port() const
{
    std::lock_guard lock(fMutex);
    return fPort;
}

bool TTetheringManager::Enable()
{
    if (Enabled())
        return true;
    if (!AllowedAdapters().split(QLatin1Char(',')).contains(QStringLiteral("Network"))) {
        qCWarning(lcLink).noquote()
            << "manager disabled: no usable adapter in" << AllowedAdapters();
        return false;
    }
    fGate->Open(); // closed by a Shutdown before
    fNetworkThread.start();
    bool listening = false;
    QMetaObject::invokeMethod(
        &fNetwork, [&] { listening = Listen(); }, Qt::BlockingQueuedConnection);
    if (!listening) {
        fNetworkThread.quit();
        fNetworkThread.wait();
    }
    return listening;
}

bool TTetheringManager::Listen()
{
    const TLinkSettings settings = Settings();
    auto* server =
        new TLinkServer([this](qintptr descriptor) { AcceptConnection(descriptor); }, &fNetwork);
    const int last =
        settings.Port == 0 ? 0 : std::min(65535, settings.Port + TLinkSettings::PortRange - 1);
    for (int port = settings.Port; port <= last && !server->isListening(); ++port)
        server->listen(QHostAddress::AnyIPv4, static_cast<quint16>(port));
    if (!server->isListening()) {
        qCWarning(lcLink).noquote()
            << QStringLiteral("manager disabled: cannot listen on TCP ports %1-%2: %3")
                   .arg(settings.Port)
                   .arg(last)
                   .arg(server->errorString());
        delete server;
        return false;
    }
    auto* discovery = new TLinkDiscovery(
        fId, [this] { return Announcement(); }, &fNetwork);
    const bool discovering = discovery->Start(settings.DiscoveryPort, settings.BroadcastAddresses);
    {
        // Probes are answered only once this returns, and this thread is free for them.
        std::lock_guard lock(fMutex);
        fPort = server->serverPort();
        fEnabled = true;
        fDiscovery = discovery;
    }
    qCInfo(lcLink).noquote() << QStringLiteral(
                                    "'%1' listening on TCP 0.0.0.0:%2; discovery on UDP %3%4")
                                    .arg(Text())
                                    .arg(server->serverPort())
                                    .arg(settings.DiscoveryPort)
                                    .arg(discovering ? QStringLiteral(", probing ") +
                                                           AddressList(settings.BroadcastAddresses)
                                                     : QStringLiteral(" unavailable"));
    return true;
}

TDatagram TTetheringManager::Announcement() const
{
    std::lock_guard lock(fMutex);
    TDatagram announce{TDatagramType::Announce, fId, fPort, fText, LocalProfilesLocked()};
    return announce;
}

TLinkIdentity TTetheringManager::Identity() const
{
    std::lock_guard lock(fMutex);
    return {fId, fText, fPort, fKey};
}

void TTetheringManager::Shutdown()
{
    if (!Enabled())
        return;
    // Handlers waiting for the UI thread are called off first: this thread is the UI thread.
    fGate->Close();
    QList<std::shared_ptr<TLinkChannel>> controls;
    {
        std::lock_guard lock(fMutex);
        for (const TPairing& pairing : fPairings)
            if (pairing.Control)
                controls.append(pairing.Control);
    }
    for (const auto& control : controls)
        control->Request(TFrameType::Shutdown, {}, TetheringTimeouts::ShutdownAck);
    // Searches under way end now; the discovery goes only once none uses it any more.
    TLinkDiscovery* discovery = nullptr;
    {
        std::lock_guard lock(fMutex);
        discovery = std::exchange(fDiscovery, nullptr);
    }
    if (discovery)
        discovery->Stop();
    {
        std::unique_lock lock(fMutex);
        fSearchesDone.wait(lock, [&] { return fSearches == 0; });
    }
    QMetaObject::invokeMethod(
        &fNetwork, [this] { qDeleteAll(fNetwork.children()); }, Qt::BlockingQueuedConnection);
    fNetworkThread.quit();
    fNetworkThread.wait();

    // Taken out under the lock, released outside it: releasing a connection joins its thread.
    std::map<quint64, std::shared_ptr<TLinkChannel>> channels;
    QList<TPairing> pairings;
    QList<TProfileLink> links;
    {
        std::lock_guard lock(fMutex);
        channels.swap(fChannels);
        pairings.swap(fPairings);
        links.swap(fLinks);
        fEnabled = false;
        fPort = 0;
    }
    // All closing at once, then each joined: a handler waiting on one connection is released.
    for (const auto& [id, channel] : channels)
        channel->Close();
    channels.clear();
    pairings.clear();
    links.clear();
    qCInfo(lcLink).noquote() << QStringLiteral("'%1' shut down").arg(Text());
}

// --- Peer-side calls --------------------------------------------------------------------------

QList<TDiscoveredManager> TTetheringManager::DiscoverManagers(std::chrono::milliseconds timeout,
                                                              const TDiscoveryFilter& filter,
                                                              int enough)
{
    TLinkDiscovery* discovery = nullptr;
    {
        std::lock_guard lock(fMutex);
        if (fEnabled && fDiscovery) {
            discovery = fDiscovery;
            ++fSearches;
        }
    }
    if (!discovery) {
        qCWarning(lcLink) << "cannot discover: the manager is not enabled";
        return {};
    }
    const auto found = discovery->Search(timeout, filter, enough);
    {
        std::lock_guard lock(fMutex);
        --fSearches;
    }
    fSearchesDone.notify_all();
    return found;
}

bool TTetheringManager::PairManager(const TTetheringManagerInfo& manager,
                                    std::chrono::milliseconds timeout)
{
    if (!Enabled()) {
        qCWarning(lcLink) << "cannot pair: the manager is not enabled";
        return false;
    }
    QByteArray body;
    {
        std::lock_guard lock(fMutex);
        body = LinkWire::EncodeProfiles(LocalProfilesLocked());
    }
    TLinkChannel::THandlers handlers;
    handlers.OnRequest = [this](TLinkChannel& channel, const TFrame& frame) {
        OnControlFrame(channel, frame);
    };
    handlers.OnClosed = [this](TLinkChannel& channel) { ForgetChannel(channel.Id()); };
    QString error;
    auto opened = OpenChannel(Identity(), manager.Address, manager.Port, TFrameType::Pair, body,
                              std::move(handlers), timeout, error);
    std::optional<QList<TTetheringProfileInfo>> profiles;
    if (opened)
        profiles = LinkWire::DecodeProfiles(opened->ReplyBody, opened->Hello.ManagerId, error);
    if (!profiles) {
        qCWarning(lcLink).noquote() << "pairing with" << Describe(manager) << "failed:" << error;
        if (opened)
            opened->Channel->Close();
        return false;
    }
    const TTetheringManagerInfo paired{opened->Hello.ManagerId, opened->Hello.ManagerText,
                                       manager.Address, opened->Hello.Port};
    {
        std::lock_guard lock(fMutex);
        TakePairingLocked(paired.ManagerIdentifier);
        fPairings.append({paired, Register(opened->Channel)});
        MergeRemoteProfilesLocked(*profiles);
    }
    qCInfo(lcLink).noquote() << "paired with" << Describe(paired);
    return true;
}

bool TTetheringManager::UnPairManager(const TTetheringManagerInfo& manager)
{
    std::optional<TPairing> pairing;
    {
        std::lock_guard lock(fMutex);
        pairing = TakePairingLocked(manager.ManagerIdentifier);
    }
    if (!pairing)
        return false;
    const auto& control = pairing->Control;
    const QUuid id = manager.ManagerIdentifier;
    CloseLinks([&](const TProfileLink& link) { return link.Remote.ManagerIdentifier == id; });
    const bool acknowledged =
        control && control->Request(TFrameType::UnPair, {}, TetheringTimeouts::UnPair).has_value();
    if (control)
        control->Close();
    qCInfo(lcLink).noquote() << "unpaired from" << Describe(manager)
                             << (acknowledged ? "" : "(not acknowledged)");
    return acknowledged;
}

QList<TTetheringManagerInfo> TTetheringManager::PairedManagers() const
{
    std::lock_guard lock(fMutex);
    QList<TTetheringManagerInfo> managers;
    for (const TPairing& pairing : fPairings)
        managers.append(pairing.Info);
    return managers;
}

QList<TTetheringProfileInfo> TTetheringManager::RemoteProfiles() const
{
    std::lock_guard lock(fMutex);
    return fRemoteProfiles;
}

// --- Profiles ---------------------------------------------------------------------------------

void TTetheringManager::Register(TTetheringAppProfile* profile)
{
    {
        std::lock_guard lock(fMutex);
        if (fProfiles.size() >= LinkWire::MaxProfiles)
            throw ETetheringError("a manager publishes at most 3 profiles");
        fProfiles.append(profile);
    }
    Enable();
}

void TTetheringManager::Unregister(TTetheringAppProfile* profile)
{
    {
        std::lock_guard lock(fMutex);
        fProfiles.removeAll(profile);
    }
    fGate->CallOff(profile);
    const QUuid id = profile->Identifier();
    CloseLinks([&](const TProfileLink& link) { return link.Local == id; });
}

QList<TTetheringProfileInfo> TTetheringManager::LocalProfilesLocked() const
{
    QList<TTetheringProfileInfo> profiles;
    for (const TTetheringAppProfile* profile : fProfiles)
        profiles.append(profile->Info());
    return profiles;
}

TTetheringAppProfile* TTetheringManager::ProfileLocked(const QUuid& id) const
{
    for (TTetheringAppProfile* profile : fProfiles)
        if (profile->Identifier() == id)
            return profile;
    return nullptr;
}

bool TTetheringManager::ConnectProfile(const TTetheringAppProfile& profile,
                                       const TTetheringProfileInfo& remote,
                                       std::chrono::milliseconds timeout)
{
    TTetheringManagerInfo manager;
    {
        std::lock_guard lock(fMutex);
        const TProfileLink* link = LinkLocked(profile.Identifier(), remote);
        if (link && link->Outbound && link->Outbound->IsOpen())
            return true;
        const TPairing* pairing = PairingLocked(remote.ManagerIdentifier);
        if (!pairing) {
            qCWarning(lcLink).noquote()
                << QStringLiteral("cannot connect to profile '%1': its manager is not paired")
                       .arg(remote.ProfileText);
            return false;
        }
        manager = pairing->Info;
    }
    QString error;
    const auto opened = OpenChannel(
        Identity(), manager.Address, manager.Port, TFrameType::ConnectProfile,
        LinkWire::EncodeProfileRequest({profile.Identifier(), remote.ProfileIdentifier}),
        OutboundProfileHandlers([this](TLinkChannel& channel) { ForgetChannel(channel.Id()); }),
        timeout, error);
    if (!opened) {
        qCWarning(lcLink).noquote() << QStringLiteral("cannot connect to profile '%1' of %2: %3")
                                           .arg(remote.ProfileText, Describe(manager), error);
        CloseLinks([&](const TProfileLink& link) {
            return link.Local == profile.Identifier() && link.Remote.SameProfile(remote) &&
                   !link.Outbound;
        });
        return false;
    }
    {
        std::lock_guard lock(fMutex);
        LinkOrNewLocked(profile.Identifier(), remote).Outbound = Register(opened->Channel);
    }
    qCInfo(lcLink).noquote() << QStringLiteral("profile '%1' connected to '%2' of %3")
                                    .arg(profile.Text(), remote.ProfileText, Describe(manager));
    return true;
}

void TTetheringManager::DisconnectProfile(const TTetheringAppProfile& profile,
                                          const TTetheringProfileInfo& remote)
{
    CloseLinks([&](const TProfileLink& link) {
        return link.Local == profile.Identifier() && link.Remote.SameProfile(remote);
    });
}

bool TTetheringManager::IsConnected(const TTetheringAppProfile& profile,
                                    const TTetheringProfileInfo& remote) const
{
    std::lock_guard lock(fMutex);
    const TProfileLink* link = LinkLocked(profile.Identifier(), remote);
    return link && link->Outbound && link->Outbound->IsOpen();
}

bool TTetheringManager::SendResource(const TTetheringAppProfile& profile,
                                     const TTetheringProfileInfo& remote, TResourceKind kind,
                                     const QString& description, const QByteArray& value,
                                     std::chrono::milliseconds timeout)
{
    LinkWire::RequireHint(description);
    const QByteArray payload = LinkWire::EncodeResource({kind, description, value});
    if (payload.size() > LinkWire::MaxFramePayload)
        throw ETetheringError("a resource is larger than the link's limit of 16 MiB");
    std::shared_ptr<TLinkChannel> outbound;
    {
        std::lock_guard lock(fMutex);
        if (const TProfileLink* link = LinkLocked(profile.Identifier(), remote))
            outbound = link->Outbound;
    }
    if (!outbound || !outbound->IsOpen())
        throw ETetheringError(
            QStringLiteral("profile '%1' is not connected").arg(remote.ProfileText).toStdString());
    const auto reply = outbound->Request(TFrameType::Resource, payload, timeout);
    return reply && reply->Type == TFrameType::ResourceAck;
}

// --- Accepting connections --------------------------------------------------------------------

void TTetheringManager::AcceptConnection(qintptr descriptor)
{
    bool full = false;
    {
        std::lock_guard lock(fMutex);
        full =
            fChannels.size() >= MaxConnections || fUnauthenticated >= MaxUnauthenticatedConnections;
    }
    if (full) {
        ::close(static_cast<int>(descriptor));
        qCWarning(lcLink) << "connection refused: too many connections";
        return;
    }
    ++fUnauthenticated;
    auto session = std::make_shared<TInboundSession>(Identity());
    TLinkChannel::THandlers handlers;
    handlers.OnRequest = [this, session](TLinkChannel& channel, const TFrame& frame) {
        OnInboundFrame(channel, *session, frame);
    };
    handlers.OnClosed = [this, session](TLinkChannel& channel) {
        if (!session->Handshake.Done())
            --fUnauthenticated;
        ForgetChannel(channel.Id());
    };
    // Registered before its first frame can be handled, which looks it up.
    std::lock_guard lock(fMutex);
    Register(TLinkChannel::Accept(descriptor, std::move(handlers), TetheringTimeouts::Handshake));
}

std::shared_ptr<TLinkChannel> TTetheringManager::Register(std::shared_ptr<TLinkChannel> channel)
{
    // A channel closed before this point has already been forgotten; keeping it would leak it.
    if (channel->IsOpen())
        fChannels.emplace(channel->Id(), channel);
    return channel;
}

void TTetheringManager::OnInboundFrame(TLinkChannel& channel, TInboundSession& session,
                                       const TFrame& frame)
{
    using TRole = TInboundSession::TRole;
    switch (session.Role) {
    case TRole::Handshaking:
        if (!session.Handshake.HelloDone())
            session.Handshake.OnHello(channel, frame);
        else
            OnFirstRequest(channel, session, frame);
        return;
    case TRole::Control:
        OnControlFrame(channel, frame);
        return;
    case TRole::Profile:
        OnResourceFrame(channel, session, frame);
        return;
    }
}

void TTetheringManager::OnFirstRequest(TLinkChannel& channel, TInboundSession& session,
                                       const TFrame& frame)
{
    if (frame.Type != TFrameType::Pair && frame.Type != TFrameType::ConnectProfile &&
        frame.Type != TFrameType::ConnectBack) {
        channel.Refuse(frame, TRefusalCode::Unexpected,
                       QStringLiteral("expected Pair, ConnectProfile or ConnectBack"));
        return;
    }
    const auto body = session.Handshake.OnFirstRequest(channel, frame);
    if (!body)
        return;
    --fUnauthenticated;
    if (frame.Type == TFrameType::Pair)
        AcceptPairing(channel, session, frame, *body);
    else
        AcceptProfileConnection(channel, session, frame, *body);
}

void TTetheringManager::AcceptPairing(TLinkChannel& channel, TInboundSession& session,
                                      const TFrame& frame, const QByteArray& body)
{
    const THello& hello = session.Handshake.PeerHello();
    QString error;
    const auto profiles = LinkWire::DecodeProfiles(body, hello.ManagerId, error);
    if (!profiles) {
        channel.Refuse(frame, TRefusalCode::Malformed,
                       QStringLiteral("bad profile list: ") + error);
        return;
    }
    const TTetheringManagerInfo peer{hello.ManagerId, hello.ManagerText, channel.PeerAddress(),
                                     hello.Port};
    std::optional<TPairing> previous;
    {
        std::lock_guard lock(fMutex);
        previous = TakePairingLocked(peer.ManagerIdentifier);
    }
    if (previous) {
        // Pairing again: the old pairing ends first, with its connections and its event.
        if (previous->Control)
            previous->Control->Close();
        CloseLinks([&](const TProfileLink& link) {
            return link.Remote.ManagerIdentifier == peer.ManagerIdentifier;
        });
        qCInfo(lcLink).noquote() << "unpaired from" << Describe(previous->Info)
                                 << "(pairing again)";
        FireUnPair(previous->Info);
    }
    QList<TTetheringProfileInfo> ownProfiles;
    {
        std::lock_guard lock(fMutex);
        fPairings.append({peer, channel.shared_from_this()});
        MergeRemoteProfilesLocked(*profiles);
        ownProfiles = LocalProfilesLocked();
    }
    session.Role = TInboundSession::TRole::Control;
    channel.Reply(frame, TFrameType::PairReply,
                  session.Handshake.ReplyPayload(LinkWire::EncodeProfiles(ownProfiles)));
    qCInfo(lcLink).noquote() << "paired with" << Describe(peer);
}

void TTetheringManager::AcceptProfileConnection(TLinkChannel& channel, TInboundSession& session,
                                                const TFrame& frame, const QByteArray& body)
{
    const THello& hello = session.Handshake.PeerHello();
    QString error;
    const auto request = LinkWire::DecodeProfileRequest(body, error);
    if (!request) {
        channel.Refuse(frame, TRefusalCode::Malformed,
                       QStringLiteral("bad profile request: ") + error);
        return;
    }
    TTetheringProfileInfo remote;
    TTetheringAppProfile* local = nullptr; // only handed to the handler: it may go meanwhile
    QUuid localId;
    std::shared_ptr<TLinkChannel> outbound;
    std::function<void(QObject*, const TTetheringProfileInfo&)> onConnected;
    std::optional<TRefusal> refusal;
    {
        std::lock_guard lock(fMutex);
        const TTetheringProfileInfo wanted{hello.ManagerId, request->FromProfile};
        const auto known = std::find_if(fRemoteProfiles.begin(), fRemoteProfiles.end(),
                                        [&](const auto& p) { return p.SameProfile(wanted); });
        local = ProfileLocked(request->ToProfile);
        if (!PairingLocked(hello.ManagerId)) {
            refusal = TRefusal{TRefusalCode::NotPaired,
                               QStringLiteral("'%1' is not paired").arg(hello.ManagerText)};
        } else if (known == fRemoteProfiles.end() || !local) {
            refusal = TRefusal{TRefusalCode::UnknownProfile, QStringLiteral("unknown profile")};
        } else {
            remote = *known;
            localId = local->Identifier();
            if (const TProfileLink* link = LinkLocked(localId, remote))
                outbound = link->Outbound;
            onConnected = local->OnAfterConnectProfile.Handler();
        }
    }
    // Refused outside the lock: closing a connection takes it.
    if (refusal) {
        channel.Refuse(frame, refusal->Code,
                       QStringLiteral("profile connection refused: ") + refusal->Text);
        return;
    }

    bool isNew = false;
    if (frame.Type == TFrameType::ConnectProfile && !(outbound && outbound->IsOpen())) {
        // Back to where the peer really is, never to an address it names.
        const auto opened = OpenChannel(
            Identity(), channel.PeerAddress(), hello.Port, TFrameType::ConnectBack,
            LinkWire::EncodeProfileRequest({localId, remote.ProfileIdentifier}),
            OutboundProfileHandlers([this](TLinkChannel& channel) { ForgetChannel(channel.Id()); }),
            TetheringTimeouts::Handshake, error);
        if (!opened) {
            channel.Refuse(frame, TRefusalCode::BackConnectionFailed,
                           QStringLiteral("cannot connect back to %1:%2: %3")
                               .arg(channel.PeerAddress().toString())
                               .arg(hello.Port)
                               .arg(error));
            return;
        }
        std::lock_guard lock(fMutex);
        TProfileLink& link = LinkOrNewLocked(localId, remote);
        if (link.Outbound && link.Outbound->IsOpen()) {
            opened->Channel->Close(); // another connection of the same profile won the race
        } else {
            link.Outbound = Register(opened->Channel);
            isNew = true;
        }
    }
    {
        std::lock_guard lock(fMutex);
        LinkOrNewLocked(localId, remote).Inbound.append(channel.Id());
    }
    session.Role = TInboundSession::TRole::Profile;
    session.Local = localId;
    session.Remote = remote;
    channel.Reply(frame, ReplyTypeOf(frame.Type), session.Handshake.ReplyPayload());
    if (!isNew)
        return;
    qCInfo(lcLink).noquote() << QStringLiteral("profile '%1' of '%2' connected from %3")
                                    .arg(remote.ProfileText, hello.ManagerText,
                                         channel.PeerAddress().toString());
    if (onConnected)
        Deliver(
            nullptr, [&] { onConnected(local, remote); }, false);
}

void TTetheringManager::OnControlFrame(TLinkChannel& channel, const TFrame& frame)
{
    if (frame.Type != TFrameType::UnPair && frame.Type != TFrameType::Shutdown) {
        channel.Refuse(frame, TRefusalCode::Unexpected,
                       QStringLiteral("expected UnPair or Shutdown"));
        return;
    }
    channel.Reply(frame, ReplyTypeOf(frame.Type));
    std::optional<TTetheringManagerInfo> peer;
    {
        std::lock_guard lock(fMutex);
        const auto pairing =
            std::find_if(fPairings.begin(), fPairings.end(), [&](const TPairing& p) {
                return p.Control && p.Control->Id() == channel.Id();
            });
        if (pairing != fPairings.end()) {
            peer = pairing->Info;
            fPairings.erase(pairing);
            if (frame.Type == TFrameType::Shutdown)
                fRemoteProfiles.removeIf([&](const TTetheringProfileInfo& p) {
                    return p.ManagerIdentifier == peer->ManagerIdentifier;
                });
        }
    }
    if (peer) {
        CloseLinks([&](const TProfileLink& link) {
            return link.Remote.ManagerIdentifier == peer->ManagerIdentifier;
        });
        if (frame.Type == TFrameType::Shutdown) {
            qCInfo(lcLink).noquote() << Describe(*peer) << "shut down";
        } else {
            qCInfo(lcLink).noquote() << "unpaired by" << Describe(*peer);
            FireUnPair(*peer);
        }
    }
    // Last: once closed, this connection is forgotten, and a manager shutting down no longer
    // waits for its thread.
    channel.Close();
}

void TTetheringManager::OnResourceFrame(TLinkChannel& channel, const TInboundSession& session,
                                        const TFrame& frame)
{
    if (frame.Type != TFrameType::Resource) {
        channel.Refuse(frame, TRefusalCode::Unexpected, QStringLiteral("expected Resource"));
        return;
    }
    QString error;
    const auto message = LinkWire::DecodeResource(frame.Payload, error);
    if (!message) {
        channel.Refuse(frame, TRefusalCode::Malformed, QStringLiteral("frame rejected: ") + error);
        return;
    }
    // Acknowledged as soon as it is whole, before anyone handles it.
    channel.Reply(frame, TFrameType::ResourceAck);
    TTetheringAppProfile* profile = nullptr;
    std::function<void(QObject*, const TRemoteResource&)> onReceived;
    {
        std::lock_guard lock(fMutex);
        profile = ProfileLocked(session.Local);
        if (profile)
            onReceived = profile->OnResourceReceived.Handler();
    }
    if (!onReceived)
        return;
    const TRemoteResource resource{message->Hint, TResourceValue(message->Kind, message->Value),
                                   session.Remote};
    Deliver(
        profile, [&] { onReceived(profile, resource); }, fSynchronizeEvents);
}

// --- Bookkeeping ------------------------------------------------------------------------------

void TTetheringManager::ForgetChannel(quint64 id)
{
    QList<std::shared_ptr<TLinkChannel>> toClose;
    std::shared_ptr<TLinkChannel> forgotten;
    {
        std::lock_guard lock(fMutex);
        if (auto found = fChannels.find(id); found != fChannels.end()) {
            forgotten = found->second;
            fChannels.erase(found);
        }
        for (TPairing& pairing : fPairings)
            if (pairing.Control && pairing.Control->Id() == id)
                pairing.Control.reset();
        // A profile connection needs both directions: when one goes, the other is closed.
        for (auto link = fLinks.begin(); link != fLinks.end();) {
            const bool outboundGone = link->Outbound && link->Outbound->Id() == id;
            const bool lastInboundGone =
                link->Inbound.removeAll(id) && link->Inbound.isEmpty() && link->Outbound;
            if (!outboundGone && !lastInboundGone) {
                ++link;
                continue;
            }
            toClose += ChannelsOfLocked(*link); // closing the one gone again does nothing
            link = fLinks.erase(link);
        }
    }
    for (const auto& channel : toClose)
        channel->Close();
}

void TTetheringManager::CloseLinks(const std::function<bool(const TProfileLink&)>& which)
{
    QList<std::shared_ptr<TLinkChannel>> toClose;
    {
        std::lock_guard lock(fMutex);
        fLinks.removeIf([&](const TProfileLink& link) {
            if (!which(link))
                return false;
            toClose += ChannelsOfLocked(link);
            return true;
        });
    }
    for (const auto& channel : toClose)
        channel->Close();
}

const TTetheringManager::TPairing* TTetheringManager::PairingLocked(const QUuid& managerId) const
{
    for (const TPairing& pairing : fPairings)
        if (pairing.Info.ManagerIdentifier == managerId)
            return &pairing;
    return nullptr;
}

std::optional<TTetheringManager::TPairing>
TTetheringManager::TakePairingLocked(const QUuid& managerId)
{
    std::optional<TPairing> taken;
    fPairings.removeIf([&](const TPairing& pairing) {
        if (pairing.Info.ManagerIdentifier != managerId)
            return false;
        taken = pairing;
        return true;
    });
    return taken;
}

const TTetheringManager::TProfileLink*
TTetheringManager::LinkLocked(const QUuid& local, const TTetheringProfileInfo& remote) const
{
    for (const TProfileLink& link : fLinks)
        if (link.Local == local && link.Remote.SameProfile(remote))
            return &link;
    return nullptr;
}

TTetheringManager::TProfileLink&
TTetheringManager::LinkOrNewLocked(const QUuid& local, const TTetheringProfileInfo& remote)
{
    for (TProfileLink& link : fLinks)
        if (link.Local == local && link.Remote.SameProfile(remote))
            return link;
    fLinks.append({local, remote, nullptr, {}});
    return fLinks.last();
}

std::shared_ptr<TLinkChannel> TTetheringManager::ChannelLocked(quint64 id) const
{
    const auto found = fChannels.find(id);
    return found == fChannels.end() ? nullptr : found->second;
}

QList<std::shared_ptr<TLinkChannel>>
TTetheringManager::ChannelsOfLocked(const TProfileLink& link) const
{
    QList<std::shared_ptr<TLinkChannel>> channels;
    if (link.Outbound)
        channels.append(link.Outbound);
    for (quint64 inbound : link.Inbound)
        if (auto channel = ChannelLocked(inbound))
            channels.append(channel);
    return channels;
}

void TTetheringManager::MergeRemoteProfilesLocked(const QList<TTetheringProfileInfo>& profiles)
{
    // Appended in the order listed; a profile listed again moves to the end.
    for (const TTetheringProfileInfo& profile : profiles) {
        fRemoteProfiles.removeIf([&](const auto& known) { return known.SameProfile(profile); });
        fRemoteProfiles.append(profile);
    }
}

void TTetheringManager::FireUnPair(const TTetheringManagerInfo& manager)
{
    if (const auto handler = OnUnPairManager.Handler())
        Deliver(
            this, [&] { handler(this, manager); }, fSynchronizeEvents);
}

void TTetheringManager::Deliver(const void* owner, const std::function<void()>& handler,
                                bool onUiThread)
{
    const auto guarded = [&] {
        try {
            handler();
        } catch (const std::exception& error) {
            qCWarning(lcLink).noquote() << "an event handler failed:" << error.what();
        } catch (...) {
            qCWarning(lcLink) << "an event handler failed";
        }
    };
    if (onUiThread)
        fGate->Run(owner, guarded);
    else
        guarded();
}
