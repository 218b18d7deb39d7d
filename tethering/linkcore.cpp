/*
 * Runs one manager's side of the link: listens, answers discovery, opens and accepts connections,
 * and ties them to pairings and profile links held in the registry. A connection is known by its
 * channel id; fChannels maps the id to the live channel, while the registry stores ids, so a
 * closed channel shows up as a failed lookup. A profile link is made of two directions: each side
 * sends resources over the connection it opened and receives them over those it accepted. Accepted
 * connections pass a handshake, then take the role of their first request. Closing flows back
 * through Forget, which drops the id and takes down the links that depended on it. Start has to
 * come before any pairing or connecting, since it sets the port, the key and the key deriver they
 * use.
 */
#include "linkcore.h"

#include "linkcertificate.h"
#include "linkdiscovery.h"
#include "linkevents.h"
#include "linklog.h"
#include "networktext.h"
#include "tetheringappprofile.h"
#include "tetheringmanager.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

// What one accepted connection has become so far.
struct TLinkCore::TInbound : std::enable_shared_from_this<TInbound>
{
    // The role decides which function reads the next frame. It leaves Handshaking when
    // AcceptPairing or CompleteProfileConnection succeeds, and nothing here moves it back.
    enum class TRole
    {
        Handshaking,
        Control, // the pairing's connection: UnPair and Shutdown come over it
        Profile, // a profile connection: resources come over it
    };

    explicit TInbound(TLinkIdentity self, QHostAddress address)
        : Handshake(std::move(self)), Address(std::move(address))
    {}

    TAcceptorHandshake Handshake;
    // Kept from the moment of accepting, so that the close handler reports to fAcceptor under the
    // same address Admit was asked about.
    const QHostAddress Address;
    TRole Role = TRole::Handshaking;
    // Local and Remote are filled in by CompleteProfileConnection and read by OnResourceFrame,
    // which runs in the Profile role alone; before that they hold nothing of use.
    QUuid Local;
    TTetheringProfileInfo Remote;
};

namespace {

// A peer as a log line names it: by its name and where it is, or where it is alone.
QString NamedAt(const QString& name, const QString& where)
{
    // With no name the bare place is returned, so a log line does not start with an empty name
    // followed by " at ".
    return name.isEmpty() ? where : QStringLiteral("%1 at %2").arg(name, where);
}

QString AddressOf(const TTetheringManagerInfo& manager)
{
    return QStringLiteral("%1:%2").arg(manager.Address.toString()).arg(manager.Port);
}

QString Describe(const TTetheringManagerInfo& manager)
{
    return NamedAt(LinkLog::NameOf(manager.DisplayName, manager.ManagerText), AddressOf(manager));
}

// A peer known by its text alone, in a refusal that the line logging it follows with its address.
QString PeerNamed(const QString& managerText)
{
    const QString name = LinkLog::NameOf({}, managerText);
    return name.isEmpty() ? QStringLiteral("an unnamed peer") : name;
}

// A profile and its manager: the profile's own name only where it says more than its manager's.
QString DescribeProfile(const QString& profileText, const QString& managerName,
                        const QString& where)
{
    const QString profile = LinkLog::NameOf({}, profileText);
    const QString manager = NamedAt(managerName, where);
    // If the profile reads as Notes and the manager as Desk at W, the result is "Notes of Desk at
    // W"; if both read as Desk, it is "Desk at W". An empty profile name also falls back to the
    // manager alone.
    return profile.isEmpty() || profile == managerName
               ? manager
               : QStringLiteral("%1 of %2").arg(profile, manager);
}

QString DescribeProfile(const TTetheringProfileInfo& profile, const TTetheringManagerInfo& manager)
{
    return DescribeProfile(profile.ProfileText,
                           LinkLog::NameOf(manager.DisplayName, manager.ManagerText),
                           AddressOf(manager));
}

// What both people may compare: the same six digits show at both ends of a pairing.
QString CodeOf(const TTetheringManagerInfo& peer, const QByteArray& own)
{
    return QStringLiteral("(verification code %1)").arg(VerificationCode(own, peer.Fingerprint));
}

QString AddressList(const QList<QHostAddress>& addresses)
{
    QStringList texts;
    for (const auto& address : addresses)
        texts.append(address.toString());
    // An empty list of broadcast addresses is worded as "every interface", since an empty string
    // would leave the line in Start ending after "probing".
    return texts.isEmpty() ? QStringLiteral("every interface") : texts.join(QStringLiteral(", "));
}

} // namespace

TLinkCore::TLinkCore(TTetheringManager& manager, TLinkRegistry& registry, TLinkEvents& events,
                     std::shared_ptr<TLinkTransport> transport)
    : fManager(manager), fRegistry(registry), fEvents(events), fTransport(std::move(transport))
{}

TLinkCore::~TLinkCore()
{
    // The key worker ends here, on the network thread and before it ends: nothing is handed
    // back to a thread that is gone.
    fKeys.reset();
    fTransport->StopListening();
}

// Built afresh for each connection, opened or accepted, so it carries the manager's present text.
// The port and the key come from Start; before it has run, neither is set.
TLinkIdentity TLinkCore::Identity() const
{
    const auto identity = fManager.Identity();
    return {identity->ManagerId(),   fManager.Text(),  fPort,
            identity->Fingerprint(), identity->Salt(), fKey};
}

