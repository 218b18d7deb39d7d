/*
 * Finds a desktop, pairs with it, and carries drawing actions and session messages over one
 * profile connection. Open runs the steps in order: Candidates picks the places to try, the
 * manager pairs with the first that accepts, PinDesktop records its identity, and the profile then
 * connects. What the desktop sends arrives in the handler set in the constructor, on the link's
 * threads, so the name, action types, session state and session callbacks are shared with callers
 * under fDesktopMutex. Send and SendAsync pass actions through Fit first, while SendMessage and
 * SendMessageAsync send bytes as they are.
 */
#include "desktopconnection.h"

#include "linkcertificate.h"
#include "linkmailbox.h"
#include "networktext.h"

#include <QDateTime>
#include <QHostInfo>
#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcSession, "quendel.peer.session")

std::optional<TDesktopTarget> TDesktopTarget::Parse(const QString& text, quint16 defaultPort)
{
    TDesktopTarget target;
    // With a defaultPort of 7000, "studio" gives the name "studio" and port 7000, "studio:81"
    // gives port 81, and "studio:0" gives nothing. The port counts only for a given address or a
    // host name lookup: a desktop found by discovery brings its own.
    target.Port = defaultPort;
    const QString host = text.section(QLatin1Char(':'), 0, 0);
    if (text.contains(QLatin1Char(':'))) {
        const std::optional<quint16> port = TLinkSettings::ParsePort(text.section(':', 1));
        if (!port || *port == 0)
            return std::nullopt;
        target.Port = *port;
    }
    // Whatever is not an IPv4 address is kept as a name, the empty text included. An empty Name
    // with a null Address later makes Candidates accept any desktop that its pin rules allow.
    QHostAddress address;
    if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol)
        target.Address = address;
    else
        target.Name = host;
    return target;
}

TDesktopConnection::TDesktopConnection(const TLinkSettings& settings, const QString& ownText)
    : fPins(TLinkPins::FileIn(settings.IdentityFolder))
{
    // A constructor has no result to return, so the reason is kept in fPinsError, and Open refuses
    // with it before it pairs with anything.
    fPins.Load(fPinsError);
    // Handlers run on the link's threads: this object has no event loop to hand them to.
    fManager.SetSynchronizeEvents(false);
    // A peer's manager listens on any free port, where the desktop connects back to it; the
    // port in the settings is the desktop's.
    TLinkSettings own = settings;
    own.Port = 0;
    fManager.SetSettings(own);
    fManager.SetText(ownText);
    fProfile.SetText(ownText);
    fProfile.SetGroup(PeerGroup);
    // The desktop knows a sender by its manager and profile identifiers: this program's profile
    // is the same one in every run, so that the desktop's session knows it when it comes back.
    static const QUuid profiles = QUuid::fromString(u"{5a0f3c2e-8d1b-4f6a-9c47-2e1d0b7a6f31}");
    // A version 5 identifier is a hash of the namespace and the text: the same ownText gives the
    // same identifier in each run, and another ownText gives another one. Changing the namespace
    // would make known desktops take this peer for a new sender.
    fProfile.SetIdentifier(QUuid::createUuidV5(profiles, ownText));
    // The whole handler runs under fDesktopMutex, the session callbacks included. That mutex is
    // not recursive, so a callback must not call Fit, Session or DesktopName directly; the ones
    // set by SetOnSession and SetOnMirror only post to another thread.
    fProfile.OnResourceReceived = [this](QObject*, const TRemoteResource& resource) {
        std::lock_guard lock(fDesktopMutex);
        if (resource.Hint == QuendelMessages::ActionTypes &&
            resource.Value.Kind() == TResourceKind::Stream) {
            fTypes.Learn(resource.Value.AsStream()->Bytes());
            fTypesArrived = true;
        } else if (resource.Hint == QuendelMessages::DesktopName &&
                   resource.Value.Kind() == TResourceKind::String) {
            // A desktop sends its types before its name; one that did not has none to send.
            if (!fTypesArrived)
                fTypes.LearnOlderDesktop();
            // The name is stored once the types are settled, under the same lock, so a caller
            // woken in DesktopName finds fTypes ready for its first action.
            fDesktopName = resource.Value.AsString();
            fNameArrived.notify_all();
        } else if (resource.Hint == QuendelMessages::Session &&
                   resource.Value.Kind() == TResourceKind::Stream) {
            QString error;
            // A message that does not decode also clears the state held before, so Session() then
            // returns nothing instead of an outdated state.
            fSession = SessionMessages::DecodeSession(resource.Value.AsStream()->Bytes(), error);
            if (!fSession)
                qCWarning(lcSession) << "the desktop's session left aside:" << error;
            else if (fOnSession)
                fOnSession(*fSession);
        } else if (resource.Hint == QuendelMessages::Mirror &&
                   resource.Value.Kind() == TResourceKind::Stream && fOnMirror) {
            // Reached only when a mirror callback is set. Until then mirrors are dropped without
            // being decoded, and none is kept for later.
            QString error;
            const auto mirror =
                SessionMessages::DecodeMirror(resource.Value.AsStream()->Bytes(), error);
            if (mirror)
                fOnMirror(*mirror);
            else
                qCWarning(lcSession) << "a mirror left aside:" << error;
        }
    };
    // The manager comes last, when the profile already has its identifier, group and resource
    // handler.
    fProfile.SetManager(&fManager);
}

