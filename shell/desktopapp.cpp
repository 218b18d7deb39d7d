/*
 * Builds the session and the window, then joins them by signals: what the receiver applies or
 * clears repaints the window, and the room controls' requests go back to the session. The
 * constructor makes every connection before it starts the session. The browser pad is started
 * separately and follows the window's canvas size and strip band from then on.
 */
#include "desktopapp.h"

#include "desktopname.h"
#include "desktoproom.h"
#include "desktopsession.h"
#include "formMain.h"
#include "roompanel.h"
#include "sceneexporter.h"
#include "scenereceiver.h"
#include "scenerecorder.h"
#include "stallwatch.h"
#include "webpadpanel.h"
#include "webpadserver.h"

#include <QAction>
#include <QUuid>

// The name callback captures its own copy of instance, since the reference parameter may be gone
// when the session calls it later.
TDesktopApp::TDesktopApp(const TLinkSettings& linkSettings, const QString& instance)
    : fInstance(instance), fSession(std::make_unique<TDesktopSession>(
                               linkSettings, [instance] { return DesktopName::Of(instance); })),
      fWindow(std::make_unique<TfrmMain>())
{
    TfrmMain* window = fWindow.get();
    if (!instance.isEmpty())
        window->setWindowTitle(QStringLiteral("Quendel Desktop (%1)").arg(instance));
    TScene* scene = fSession->Scene();
    // The window keeps this bare pointer, so the session must outlive it.
    window->SetScene(scene);

    const TSceneReceiver* receiver = fSession->Receiver();
    QObject::connect(receiver, &TSceneReceiver::ActionApplied, window, &TfrmMain::ActionApplied);
    QObject::connect(receiver, &TSceneReceiver::SceneCleared, window, &TfrmMain::SceneChanged);
    QObject::connect(receiver, &TSceneReceiver::LaserReceived, window,
                     [window](const TSceneAction& action, const TInputSender& sender) {
                         // A sender id is sixteen bytes, as a UUID is.
                         window->MoveLaser(action, QUuid::fromRfc4122(sender.Id.Bytes()));
                     });
    QObject::connect(fSession.get(), &TDesktopSession::Paired, window, &TfrmMain::ShowPairing);

    fExporter = new TSceneExporter(window, [scene] { return scene; });
    QObject::connect(fExporter, &TSceneExporter::Saved, window, &TfrmMain::ShowSaved);
    fRecorder = new TSceneRecorder(fSession->Receiver(), window);
    fRoomControls = new TRoomControls(window);
    QObject::connect(fRoomControls, &TRoomControls::JoinAsked, fSession.get(),
                     &TDesktopSession::JoinRoom);
    QObject::connect(fRoomControls, &TRoomControls::LeaveAsked, fSession.get(),
                     &TDesktopSession::LeaveRoom);
    // The controls are the connection's context: once they go with the window, a late RoomChanged
    // no longer reaches ShowRoom and their dangling pointer.
    QObject::connect(fSession.get(), &TDesktopSession::RoomChanged, fRoomControls,
                     [this] { ShowRoom(); });
    for (QAction* action :
         {fExporter->SaveAction(), fExporter->SaveAtSizeAction(), fRecorder->RecordAction(),
          fRoomControls->JoinAction(), fRoomControls->LeaveAction()})
        window->AddDrawingAction(action);
    window->AddStripButton(fRoomControls->Button());

    WatchStalls(window);
    // Started last, so that no signal comes before its listener is connected.
    fSession->Start();
}

TDesktopApp::~TDesktopApp()
{
    // The window goes first, its listeners with it, so that nothing still shows or records the
    // session's scene while the session takes its link down.
    fWindow.reset();
    fSession.reset();
}

bool TDesktopApp::StartWebPad(TWebPadSettings settings, QString& error)
{
    settings.DesktopName = DesktopName::Of(fInstance);
    settings.CanvasSize = fWindow->size();
    // These are starting values: an unresized 640 by 480 window gives a band of 49 rows, or 0 in
    // full screen. Later changes arrive through the connections below.
    settings.StripBand = fWindow->StripBand();
    if (!fSession->StartWebPad(std::move(settings), error))
        return false;
    // Fetched only after a successful start; on failure the window gains no button and keeps its
    // hint.
    TWebPadServer* server = fSession->WebPad();
    QObject::connect(fWindow.get(), &TfrmMain::CanvasSizeChanged, server,
                     &TWebPadServer::SetCanvasSize);
    QObject::connect(fWindow.get(), &TfrmMain::StripBandChanged, server,
                     &TWebPadServer::SetStripBand);
    fWindow->AddStripButton(new TWebPadButton(server));
    fWindow->ShowHint(QStringLiteral("Scan the code or run quendel-peer demo"));
    return true;
}

void TDesktopApp::ShowRoom()
{
    const TDesktopRoom* room = fSession->Room();
    // A null room means none is joined, which the controls are told with an empty status.
    if (!room) {
        fRoomControls->ShowRoom(std::nullopt);
        return;
    }
    fRoomControls->ShowRoom(TRoomStatus{room->Name(), room->Room().State(), room->JoinLine()});
}
