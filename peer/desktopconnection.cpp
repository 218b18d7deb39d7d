#include "desktopconnection.h"

#include "linkmailbox.h"

#include <QHostInfo>

std::optional<TDesktopTarget> TDesktopTarget::Parse(const QString& text, quint16 defaultPort)
{
    TDesktopTarget target;
    target.Port = defaultPort;
    const QString host = text.section(QLatin1Char(':'), 0, 0);
    if (text.contains(QLatin1Char(':'))) {
        const std::optional<quint16> port = TLinkSettings::ParsePort(text.section(':', 1));
        if (!port || *port == 0)
            return std::nullopt;
        target.Port = *port;
    }
    QHostAddress address;
    if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol)
        target.Address = address;
    else
        target.Name = host;
    return target;
}

TDesktopConnection::TDesktopConnection(const TLinkSettings& settings, const QString& ownText)
{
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
    fProfile.OnResourceReceived = [this](QObject*, const TRemoteResource& resource) {
        if (resource.Hint != QuendelMessages::DesktopName ||
            resource.Value.Kind() != TResourceKind::String)
            return;
        std::lock_guard lock(fNameMutex);
        fDesktopName = resource.Value.AsString();
        fNameArrived.notify_all();
    };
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
    return QStringLiteral("%1 (%2:%3)").arg(name, desktop.Address.toString()).arg(desktop.Port);
}

std::optional<TTetheringManagerInfo> TDesktopConnection::Find(const TDesktopTarget& target,
                                                              QString& error)
{
    if (!target.Address.isNull())
        return TTetheringManagerInfo{{}, {}, target.Address, target.Port};

    for (const TDiscoveredManager& found : Discover(TetheringTimeouts::Discovery)) {
        if (target.Name.isEmpty() || found.Manager.ManagerText == target.Name ||
            found.Manager.DisplayName == target.Name)
            return found.Manager;
    }
    // No manager by that name answered: the name may be the desktop machine's host name.
    if (!target.Name.isEmpty()) {
        for (const QHostAddress& address : QHostInfo::fromName(target.Name).addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                return TTetheringManagerInfo{{}, {}, address, target.Port};
        }
    }
    error =
        target.Name.isEmpty()
            ? QStringLiteral("no desktop found on the local network")
            : QStringLiteral("no desktop named \"%1\" found on the local network").arg(target.Name);
    return std::nullopt;
}

bool TDesktopConnection::Open(const TDesktopTarget& target, QString& error)
{
    if (!fManager.Enabled()) {
        error = QStringLiteral("the link could not start: no port to listen on");
        return false;
    }
    const std::optional<TTetheringManagerInfo> desktop = Find(target, error);
    if (!desktop)
        return false;
    const QString where =
        QStringLiteral("%1:%2").arg(desktop->Address.toString()).arg(desktop->Port);
    if (const TLinkResult paired = fManager.Pair(*desktop); !paired) {
        error = paired.RefusalCode
                    ? QStringLiteral("pairing with %1 was refused: %2").arg(where, paired.Reason())
                    : QStringLiteral("pairing with %1 failed: %2").arg(where, paired.Reason());
        return false;
    }
    // The pairing taught us the desktop's identity: take its entry from the paired list.
    const QList<TTetheringManagerInfo> paired = fManager.PairedManagers();
    for (const TTetheringManagerInfo& manager : paired) {
        if (manager.Address == desktop->Address && manager.Port == desktop->Port)
            fDesktop = manager;
    }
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
        std::lock_guard lock(fNameMutex);
        fDesktopName.reset();
    }
    if (const TLinkResult connected = fProfile.ConnectProfile(*fRemote); !connected) {
        error = QStringLiteral("%1 did not accept the profile connection: %2")
                    .arg(where, connected.Reason());
        return false;
    }
    return true;
}

bool TDesktopConnection::IsOpen() const
{
    return fRemote && fProfile.IsConnected(*fRemote);
}

std::optional<QString> TDesktopConnection::DesktopName(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(fNameMutex);
    fNameArrived.wait_for(lock, timeout, [this] { return fDesktopName.has_value(); });
    return fDesktopName;
}

bool TDesktopConnection::Send(const QByteArray& action)
{
    try {
        return fRemote && fProfile.SendStream(*fRemote, QuendelMessages::SceneUpdate, action);
    } catch (const ETetheringError&) {
        return false; // the connection dropped: not sent
    }
}

void TDesktopConnection::SendAsync(const QByteArray& action, QObject* context,
                                   std::function<void(bool)> done)
{
    try {
        if (fRemote) {
            fProfile.SendStreamAsync(*fRemote, QuendelMessages::SceneUpdate, action, context,
                                     [done](const bool& acknowledged) { done(acknowledged); });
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

bool TDesktopConnection::UnPair()
{
    return fManager.UnPairManager(fDesktop);
}