QList<TDiscoveredManager> TDesktopConnection::Discover(std::chrono::milliseconds timeout,
                                                       const QString& group)
{
    return fManager.DiscoverManagers(timeout, TDiscoveryFilter{group, {}});
}

QString TDesktopConnection::Label(const TTetheringManagerInfo& desktop)
{
    const QString name = desktop.DisplayName.isEmpty() ? desktop.ManagerText : desktop.DisplayName;
    return QStringLiteral("%1 (%2:%3)")
        .arg(NetworkText::OneLine(name), desktop.Address.toString())
        .arg(desktop.Port);
}

bool TDesktopConnection::IsPinned(const QUuid& desktop) const
{
    return fPins.Find(desktop).has_value();
}

bool TDesktopConnection::Forget(const QStringList& identityFolders, const QUuid& desktop,
                                QString& error)
{
    // One folder that had the pin is enough for success, and folders without it are passed over. A
    // file that cannot be read or written ends the loop at once, while the folders handled before
    // it stay changed.
    bool forgotten = false;
    for (const QString& folder : identityFolders) {
        TLinkPins pins(TLinkPins::FileIn(folder));
        if (!pins.Load(error))
            return false;
        if (!pins.Find(desktop))
            continue;
        if (!pins.Forget(desktop, error))
            return false;
        forgotten = true;
    }
    if (!forgotten)
        error =
            QStringLiteral("no desktop %1 is pinned").arg(desktop.toString(QUuid::WithoutBraces));
    return forgotten;
}

QList<TTetheringManagerInfo> TDesktopConnection::Candidates(const TDesktopTarget& target,
                                                            QString& error)
{
    // A desktop pinned as reached at an address must answer there as itself.
    const auto at = [this, &target](const QHostAddress& address, quint16 port) {
        // A pin for this address and port wins over the manager named in the target. With neither,
        // the identifier is null, and the desktop's identity is learned only by pairing.
        return TTetheringManagerInfo{
            fPins.PinnedAt(address, port).value_or(target.Manager), {}, address, port};
    };
    if (!target.Address.isNull())
        return {at(target.Address, target.Port)};

    QList<TDiscoveredManager> found = Discover(TetheringTimeouts::Discovery);
    // The sorting matters beyond the order of tries: the code below takes the first match as the
    // chosen desktop, so this makes it the pinned one used last.
    PinnedFirst(found);
    QList<TTetheringManagerInfo> named;
    for (const TDiscoveredManager& answer : found) {
        if (target.Name.isEmpty() || answer.Manager.ManagerText == target.Name ||
            answer.Manager.DisplayName == target.Name)
            named.append(answer.Manager);
    }
    if (!named.isEmpty()) {
        // A peer that has pinned desktops never moves to another one by itself, whoever answers
        // and however fast: a desktop it never paired with is taken when the user names it.
        if (target.Name.isEmpty() && !fPins.IsEmpty() &&
            !IsPinned(named.first().ManagerIdentifier)) {
            // Pinned desktops are sorted to the front, so a first answer that is not pinned means
            // that none of the answers is.
            error = NoPinnedAnswer(named);
            return {};
        }
        // Anyone can answer discovery under any identifier: the certificate decides which
        // answer is the desktop, so every answer for the chosen identifier is tried.
        const QUuid chosen = named.first().ManagerIdentifier;
        // Each try may take a connection's time-out: a few places are enough for one desktop,
        // and a flood of forged answers cannot hold the peer for long.
        constexpr qsizetype MaxPlacesTried = 8;
        QList<TTetheringManagerInfo> candidates;
        // With answers from A, B and A again, both places of A are returned and B is dropped: when
        // A fails, Open does not fall back to another desktop.
        for (const TTetheringManagerInfo& manager : named) {
            if (manager.ManagerIdentifier == chosen && candidates.size() < MaxPlacesTried)
                candidates.append(manager);
        }
        return candidates;
    }
    // No manager by that name answered: the name may be the desktop machine's host name.
    if (!target.Name.isEmpty()) {
        // The lookup blocks until it ends. Only the first IPv4 address is tried, with the target's
        // port, and at() asks for the desktop pinned there if there is one.
        for (const QHostAddress& address : QHostInfo::fromName(target.Name).addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                return {at(address, target.Port)};
        }
    }
    if (!target.Name.isEmpty())
        error =
            QStringLiteral("no desktop named \"%1\" found on the local network").arg(target.Name);
    else if (!fPins.IsEmpty())
        error = NoPinnedAnswer({});
    else
        error = QStringLiteral("no desktop found on the local network");
    // With no candidates the loop in Open does not run, so the error set here is the one its
    // caller sees.
    return {};
}

