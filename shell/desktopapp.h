#pragma once

#include "linksettings.h"

#include <QString>

#include <memory>

class TDesktopSession;
class TfrmMain;
class TRoomControls;
class TSceneExporter;
class TSceneRecorder;
struct TWebPadSettings;

// The desktop program put together: the session that takes what senders send into its scene,
// the window that paints that scene and shows the session's status, and the listeners beside it,
// the recorder and the exporter, with the room's controls. Data flows one way: senders to the
// session to the scene to the paint. The session is listening when this is made. Lives on the UI
// thread.
class TDesktopApp
{
public:
    // instance: the name of a deliberate second desktop (--instance), which peers see beside the
    // computer's name and the window's title shows; empty for the ordinary one.
    explicit TDesktopApp(const TLinkSettings& linkSettings = TLinkSettings::FromEnvironment(),
                         const QString& instance = {});
    ~TDesktopApp();

    TDesktopSession& Session() const { return *fSession; }
    TfrmMain& Window() const { return *fWindow; }
    TSceneRecorder& Recorder() const { return *fRecorder; }
    TSceneExporter& Exporter() const { return *fExporter; }
    TRoomControls& RoomControls() const { return *fRoomControls; }

    // Serves the browser pad at the window's canvas size, with its button on the strip; false
    // and why when it cannot.
    bool StartWebPad(TWebPadSettings settings, QString& error);

private:
    void ShowRoom();

    const QString fInstance;
    std::unique_ptr<TDesktopSession> fSession;
    std::unique_ptr<TfrmMain> fWindow;
    // Children of the window, which their dialogs belong to.
    TSceneRecorder* fRecorder;
    TSceneExporter* fExporter;
    TRoomControls* fRoomControls;
};