// Returns false if no port could be bound, and that is the one failure that counts: without
// discovery the link still runs, and the log line says so.
bool TLinkCore::Start()
{
    const TLinkSettings settings = fManager.Settings();
    fKey = std::make_shared<const TLinkKey>(settings.Password);
    fKeys = std::make_unique<TLinkKeyDeriver>();
    // Port 0 keeps the range at 0 to 0, leaving the choice to the system. Otherwise the range is
    // cut at the highest TCP port: if PortRange were 10, port 65530 would give 65539, which is
    // held to 65535; uncut, the cast to quint16 would wrap it to 3.
    const int last =
        settings.Port == 0 ? 0 : std::min(65535, settings.Port + TLinkSettings::PortRange - 1);
    QString error;
    if (!fTransport->Listen(
            settings.Port, static_cast<quint16>(last), this,
            [this](TLinkConnection* connection) { OnAccepted(connection); }, error)) {
        qCWarning(lcLink).noquote()
            << QStringLiteral("the link is off: cannot listen on ports %1-%2: %3")
                   .arg(settings.Port)
                   .arg(last)
                   .arg(error);
        return false;
    }
    // The port really bound, which may differ from the configured one. It has to be known before
    // discovery starts, because the announcement and Identity both tell it to peers.
    fPort = fTransport->Port();
    bool discovering = false;
    // With discovery port 0 no discovery object is made and fDiscovery stays unset, which is why
    // Stop tests it first.
    if (settings.DiscoveryPort != 0) {
        fDiscovery = new TLinkDiscovery(
            fManager.Identifier(),
            [this] {
                // Put together anew for each answer, so profiles and texts that changed since
                // Start are announced as they are now.
                QList<TDatagram> answer{{TDatagramType::Announce, fManager.Identifier(), fPort,
                                         fManager.Text(), fRegistry.LocalProfiles()}};
                // The display name travels in a datagram of its own, added when there is one; an
                // empty name adds nothing to the answer.
                if (const QString name = fManager.DisplayName(); !name.isEmpty()) {
                    TDatagram named{TDatagramType::DisplayName, fManager.Identifier()};
                    named.DisplayName = name;
                    answer.append(named);
                }
                return answer;
            },
            this);
        discovering = fDiscovery->Start(settings.DiscoveryPort, settings.BroadcastAddresses);
    }
    const QString name = LinkLog::NameOf(fManager.DisplayName(), fManager.Text());
    qCInfo(lcLink).noquote() << QStringLiteral("%1listening on TCP port %2; discovery on UDP %3%4")
                                    .arg(name.isEmpty() ? name : name + QLatin1Char(' '))
                                    .arg(fPort)
                                    .arg(settings.DiscoveryPort)
                                    .arg(discovering ? QStringLiteral(", probing ") +
                                                           AddressList(settings.BroadcastAddresses)
                                                     : QStringLiteral(" unavailable"));
    return true;
}

// Asks the peers to let go, then closes what is left and calls done. The done callback may run
// before this returns, as happens when there is no live control channel to ask.
void TLinkCore::Stop(std::function<void()> done)
{
    // Set before anything closes: from here new Pair and Connect calls fail, accepted connections
    // are refused, opens still under way drop their channel when they finish, and TakeDown raises
    // no disconnect events.
    fStopping = true;
    fTransport->StopListening();
    if (fDiscovery)
        fDiscovery->Stop();
    auto closeAll = [this, done = std::move(done)] {
        // Copied first: each close changes the table.
        QList<TLinkChannel*> channels;
        for (const auto& [id, channel] : fChannels)
            channels.append(channel);
        // Closing a channel leads to Forget, which erases from fChannels and may close further
        // channels through TakeDown.
        for (TLinkChannel* channel : channels)
            channel->Close();
        done();
    };
    // Every paired manager is told at once; the close follows the last answer, or the time-out.
    auto remaining = std::make_shared<int>(0);
    auto answered = [remaining, closeAll](const std::optional<TFrame>&) {
        // A time-out counts like an answer, so a silent peer holds up the end by ShutdownAck at
        // the longest.
        if (--*remaining == 0)
            closeAll();
    };
    // Gathered in full before the first request goes out, so the count is final when the first
    // answer arrives. A pairing whose control connection has closed has no channel and is passed
    // over.
    QList<TLinkChannel*> controls;
    for (const TTetheringManagerInfo& manager : fRegistry.PairedManagers())
        if (const auto pairing = fRegistry.Pairing(manager.ManagerIdentifier))
            if (TLinkChannel* control = Channel(pairing->Control))
                controls.append(control);
    *remaining = static_cast<int>(controls.size()) + 1;
    for (TLinkChannel* control : controls)
        control->Request(TFrameType::Shutdown, {}, TetheringTimeouts::ShutdownAck, answered);
    // Takes away the extra one counted above. With two controls the count starts at 3: this call
    // brings it to 2 and the two answers to 0. With none it starts at 1 and this call closes
    // everything at once. It also keeps an answer given inside Request from ending the count
    // early.
    answered(std::nullopt);
}

// --- Connections this side opens --------------------------------------------------------------

void TLinkCore::Adopt(TLinkChannel* channel,
                      std::function<void(TLinkChannel&, const TFrame&)> onRequest)
{
    fChannels.emplace(channel->Id(), channel);
    fAcceptor.Opened();
    channel->SetHandlers({std::move(onRequest), [this](TLinkChannel& closed, const QString&) {
                              fAcceptor.OpenedClosed();
                              Forget(closed.Id());
                          }});
}