QString TDesktopConnection::NoPinnedAnswer(const QList<TTetheringManagerInfo>& others) const
{
    QStringList pinned;
    for (const auto& [desktop, pin] : fPins.All())
        pinned << QStringLiteral("%1 (last reached at %2:%3)")
                      .arg(desktop.toString(QUuid::WithoutBraces), pin.Address.toString())
                      .arg(pin.Port);
    QString text =
        QStringLiteral("no pinned desktop answered: %1").arg(pinned.join(QStringLiteral(", ")));
    if (others.isEmpty())
        return text;
    // Anyone may answer, many times over: a few are enough to show what else is there.
    constexpr qsizetype MaxNamed = 5;
    QStringList named;
    // QList::first(n) needs n to be within the list, hence the minimum. Eight answers give five
    // labels and "3 more"; three answers give three labels and no remainder.
    for (const TTetheringManagerInfo& other : others.first(std::min(others.size(), MaxNamed)))
        named << QStringLiteral("%1 %2").arg(
            Label(other), other.ManagerIdentifier.toString(QUuid::WithoutBraces));
    if (others.size() > MaxNamed)
        named << QStringLiteral("%1 more").arg(others.size() - MaxNamed);
    return text + QStringLiteral(". Answering, never paired with: %1. Nothing was sent to them; to "
                                 "pair with one, name it with --to")
                      .arg(named.join(QStringLiteral(", ")));
}

void TDesktopConnection::PinnedFirst(QList<TDiscoveredManager>& desktops) const
{
    // An unpinned desktop counts as -1, below a real time of use. Desktops with the times 500,
    // none and 900 end up as 900, 500, none, and the stable sort leaves several unpinned ones in
    // the order they answered.
    const auto lastUse = [this](const TDiscoveredManager& desktop) -> qint64 {
        const auto pin = fPins.Find(desktop.Manager.ManagerIdentifier);
        return pin ? pin->LastUsedMs : -1;
    };
    std::stable_sort(desktops.begin(), desktops.end(),
                     [&](const auto& a, const auto& b) { return lastUse(a) > lastUse(b); });
}

