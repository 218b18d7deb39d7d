#pragma once

#include "linksettings.h"

#include <QObject>

#include <functional>
#include <memory>

class TDesktopRoom;
class TDrawingSession;
class TLinkSessionPort;
class TWebPadServer;
struct TWebPadSettings;
struct TRoomSettings;
class TScene;
class TSceneReceiver;
class TTetheringAppProfile;
class TTetheringManager;

// The desktop's side of drawing with others: the link host (its manager and the profile peers
// connect to), the browser pad's server, the scene, the receiver that applies what senders send
// to it, and the drawing session every transport hands its senders to. Data flows one way,
// senders to the session to the scene; a window paints the scene and shows what this reports.
// Lives on the UI thread.
class TDesktopSession : public QObject
{
    Q_OBJECT

public:
    // desktopName: what peers know the desktop by, in discovery (as it is now) and as
    // "DesktopName" (as it is when each connects).
    TDesktopSession(const TLinkSettings& settings, std::function<QString()> desktopName,
                    QObject* parent = nullptr);
    // The link goes first, so that none of its events reaches what is being taken apart.
    ~TDesktopSession() override;

    // Registers the profile, which starts the link listening; false when it could not.
    bool Start();
    // Serves the browser pad, its pads drawing in this session; false and why when it cannot.
    bool StartWebPad(TWebPadSettings settings, QString& error);

    // The drawing: what senders send is applied to it from construction on.
    TScene* Scene() const { return fScene.get(); }
    TTetheringManager* Manager() const { return fManager; }
    TTetheringAppProfile* Profile() const { return fProfile; }
    TSceneReceiver* Receiver() const { return fReceiver; }
    TDrawingSession* Drawing() const { return fDrawing; }
    // Null until StartWebPad succeeded.
    TWebPadServer* WebPad() const { return fWebPad; }

    // Joins a room, leaving the one it was in: from now on the drawing is the room's.
    void JoinRoom(TRoomSettings settings);
    // Leaves the room; the drawing stays as the room left it, and the senders go on with it.
    void LeaveRoom();
    // Null while in no room.
    TDesktopRoom* Room() const { return fRoom; }

Q_SIGNALS:
    // A manager paired with the desktop: `peer` is the text it names itself by, as it came from
    // the network, `code` the verification code both people see.
    void Paired(const QString& peer, const QString& code);
    // The desktop joined a room, left it, or the room's state changed.
    void RoomChanged();

private:
    // Leaves the room the desktop is in, if any, without a word.
    void LetRoomGo();

    const std::unique_ptr<TScene> fScene;
    TSceneReceiver* const fReceiver;
    TDrawingSession* const fDrawing;
    TTetheringManager* fManager;
    TTetheringAppProfile* fProfile;
    TLinkSessionPort* fPort;
    TWebPadServer* fWebPad = nullptr;
    TDesktopRoom* fRoom = nullptr;
};