// Serves the connections adopted by Connect and by the back connection. They carry this side's
// resources out; the peer's resources come in over the connections it opened itself.
void TLinkCore::OnOutboundRequest(TLinkChannel& channel, const TFrame& frame)
{
    channel.Refuse(frame, TRefusalCode::Unexpected,
                   QStringLiteral("requests are not taken on this side's profile connection"));
}

// Opens a connection with a Pair request, which carries the local profiles, and turns it into the
// pairing's control connection. The reply brings the peer's profiles. On success done is called
// after the pairing and the profiles are registered, so the caller can connect a profile straight
// away.
void TLinkCore::Pair(const TTetheringManagerInfo& manager, std::chrono::milliseconds timeout,
                     TDone done)
{
    if (fStopping)
        return done(TLinkResult::Failed(QStringLiteral("the manager is shutting down")));
    OpenChannel(
        *fTransport, *fKeys, this, Identity(),
        {manager.Address, manager.Port, manager.ManagerIdentifier}, TFrameType::Pair,
        LinkWire::EncodeProfiles(fRegistry.LocalProfiles()), timeout,
        [this, manager, done](TOpenedChannel opened) {
            QString error;
            std::optional<QList<TTetheringProfileInfo>> profiles;
            // Profiles stay unset both when the open failed and when the list was bad, so the
            // single test below covers the two. A channel with a bad list is closed here because
            // it has not been adopted yet and nobody else would do it.
            if (opened.Channel) {
                profiles =
                    LinkWire::DecodeProfiles(opened.ReplyBody, opened.Hello.ManagerId, error);
                if (!profiles) {
                    opened.Channel->Close();
                    opened.Failure =
                        TLinkResult::Failed(QStringLiteral("bad profile list: ") + error);
                }
            }
            // Stop may have run during the wait. It closes what is in fChannels, and this channel
            // is not there, so it has to be closed here and not adopted.
            if (!profiles || fStopping) {
                if (fStopping && opened.Channel)
                    opened.Channel->Close();
                qCWarning(lcLink).noquote()
                    << "pairing with" << Describe(manager)
                    << "failed:" << NetworkText::OneLine(opened.Failure.Text);
                return done(opened.Failure);
            }
            // The id, text and port come from the peer's hello, the address and display name from
            // the caller's entry, and the fingerprint from the connection itself.
            TTetheringManagerInfo paired{opened.Hello.ManagerId, opened.Hello.ManagerText,
                                         manager.Address,        opened.Hello.Port,
                                         manager.DisplayName,    opened.Channel->PeerFingerprint()};
            // An older pairing with the same manager goes first; EndPairing finds pairings by
            // manager id, so after AddPairing it would take the new one. Replaced ends it without
            // an unpair event or a log line.
            EndPairing(paired.ManagerIdentifier, TPairingEnd::Replaced);
            Adopt(opened.Channel, [this](TLinkChannel& channel, const TFrame& frame) {
                OnControlFrame(channel, frame);
            });
            fRegistry.AddPairing({paired, opened.Channel->Id()});
            fRegistry.MergeRemoteProfiles(*profiles);
            qCInfo(lcLink).noquote()
                << "paired with" << Describe(paired) << CodeOf(paired, fManager.Fingerprint());
            done(TLinkResult::Success());
        });
}

// Ends the pairing on this side at once, then tells the peer. The result given to done says
// whether the peer acknowledged, not whether the pairing ended: false also covers a manager that
// was not paired and a control connection already closed.
void TLinkCore::UnPair(const TTetheringManagerInfo& manager, std::function<void(bool)> done)
{
    const auto pairing = EndPairing(manager.ManagerIdentifier, TPairingEnd::UnPairedHere);
    if (!pairing)
        return done(false);
    TLinkChannel* control = Channel(pairing->Control);
    if (!control) {
        qCInfo(lcLink).noquote() << "unpaired from" << Describe(pairing->Info)
                                 << "(not acknowledged: its connection is closed)";
        return done(false);
    }
    // The channel may be deleted while the answer is awaited, hence the QPointer. The pairing is
    // already out of the registry, so its info is carried along for the log line.
    control->Request(TFrameType::UnPair, {}, TetheringTimeouts::UnPair,
                     [this, control = QPointer<TLinkChannel>(control), info = pairing->Info,
                      done](const std::optional<TFrame>& reply) {
                         const bool acknowledged = reply && reply->Type == TFrameType::UnPairAck;
                         if (control)
                             control->Close();
                         qCInfo(lcLink).noquote()
                             << QStringLiteral("unpaired from %1%2")
                                    .arg(Describe(info),
                                         acknowledged ? QString()
                                                      : QStringLiteral(" (not acknowledged)"));
                         done(acknowledged);
                     });
}