bool TDesktopConnection::Open(const TDesktopTarget& target, QString& error)
{
    if (!fPinsError.isEmpty()) {
        error = fPinsError;
        return false;
    }
    if (!fManager.Enabled()) {
        error = QStringLiteral("the link could not start: no port to listen on or no identity");
        return false;
    }
    // These flags tell why this attempt failed, so what an earlier one left must be cleared before
    // the first candidate is tried.
    fNewDesktop = false;
    fPasswordWanted = false;
    fDesktopBusy = false;
    QString where;
    std::optional<TTetheringManagerInfo> desktop;
    // Candidates are tried in order until one pairs. Each failure overwrites the error and the
    // flags, so when all fail the caller learns about the last one tried.
    for (const TTetheringManagerInfo& candidate : Candidates(target, error)) {
        where = QStringLiteral("%1:%2").arg(candidate.Address.toString()).arg(candidate.Port);
        const TLinkResult paired = fManager.Pair(candidate);
        if (paired) {
            desktop = candidate;
            break;
        }
        const QString id = candidate.ManagerIdentifier.toString(QUuid::WithoutBraces);
        fDesktopBusy = paired.Busy();
        // Without a password, a refusal of the proof means the desktop asks for one.
        fPasswordWanted = paired.WrongPassword() && fManager.Settings().Password.isEmpty();
        if (fPasswordWanted)
            error = QStringLiteral("%1 needs a password to pair, and none was given").arg(where);
        else if (paired.RefusalCode)
            error = QStringLiteral("pairing with %1 was refused: %2").arg(where, paired.Reason());
        else if (paired.NotTheManagerAsked && IsPinned(candidate.ManagerIdentifier))
            error = QStringLiteral("%1 did not answer as the desktop pinned as %2 (%3), and was "
                                   "sent nothing. If that desktop was reinstalled, its identity "
                                   "changed: forget it with 'quendel-peer forget %2' and pair "
                                   "again; otherwise another machine poses as it")
                        .arg(where, id, paired.Reason());
        else
            error = QStringLiteral("pairing with %1 failed: %2").arg(where, paired.Reason());
    }
    if (!desktop)
        return false;
    // The pairing taught us the desktop's identity: take its entry from the paired list.
    const QList<TTetheringManagerInfo> paired = fManager.PairedManagers();
    for (const TTetheringManagerInfo& manager : paired) {
        // Matched by address and port and not by identifier, because a candidate given by address
        // may have had a null identifier. The entry found here supplies the identifier and
        // fingerprint that PinDesktop stores.
        if (manager.Address == desktop->Address && manager.Port == desktop->Port)
            fDesktop = manager;
    }
    // The pin is written before the profile connects and is not taken back when a later step
    // fails, so the next try at this address asks for the same desktop.
    if (!PinDesktop(error))
        return false;
    // Cleared first, so that a profile from an earlier connection is not used when this desktop
    // publishes none of the group. If several match, the last one listed is taken.
    fRemote.reset();
    for (const TTetheringProfileInfo& profile : fManager.RemoteProfiles()) {
        if (profile.ManagerIdentifier == fDesktop.ManagerIdentifier &&
            profile.ProfileGroup == QuendelMessages::Group)
            fRemote = profile;
    }
    if (!fRemote) {
        error = QStringLiteral("%1 has no profile of the group \"%2\"")
                    .arg(where, QuendelMessages::Group);
        return false;
    }
    {
        // This has to come before ConnectProfile: the desktop sends its types and name once the
        // profile connects, on another thread, and clearing afterwards could wipe out what has
        // just arrived.
        std::lock_guard lock(fDesktopMutex);
        fDesktopName.reset();
        fSession.reset();
        fTypesArrived = false;
        fTypes.Forget();
    }
    if (const TLinkResult connected = fProfile.ConnectProfile(*fRemote); !connected) {
        fDesktopBusy = connected.Busy();
        error = QStringLiteral("%1 did not accept the profile connection: %2")
                    .arg(where, connected.Reason());
        return false;
    }
    return true;
}

bool TDesktopConnection::PinDesktop(QString& error)
{
    // The link has checked the certificate already: the identifier is the certificate's.
    const auto pinned = fPins.Find(fDesktop.ManagerIdentifier);
    // Looked up before Pin is called, since afterwards the desktop would be found whether or not
    // it was new.
    fNewDesktop = !pinned;
    // The time of this use ranks it first among the pinned desktops that answer next time.
    const TLinkPins::TPin pin{fDesktop.Fingerprint, fDesktop.Address, fDesktop.Port,
                              QDateTime::currentMSecsSinceEpoch()};
    return fPins.Pin(fDesktop.ManagerIdentifier, pin, error);
}

QString TDesktopConnection::VerificationCode() const
{
    // The leading :: is needed: inside the class the plain name finds this member, which takes no
    // arguments.
    return ::VerificationCode(fManager.Fingerprint(), fDesktop.Fingerprint);
}

bool TDesktopConnection::IsOpen() const
{
    // fRemote alone does not mean an open connection: Open sets it before connecting, and it stays
    // set when that fails or the link drops later.
    return fRemote && fProfile.IsConnected(*fRemote);
}

