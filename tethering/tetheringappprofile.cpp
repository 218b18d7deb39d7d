/*
 * Keeps a profile's published names and passes its connection and resource calls to a manager,
 * together with the profile's own identifier. Registration follows the manager pointer: setting a
 * manager registers the profile, and replacing it or destroying the profile unregisters it.
 * Without a manager the calls that act on a connection throw, while IsConnected answers false. The
 * mutex guards the text and the group, which Info reads together.
 */
#include "tetheringappprofile.h"

#include "linkwire.h"

TTetheringAppProfile::TTetheringAppProfile(QObject* parent)
    : QObject(parent), fId(QUuid::createUuid())
{}

TTetheringAppProfile::~TTetheringAppProfile()
{
    // Unregistering needs the identifier and waits for handlers in flight, so it happens before
    // any member is destroyed. The pointer is null if the manager went first, as its destructor
    // clears it.
    if (fManager)
        fManager->Unregister(this);
}

QString TTetheringAppProfile::Text() const
{
    std::lock_guard lock(fMutex);
    return fText;
}

void TTetheringAppProfile::SetText(const QString& text)
{
    // Checked before the assignment, so a refused text throws and leaves the old one in place.
    LinkWire::RequireName(text, "the profile text");
    std::lock_guard lock(fMutex);
    fText = text;
}

QString TTetheringAppProfile::Group() const
{
    std::lock_guard lock(fMutex);
    return fGroup;
}

void TTetheringAppProfile::SetGroup(const QString& group)
{
    LinkWire::RequireName(group, "the profile group");
    std::lock_guard lock(fMutex);
    fGroup = group;
}

void TTetheringAppProfile::SetManager(TTetheringManager* manager)
{
    // Setting the same manager again must not register the profile twice.
    if (manager == fManager)
        return;
    if (fManager)
        fManager->Unregister(this);
    // Set before Register, which may start the link, so that Info already asks the new manager for
    // its identifier.
    fManager = manager;
    if (fManager)
        fManager->Register(this);
}

TTetheringProfileInfo TTetheringAppProfile::Info() const
{
    std::lock_guard lock(fMutex);
    // Identifier takes the manager's mutex while this one is held. Code that holds the manager's
    // mutex must therefore not call Info, or the two could deadlock. Without a manager the first
    // identifier is null.
    return {fManager ? fManager->Identifier() : QUuid(), fId, fText, fGroup};
}

TTetheringManager& TTetheringAppProfile::ConnectedManager() const
{
    if (!fManager)
        throw ETetheringError("the profile has no manager");
    return *fManager;
}

bool TTetheringAppProfile::Connect(const TTetheringProfileInfo& remote,
                                   std::chrono::milliseconds timeout)
{
    return ConnectProfile(remote, timeout).Ok;
}

TLinkResult TTetheringAppProfile::ConnectProfile(const TTetheringProfileInfo& remote,
                                                 std::chrono::milliseconds timeout)
{
    return ConnectedManager().ConnectProfile(fId, remote, timeout);
}

void TTetheringAppProfile::ConnectAsync(const TTetheringProfileInfo& remote, QObject* context,
                                        std::function<void(const TLinkResult&)> done,
                                        std::chrono::milliseconds timeout)
{
    // A missing manager throws here, while a manager whose link is off reports the failure through
    // `done`.
    ConnectedManager().ConnectProfileAsync(fId, remote, timeout, context, std::move(done));
}

void TTetheringAppProfile::Disconnect(const TTetheringProfileInfo& remote)
{
    ConnectedManager().DisconnectProfile(fId, remote);
}

bool TTetheringAppProfile::IsConnected(const TTetheringProfileInfo& remote) const
{
    return fManager && fManager->IsConnected(fId, remote);
}

bool TTetheringAppProfile::SendString(const TTetheringProfileInfo& remote,
                                      const QString& description, const QString& value)
{
    // The payload is built and checked before anything is sent, so a description that is too long
    // or a missing connection throws instead of returning false.
    TTetheringManager& manager = ConnectedManager();
    return manager.SendResource(
        fId, remote,
        manager.ResourcePayload(fId, remote, TResourceKind::String, description, value.toUtf8()),
        TetheringTimeouts::StringAck);
}

bool TTetheringAppProfile::SendStream(const TTetheringProfileInfo& remote,
                                      const QString& description, const QByteArray& bytes,
                                      std::chrono::milliseconds timeout)
{
    TTetheringManager& manager = ConnectedManager();
    return manager.SendResource(
        fId, remote,
        manager.ResourcePayload(fId, remote, TResourceKind::Stream, description, bytes), timeout);
}

void TTetheringAppProfile::SendStreamAsync(const TTetheringProfileInfo& remote,
                                           const QString& description, const QByteArray& bytes,
                                           QObject* context, std::function<void(const bool&)> done,
                                           std::chrono::milliseconds timeout)
{
    // The payload is built on the calling thread, so its errors throw from this call and `done` is
    // then not run.
    TTetheringManager& manager = ConnectedManager();
    manager.SendResourceAsync(
        fId, remote,
        manager.ResourcePayload(fId, remote, TResourceKind::Stream, description, bytes), timeout,
        context, std::move(done));
}