// Opens this side's sending connection to a remote profile. If the peer has no sending connection
// to us yet, it opens one while our request is still waiting, so a ConnectBack can arrive before
// the reply does. A link whose outbound channel is live counts as connected, and nothing is
// opened.
void TLinkCore::Connect(const QUuid& local, const TTetheringProfileInfo& remote,
                        std::chrono::milliseconds timeout, TDone done)
{
    if (fStopping)
        return done(TLinkResult::Failed(QStringLiteral("the manager is shutting down")));
    if (const auto link = fRegistry.Link(local, remote); link && Channel(link->Outbound))
        return done(TLinkResult::Success());
    const auto pairing = fRegistry.Pairing(remote.ManagerIdentifier);
    if (!pairing) {
        const QString why = QStringLiteral("its manager is not paired");
        const QString name = LinkLog::NameOf({}, remote.ProfileText);
        qCWarning(lcLink).noquote()
            << QStringLiteral("cannot connect to %1: %2")
                   .arg(name.isEmpty() ? QStringLiteral("a profile") : name, why);
        return done(TLinkResult::Failed(why));
    }
    // Remote manager, remote profile, local profile: the order AcceptProfileConnection looks up.
    // If A connects its profile a to B's profile b, A stores (B, b, a); B's ConnectBack names b as
    // its own profile and a as the target, which gives the same key.
    const auto awaiting =
        std::make_tuple(remote.ManagerIdentifier, remote.ProfileIdentifier, local);
    // Entered before the open, since the peer's ConnectBack is refused unless it finds this entry.
    fAwaitingBack.insert(awaiting);
    // Copied out because the pairing may end before the open finishes, and the messages below
    // still need the manager's details.
    const TTetheringManagerInfo manager = pairing->Info;
    OpenChannel(
        *fTransport, *fKeys, this, Identity(),
        {manager.Address, manager.Port, manager.ManagerIdentifier}, TFrameType::ConnectProfile,
        LinkWire::EncodeProfileRequest({local, remote.ProfileIdentifier}), timeout,
        [this, local, remote, manager, awaiting, done](TOpenedChannel opened) {
            // Erased by iterator so that one entry goes and not all equal ones: another Connect
            // for the same two profiles may still be waiting for its own.
            fAwaitingBack.erase(fAwaitingBack.find(awaiting));
            if (opened.Channel && fStopping) {
                opened.Channel->Close();
                opened.Failure = TLinkResult::Failed(QStringLiteral("shutting down"));
            } else if (opened.Channel) {
                Adopt(opened.Channel, [this](TLinkChannel& channel, const TFrame& frame) {
                    OnOutboundRequest(channel, frame);
                });
                fRegistry.UpdateLink(local, remote,
                                     [&](auto& link) { link.Outbound = opened.Channel->Id(); });
                fRegistry.MarkProfileConnected(remote.ManagerIdentifier);
                qCInfo(lcLink).noquote()
                    << QStringLiteral("connected to %1").arg(DescribeProfile(remote, manager));
                return done(TLinkResult::Success());
            }
            qCWarning(lcLink).noquote() << QStringLiteral("cannot connect to %1: %2")
                                               .arg(DescribeProfile(remote, manager),
                                                    NetworkText::OneLine(opened.Failure.Text));
            // The peer's ConnectBack may have been accepted before our open failed, leaving a link
            // with inbound channels and no outbound. That half is closed here. A link that got an
            // outbound in the meantime, through another call, is kept.
            CloseLinks([&](const TLinkRegistry::TProfileLink& link) {
                return link.Local == local && link.Remote.SameProfile(remote) && !link.Outbound;
            });
            done(opened.Failure);
        });
}

// Without a remote, all links of the local profile are closed; with one, those to that profile.
void TLinkCore::Disconnect(const QUuid& local, const std::optional<TTetheringProfileInfo>& remote)
{
    CloseLinks([&](const TLinkRegistry::TProfileLink& link) {
        return link.Local == local && (!remote || link.Remote.SameProfile(*remote));
    });
}

void TLinkCore::Send(const QUuid& local, const TTetheringProfileInfo& remote,
                     const QByteArray& payload, std::chrono::milliseconds timeout,
                     std::function<void(bool)> done)
{
    // Sending needs this side's own connection: a link that has inbound channels alone fails at
    // once, without waiting for the timeout. Later, a missing reply and one of another type both
    // give false.
    const auto link = fRegistry.Link(local, remote);
    TLinkChannel* outbound = link ? Channel(link->Outbound) : nullptr;
    if (!outbound)
        return done(false);
    outbound->Request(TFrameType::Resource, payload, timeout,
                      [done](const std::optional<TFrame>& reply) {
                          done(reply && reply->Type == TFrameType::ResourceAck);
                      });
}

// --- Connections the other side opens ---------------------------------------------------------

void TLinkCore::OnAccepted(TLinkConnection* connection)
{
    // Read before the admission test, since both the test and the refusal's log line need it.
    const QHostAddress address = connection->PeerAddress();
    QString why;
    // Asked at every accept, floods included: nothing is copied.
    const bool known = fAcceptor.ProvenAt(address) || fRegistry.PairedAt(address);
    // While stopping, Admit is not asked at all. A refused connection gets no channel and no entry
    // in fChannels, and so no later call to fAcceptor.Closed either.
    if (fStopping || !fAcceptor.Admit(address, why, known)) {
        LinkLog::Info(
            QStringLiteral("refused"),
            QStringLiteral("connection from %1 refused: %2")
                .arg(address.toString(), fStopping ? QStringLiteral("shutting down") : why));
        connection->Close();
        return;
    }
    auto* channel = new TLinkChannel(connection);
    // Both handlers and the timer below hold the session, so it lasts as long as whichever of them
    // goes last.
    auto session = std::make_shared<TInbound>(Identity(), address);
    fChannels.emplace(channel->Id(), channel);
    channel->SetHandlers({[this, session](TLinkChannel& channel, const TFrame& frame) {
                              OnInboundFrame(channel, *session, frame);
                          },
                          [this, session](TLinkChannel& closed, const QString&) {
                              fAcceptor.Closed(session->Address, session->Handshake.Done());
                              Forget(closed.Id());
                          }});
    // The channel is the timer's context, so the timer is dropped if the channel is destroyed
    // first. A connection that finished its handshake in time is left alone.
    QTimer::singleShot(TetheringTimeouts::Handshake, channel, [channel, session] {
        if (!session->Handshake.Done())
            channel->Close(QStringLiteral("handshake not finished within %1 ms")
                               .arg(TetheringTimeouts::Handshake.count()));
    });
}

