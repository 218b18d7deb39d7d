/*
 * Builds the objects that let others draw on this desktop and wires them together. Link peers
 * reach the drawing session through the port, browser pads through their server; the session's
 * receiver applies what they send to the scene. A room, while there is one, sits on the same
 * session as its relay. Teardown order matters, since these objects hold references to one
 * another.
 */
#include "desktopsession.h"

#include "desktoproom.h"
#include "drawingsession.h"
#include "linkcertificate.h"
#include "linksessionport.h"
#include "quendelmessages.h"
#include "scenereceiver.h"
#include "tetheringappprofile.h"
#include "tetheringmanager.h"
#include "uScene.h"
#include "webpadserver.h"

#include <memory>

TDesktopSession::TDesktopSession(const TLinkSettings& settings,
                                 std::function<QString()> desktopName, QObject* parent)
    : QObject(parent), fScene(std::make_unique<TScene>()), fReceiver(new TSceneReceiver(this)),
      fDrawing(new TDrawingSession(*fReceiver, this)), fManager(new TTetheringManager(this)),
      fProfile(new TTetheringAppProfile(this)),
      fPort(new TLinkSessionPort(*fProfile, *fDrawing, desktopName, this))
{
    fReceiver->SetScene(fScene.get());
    fManager->setObjectName(QStringLiteral("TetheringManager"));
    fManager->SetText(QStringLiteral("TetheringManager"));
    fManager->SetAllowedAdapters(QStringLiteral("Network"));
    fManager->SetSettings(settings);
    fManager->SetDisplayName(desktopName());
    // In a room the drawing is the room's: one desktop's unpairing leaves it to the others.
    fManager->OnUnPairManager = [this](QObject*, const TTetheringManagerInfo& manager) {
        if (!fRoom)
            fPort->UnPaired(manager);
    };
    fManager->OnPairManager = [this](QObject*, const TTetheringManagerInfo& manager) {
        Q_EMIT Paired(manager.ManagerText,
                      VerificationCode(fManager->Fingerprint(), manager.Fingerprint));
    };
    fProfile->setObjectName(QStringLiteral("TetheringAppProfile"));
    fProfile->SetText(QStringLiteral("TetheringAppProfile"));
    fProfile->SetGroup(QuendelMessages::Group);
}

TDesktopSession::~TDesktopSession()
{
    // Deleting a room that has not left makes it leave, which may still apply waiting inputs
    // through the receiver, so the session and the scene must both be alive here.
    delete fRoom;
    delete fWebPad;
    delete fProfile;
    delete fManager;
    // Comes after the profile and the manager, whose handlers call it, and before the session, in
    // which its destructor closes the connections left.
    delete fPort;
    // The receiver, a child, goes after the scene.
    fReceiver->SetScene(nullptr);
}

bool TDesktopSession::StartWebPad(TWebPadSettings settings, QString& error)
{
    // The new server must start before the old one is deleted, so a failed start leaves the
    // present pad serving.
    auto server = std::make_unique<TWebPadServer>(std::move(settings), fDrawing, this);
    if (!server->Start(error))
        return false;
    delete fWebPad;
    fWebPad = server.release();
    return true;
}

bool TDesktopSession::Start()
{
    fProfile->SetManager(fManager);
    return fManager->Enabled();
}

void TDesktopSession::JoinRoom(TRoomSettings settings)
{
    // The old room clears the session's relay as it leaves. Done after the new room was made, this
    // would clear the new room's relay instead.
    LetRoomGo();
    fRoom = new TDesktopRoom(std::move(settings), *fDrawing, this);
    connect(fRoom, &TDesktopRoom::StateChanged, this, &TDesktopSession::RoomChanged);
    // The room started in its constructor, before the connection above, so the change is announced
    // here by hand.
    Q_EMIT RoomChanged();
}

void TDesktopSession::LeaveRoom()
{
    if (!fRoom)
        return;
    LetRoomGo();
    Q_EMIT RoomChanged();
}

void TDesktopSession::LetRoomGo()
{
    if (!fRoom)
        return;
    // The room goes once its leaving is done: its last snapshot on its way to the broker. What
    // it says meanwhile is no longer this desktop's room.
    disconnect(fRoom, nullptr, this, nullptr);
    fRoom->Leave();
    fRoom = nullptr;
}