std::optional<QString> TDesktopConnection::DesktopName(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(fDesktopMutex);
    // The wait releases the lock, so the handler can store the name meanwhile. It returns at once
    // when the name is already there, and after the time-out the result is empty.
    fNameArrived.wait_for(lock, timeout, [this] { return fDesktopName.has_value(); });
    return fDesktopName;
}

std::optional<SessionMessages::TSessionState> TDesktopConnection::Session()
{
    std::lock_guard lock(fDesktopMutex);
    // Returns a copy made under the lock, since the handler may replace the state at any moment.
    return fSession;
}

std::optional<QByteArray> TDesktopConnection::Fit(const QByteArray& action)
{
    // The lock covers more than reading: Fit also updates the record of stored and left-out
    // actions by which later undos are judged. Each action should therefore pass through here
    // once, in the order of sending.
    std::lock_guard lock(fDesktopMutex);
    return fTypes.Fit(action);
}

bool TDesktopConnection::Send(const QByteArray& action)
{
    if (!fRemote)
        return false;
    const std::optional<QByteArray> fitted = Fit(action);
    // The lock was held only inside Fit. SendMessage waits for the acknowledgement, and the
    // resource handler needs the mutex in the meantime.
    return !fitted || SendMessage(QuendelMessages::SceneUpdate, *fitted);
}

bool TDesktopConnection::SendMessage(const QString& hint, const QByteArray& bytes)
{
    try {
        return fRemote && fProfile.SendStream(*fRemote, hint, bytes);
    } catch (const ETetheringError&) {
        return false; // the connection dropped: not sent
    }
}

void TDesktopConnection::SendAsync(const QByteArray& action, QObject* context,
                                   std::function<void(bool)> done)
{
    // Without a remote profile the action is passed on unfitted, so that SendMessageAsync reports
    // false. Fitting it could leave it out, which would report true with no connection, and would
    // count an action that was never sent.
    const std::optional<QByteArray> fitted = fRemote ? Fit(action) : action;
    if (fitted) {
        SendMessageAsync(QuendelMessages::SceneUpdate, *fitted, context, std::move(done));
        return;
    }
    // Left out: nothing to wait for.
    QMetaObject::invokeMethod(
        context, [done] { done(true); }, Qt::QueuedConnection);
}

void TDesktopConnection::SendMessageAsync(const QString& hint, const QByteArray& bytes,
                                          QObject* context, std::function<void(bool)> done)
{
    try {
        if (fRemote) {
            // The lambda takes a copy of done, so the original can still be called below when this
            // throws.
            fProfile.SendStreamAsync(*fRemote, hint, bytes, context,
                                     [done](const bool& acked) { done(acked); });
            return;
        }
    } catch (const ETetheringError&) {
        // the connection dropped: not sent
    }
    QMetaObject::invokeMethod(
        context, [done] { done(false); }, Qt::QueuedConnection);
}

void TDesktopConnection::SetOnLost(QObject* context, std::function<void()> onLost)
{
    fProfile.OnDisconnectProfile = [context, onLost](QObject*, const TTetheringProfileInfo&) {
        TLinkMailbox::PostTo(context, onLost);
    };
}

void TDesktopConnection::SetOnSession(
    QObject* context, std::function<void(const SessionMessages::TSessionState&)> onSession)
{
    std::lock_guard lock(fDesktopMutex);
    // The state is copied into the posted call: the reference is to fSession, which a later
    // message may replace before context gets to run it.
    fOnSession = [context, onSession](const SessionMessages::TSessionState& state) {
        TLinkMailbox::PostTo(context, [onSession, state] { onSession(state); });
    };
}

void TDesktopConnection::SetOnMirror(
    QObject* context, std::function<void(const SessionMessages::TNumberedAction&)> onMirror)
{
    std::lock_guard lock(fDesktopMutex);
    // Copied for the posted call, because the reference is to a local variable of the resource
    // handler that is gone by then.
    fOnMirror = [context, onMirror](const SessionMessages::TNumberedAction& mirror) {
        TLinkMailbox::PostTo(context, [onMirror, mirror] { onMirror(mirror); });
    };
}

bool TDesktopConnection::UnPair()
{
    // This ends the pairing but does not touch fPins: the desktop stays pinned until Forget
    // removes it.
    return fManager.UnPairManager(fDesktop);
}