// Hands each frame of an accepted connection to the function for its present state: first the
// hello, then one request that settles the role, then the frames of that role.
void TLinkCore::OnInboundFrame(TLinkChannel& channel, TInbound& session, const TFrame& frame)
{
    using TRole = TInbound::TRole;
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

// Decides whether a peer gets in. The cheap tests come first, then the proof of the password, and
// after that the request is handled by its type. The role is still Handshaking here; the accepting
// functions change it on success.
void TLinkCore::OnFirstRequest(TLinkChannel& channel, TInbound& session, const TFrame& frame)
{
    if (frame.Type != TFrameType::Pair && frame.Type != TFrameType::ConnectProfile &&
        frame.Type != TFrameType::ConnectBack) {
        channel.Refuse(frame, TRefusalCode::Unexpected,
                       QStringLiteral("expected Pair, ConnectProfile or ConnectBack"));
        return;
    }
    // Guessing from many addresses at once: a manager already paired, or that proved the password
    // before, still gets in.
    const QUuid manager = session.Handshake.PeerHello().ManagerId;
    // Asked before the proof is looked at, so once the guesses are used up an unknown manager gets
    // the same Busy answer whether its password was right or wrong.
    if (!fRegistry.Pairing(manager) && !fAcceptor.Proven(manager) && !fAcceptor.GuessesLeft())
        return channel.Refuse(frame, TRefusalCode::Busy,
                              QStringLiteral("too many wrong passwords lately: only managers "
                                             "paired before are let in for now"));
    QByteArray body;
    switch (session.Handshake.OnFirstRequest(channel, frame, body)) {
    case TAcceptorHandshake::TCheck::Malformed:
        return;
    // The acceptor sets the delay from the failures it has counted for the address; with none the
    // refusal goes out directly. Otherwise the channel is paused, and the timer, tied to the
    // channel, vanishes with it if the peer hangs up first.
    case TAcceptorHandshake::TCheck::WrongProof: {
        const QString why = QStringLiteral("wrong password from %1")
                                .arg(PeerNamed(session.Handshake.PeerHello().ManagerText));
        const auto delay = fAcceptor.WrongProof(session.Address);
        if (delay.count() == 0)
            return channel.Refuse(frame, TRefusalCode::BadPassword, why);
        // Guessing from one address slows down; nothing more is read meanwhile.
        channel.SetPaused(true);
        QTimer::singleShot(delay, &channel, [channel = &channel, frame, why] {
            channel->Refuse(frame, TRefusalCode::BadPassword, why);
        });
        return;
    }
    case TAcceptorHandshake::TCheck::Accepted:
        break;
    }
    // Reached after an accepted proof. Proved remembers the manager together with its address,
    // which is what later lets it past the guess limit above and makes ProvenAt recognise the
    // address in OnAccepted.
    fAcceptor.Authenticated(session.Address);
    fAcceptor.Proved(manager, session.Address);
    if (frame.Type == TFrameType::Pair)
        AcceptPairing(channel, session, frame, body);
    else
        AcceptProfileConnection(channel, session, frame, body);
}

// Registers the peer as paired and makes this its control connection. The profile list is decoded
// before anything changes, so a malformed request costs no existing pairing its place.
void TLinkCore::AcceptPairing(TLinkChannel& channel, TInbound& session, const TFrame& frame,
                              const QByteArray& body)
{
    const THello& hello = session.Handshake.PeerHello();
    QString error;
    const auto profiles = LinkWire::DecodeProfiles(body, hello.ManagerId, error);
    if (!profiles)
        return channel.Refuse(frame, TRefusalCode::Malformed,
                              QStringLiteral("bad profile list: ") + error);
    // Asked before anything is ended, and it switches off the limits below: pairing again replaces
    // an entry and does not add one.
    const bool again = fRegistry.Pairing(hello.ManagerId).has_value();
    if (!again && !fAcceptor.RoomForNewPairing())
        return channel.Refuse(
            frame, TRefusalCode::Busy,
            QStringLiteral("%1 connections are open: no new pairing").arg(fAcceptor.Open()));
    // Anyone may pair without a password: what one address holds of pairings that never
    // connected a profile is bounded, its oldest going first.
    if (!again && fKey->Passwordless())
        if (const auto unproven = fRegistry.UnprovenPairingsAt(channel.PeerAddress());
            unproven.size() >= LinkLimits::MaxUnprovenPairingsPerAddress)
            EndPairing(unproven.first().Info.ManagerIdentifier, TPairingEnd::Evicted);
    // Counted after the eviction above, which may already have made room. If the table is still
    // full, one pairing gives way, or the newcomer is refused when the registry offers none. At a
    // limit of 8 with 8 registered, one goes and the new one makes 8 again.
    if (!again && fRegistry.PairingCount() >= LinkLimits::MaxPairings) {
        const auto idle = fRegistry.PairingToForget();
        if (!idle)
            return channel.Refuse(frame, TRefusalCode::Busy,
                                  QStringLiteral("too many managers are paired"));
        EndPairing(idle->Info.ManagerIdentifier, TPairingEnd::Evicted);
    }
    const TTetheringManagerInfo peer{
        hello.ManagerId,          hello.ManagerText, channel.PeerAddress(), hello.Port, {},
        channel.PeerFingerprint()};
    // Has to come before AddPairing, because EndPairing looks up by manager id and would otherwise
    // take the new entry and close this very channel. It also raises the unpair event before the
    // pair event at the end.
    if (again)
        EndPairing(peer.ManagerIdentifier, TPairingEnd::PairingAgain);
    fRegistry.AddPairing({peer, channel.Id()});
    fRegistry.MergeRemoteProfiles(*profiles);
    session.Role = TInbound::TRole::Control;
    // A pairing's connection that carries nothing for long gives its place back; the pairing
    // stays.
    channel.SetIdleTimeout(TetheringTimeouts::Idle);
    channel.Reply(
        frame, TFrameType::PairReply,
        session.Handshake.ReplyPayload(LinkWire::EncodeProfiles(fRegistry.LocalProfiles())));
    LinkLog::Info(QStringLiteral("paired"),
                  QStringLiteral("paired with %1 %2")
                      .arg(Describe(peer), CodeOf(peer, fManager.Fingerprint())));
    Raise(fManager.OnPairManager, peer);
}

// Handles both ConnectProfile and ConnectBack. The proof alone is not enough: the manager must be
// paired, its profile known from the lists it sent, and the target must exist here. A
// ConnectProfile with no live connection in the other direction first causes this side to open
// one, and the reply waits for its outcome.
void TLinkCore::AcceptProfileConnection(TLinkChannel& channel, TInbound& session,
                                        const TFrame& frame, const QByteArray& body)
{
    const THello& hello = session.Handshake.PeerHello();
    QString error;
    const auto request = LinkWire::DecodeProfileRequest(body, error);
    if (!request)
        return channel.Refuse(frame, TRefusalCode::Malformed,
                              QStringLiteral("bad profile request: ") + error);
    const QString refused = QStringLiteral("profile connection refused: ");
    if (!fRegistry.Pairing(hello.ManagerId))
        return channel.Refuse(
            frame, TRefusalCode::NotPaired,
            refused + QStringLiteral("%1 is not paired").arg(PeerNamed(hello.ManagerText)));
    const auto remote = fRegistry.RemoteProfile(hello.ManagerId, request->FromProfile);
    const QUuid local = request->ToProfile;
    // The empty function makes WithProfile a plain test of whether the local profile exists.
    if (!remote || !fRegistry.WithProfile(local, [](TTetheringAppProfile&) {}))
        return channel.Refuse(frame, TRefusalCode::UnknownProfile,
                              refused + QStringLiteral("unknown profile"));
    if (frame.Type == TFrameType::ConnectBack) {
        // Only as the answer to a ConnectProfile this side sent and still waits on.
        if (!fAwaitingBack.count({hello.ManagerId, request->FromProfile, local}))
            return channel.Refuse(frame, TRefusalCode::Unexpected,
                                  refused + QStringLiteral("a ConnectBack nobody asked for"));
        return CompleteProfileConnection(channel, session, frame, local, *remote, false);
    }
    // When this side already has a live connection to the profile, both directions are in place as
    // soon as this one is added, so no back connection is opened and no connect event is raised.
    const auto link = fRegistry.Link(local, *remote);
    if (link && Channel(link->Outbound))
        return CompleteProfileConnection(channel, session, frame, local, *remote, false);

    // Back to where the peer really is, never to an address it names. Nothing more is read
    // from the peer's connection until this is settled.
    channel.SetPaused(true);
    // Address and port are copied now, as the callback may run after the channel is gone.
    const QHostAddress address = channel.PeerAddress();
    const quint16 port = hello.Port;
    OpenChannel(
        *fTransport, *fKeys, this, Identity(), {address, port, hello.ManagerId},
        TFrameType::ConnectBack, LinkWire::EncodeProfileRequest({local, remote->ProfileIdentifier}),
        TetheringTimeouts::Handshake,
        [this, inbound = QPointer<TLinkChannel>(&channel), session = session.shared_from_this(),
         frame, local, remote = *remote, address, port](TOpenedChannel opened) {
            // While the open was under way the peer may have hung up or Stop may have begun. The
            // new channel is not adopted yet, so it is closed by hand, and there is nobody left to
            // answer.
            if (!inbound || !inbound->IsOpen() || fStopping) {
                if (opened.Channel)
                    opened.Channel->Close();
                return;
            }
            inbound->SetPaused(false);
            if (!opened.Channel)
                return inbound->Refuse(frame, TRefusalCode::BackConnectionFailed,
                                       QStringLiteral("cannot connect back to %1:%2: %3")
                                           .arg(address.toString())
                                           .arg(port)
                                           .arg(NetworkText::OneLine(opened.Failure.Text)));
            bool isNew = false;
            // Looked up again because the state may have changed during the wait, for instance
            // through a Connect from this side. A link keeps one outbound id, so a second channel
            // must not overwrite a live one.
            const auto link = fRegistry.Link(local, remote);
            if (link && Channel(link->Outbound)) {
                opened.Channel->Close(); // another connection of the same profile won the race
            } else {
                Adopt(opened.Channel, [this](TLinkChannel& channel, const TFrame& frame) {
                    OnOutboundRequest(channel, frame);
                });
                fRegistry.UpdateLink(local, remote,
                                     [&](auto& link) { link.Outbound = opened.Channel->Id(); });
                isNew = true;
            }
            CompleteProfileConnection(*inbound, *session, frame, local, remote, isNew);
        });
}

// Adds the accepted channel to the link and answers the request. Several inbound channels may
// belong to one link, so the id is appended. isNew is true when this side has just opened the back
// connection; then, and not otherwise, OnAfterConnectProfile is raised.
void TLinkCore::CompleteProfileConnection(TLinkChannel& channel, TInbound& session,
                                          const TFrame& frame, const QUuid& local,
                                          const TTetheringProfileInfo& remote, bool isNew)
{
    // Registered, and the role set, before the reply goes out: the peer may send resources as soon
    // as it sees the reply, and they must find the Profile role and its larger payload cap.
    fRegistry.UpdateLink(local, remote, [&](auto& link) { link.Inbound.append(channel.Id()); });
    fRegistry.MarkProfileConnected(remote.ManagerIdentifier);
    session.Role = TInbound::TRole::Profile;
    // Only resources are large: any other connection keeps to the handshake's cap.
    channel.SetMaxPayload(LinkWire::MaxFramePayload);
    session.Local = local;
    session.Remote = remote;
    channel.Reply(frame, ReplyTypeOf(frame.Type), session.Handshake.ReplyPayload());
    if (!isNew)
        return;
    LinkLog::Info(QStringLiteral("connected"),
                  DescribeProfile(remote.ProfileText,
                                  LinkLog::NameOf({}, session.Handshake.PeerHello().ManagerText),
                                  channel.PeerAddress().toString()) +
                      QStringLiteral(" connected"));
    TTetheringAppProfile* profile = nullptr;
    std::function<void(QObject*, const TTetheringProfileInfo&)> handler;
    // The handler is copied out here and run later through the event queue, not inside
    // WithProfile. The same pattern serves received resources and disconnects.
    fRegistry.WithProfile(local, [&](TTetheringAppProfile& p) {
        profile = &p;
        handler = p.OnAfterConnectProfile.Handler();
    });
    if (!handler)
        return;
    // The peer's resources wait until the handler has returned.
    PostPaused(channel, profile, false, [handler, profile, remote] { handler(profile, remote); });
}

// Used for the control connection on both sides, whichever one opened it, so either manager can
// end the pairing.
void TLinkCore::OnControlFrame(TLinkChannel& channel, const TFrame& frame)
{
    if (frame.Type != TFrameType::UnPair && frame.Type != TFrameType::Shutdown)
        return channel.Refuse(frame, TRefusalCode::Unexpected,
                              QStringLiteral("expected UnPair or Shutdown"));
    // Answered first, because EndPairing closes this same channel and the peer is waiting for the
    // acknowledgement.
    channel.Reply(frame, ReplyTypeOf(frame.Type));
    if (const auto pairing = fRegistry.PairingByControl(channel.Id()))
        EndPairing(pairing->Info.ManagerIdentifier, frame.Type == TFrameType::Shutdown
                                                        ? TPairingEnd::ShutDownThere
                                                        : TPairingEnd::UnPairedThere);
    // Needed when no pairing is registered for this channel any more; otherwise EndPairing has
    // closed it already.
    channel.Close();
}

// Takes one resource at a time: the channel stays paused from the moment the handler is posted
// until the acknowledgement has been sent, so resources reach the profile in the order they
// arrived.
void TLinkCore::OnResourceFrame(TLinkChannel& channel, const TInbound& session, const TFrame& frame)
{
    if (frame.Type != TFrameType::Resource)
        return channel.Refuse(frame, TRefusalCode::Unexpected, QStringLiteral("expected Resource"));
    QString error;
    auto message = LinkWire::DecodeResource(frame.Payload, error);
    if (!message)
        return channel.Refuse(frame, TRefusalCode::Malformed,
                              QStringLiteral("frame rejected: ") + error);
    TTetheringAppProfile* profile = nullptr;
    std::function<void(QObject*, const TRemoteResource&)> handler;
    fRegistry.WithProfile(session.Local, [&](TTetheringAppProfile& p) {
        profile = &p;
        handler = p.OnResourceReceived.Handler();
    });
    // With nobody to hand it to, a well-formed resource is acknowledged at once, so the sender
    // does not run into its timeout.
    if (!handler)
        return channel.Reply(frame, TFrameType::ResourceAck);
    // Acknowledged once the handler has returned: what a sender sees acknowledged has been
    // applied, and written to a recording under way.
    PostPaused(
        channel, profile, fManager.SynchronizeEvents(),
        [handler, profile, message = std::move(*message), sender = session.Remote] {
            const TRemoteResource resource{message.Hint,
                                           TResourceValue(message.Kind, message.Value), sender};
            handler(profile, resource);
        },
        [this, id = channel.Id(), request = frame] {
            if (TLinkChannel* found = Channel(id))
                found->Reply(request, TFrameType::ResourceAck);
        });
}

// --- Bookkeeping ------------------------------------------------------------------------------

std::optional<TLinkRegistry::TPairing> TLinkCore::EndPairing(const QUuid& managerId,
                                                             TPairingEnd how)
{
    // Taken out of the registry before any channel closes, so code reached through those closes no
    // longer finds the pairing.
    const auto pairing = fRegistry.TakePairing(managerId);
    if (!pairing)
        return std::nullopt;
    // A manager that shut down is gone, so its profiles are no longer offered; after the other
    // endings they stay known.
    if (how == TPairingEnd::ShutDownThere)
        fRegistry.RemoveRemoteProfilesOf(managerId);
    // Links go before the switch below, so the disconnect events of the profiles are posted ahead
    // of the unpair event.
    CloseLinks([&](const TLinkRegistry::TProfileLink& link) {
        return link.Remote.ManagerIdentifier == managerId;
    });
    // Unpairing here still needs the pairing's connection for its request.
    if (how != TPairingEnd::UnPairedHere)
        if (TLinkChannel* control = Channel(pairing->Control))
            control->Close();
    const QString who = Describe(pairing->Info);
    // OnUnPairManager is raised when the peer unpairs or pairs again. The other endings raise
    // nothing; for UnPairedHere and Replaced the callers write their own log lines.
    switch (how) {
    case TPairingEnd::UnPairedHere:
    case TPairingEnd::Replaced:
        break;
    case TPairingEnd::UnPairedThere:
        LinkLog::Info(QStringLiteral("unpaired"), QStringLiteral("unpaired by ") + who);
        Raise(fManager.OnUnPairManager, pairing->Info);
        break;
    case TPairingEnd::PairingAgain:
        LinkLog::Info(QStringLiteral("unpaired"),
                      QStringLiteral("unpaired from %1 (pairing again)").arg(who));
        Raise(fManager.OnUnPairManager, pairing->Info);
        break;
    case TPairingEnd::ShutDownThere:
        LinkLog::Info(QStringLiteral("unpaired"), who + QStringLiteral(" shut down"));
        break;
    case TPairingEnd::Evicted:
        LinkLog::Info(QStringLiteral("unpaired"),
                      QStringLiteral("forgot the pairing with %1 to make room").arg(who));
        break;
    }
    return pairing;
}

// Runs from the close handlers of channels opened and accepted alike. The id leaves fChannels
// first, so TakeDown no longer finds the closed channel and turns to the rest of the link. A
// pairing loses its control id here but is not ended.
void TLinkCore::Forget(quint64 channel)
{
    fChannels.erase(channel);
    fRegistry.ForgetControl(channel);
    TakeDown(fRegistry.DropChannel(channel));
}

// The links are taken from the registry before their channels close, so the closes, which come
// back through Forget, do not find the same links again and raise their events twice.
void TLinkCore::CloseLinks(const std::function<bool(const TLinkRegistry::TProfileLink&)>& which)
{
    TakeDown(fRegistry.TakeLinks(which));
}

void TLinkCore::TakeDown(const QList<TLinkRegistry::TProfileLink>& links)
{
    for (const auto& link : links) {
        // Closing the one already gone does nothing; the link is no longer registered.
        if (TLinkChannel* outbound = Channel(link.Outbound))
            outbound->Close();
        for (quint64 inbound : link.Inbound)
            if (TLinkChannel* channel = Channel(inbound))
                channel->Close();
        // A link without an outbound connection was not fully made from this side, so its profile
        // is not told of a disconnect. While stopping, no profile is told.
        if (!link.Outbound || fStopping)
            continue;
        TTetheringAppProfile* profile = nullptr;
        std::function<void(QObject*, const TTetheringProfileInfo&)> handler;
        fRegistry.WithProfile(link.Local, [&](TTetheringAppProfile& p) {
            profile = &p;
            handler = p.OnDisconnectProfile.Handler();
        });
        if (handler)
            fEvents.Post(
                profile, fManager.SynchronizeEvents(),
                [handler, profile, remote = link.Remote] { handler(profile, remote); }, [] {});
    }
}

// Gives nullptr for an id that has been forgotten. Code that waited for an event, a timer or a
// reply looks its channel up again here, so as not to hold a pointer that may have gone stale.
TLinkChannel* TLinkCore::Channel(quint64 id) const
{
    const auto found = fChannels.find(id);
    return found == fChannels.end() ? nullptr : found->second;
}

// Stops reading from the channel, posts the handler, and resumes once it has returned. The handled
// function runs before reading resumes, which is how a resource gets acknowledged ahead of the
// next one being read.
void TLinkCore::PostPaused(TLinkChannel& channel, const void* owner, bool onUiThread,
                           std::function<void()> handler, std::function<void()> handled)
{
    channel.SetPaused(true);
    // The id is captured and not the channel, which may close while the handler waits its turn;
    // Resume then does nothing.
    fEvents.Post(owner, onUiThread, std::move(handler),
                 [this, id = channel.Id(), handled = std::move(handled)] {
                     if (handled)
                         handled();
                     Resume(id);
                 });
}

void TLinkCore::Resume(quint64 channel)
{
    if (TLinkChannel* found = Channel(channel))
        found->SetPaused(false);
}

// Posts a manager event with copies of the handler and the peer's details, so both stay valid
// after the pairing has been removed. Without a handler nothing is posted.
void TLinkCore::Raise(const TTetheringEvent<const TTetheringManagerInfo&>& event,
                      const TTetheringManagerInfo& manager)
{
    if (const auto handler = event.Handler())
        fEvents.Post(
            &fManager, fManager.SynchronizeEvents(),
            [handler, manager, owner = &fManager] { handler(owner, manager); }, [] {});
}
