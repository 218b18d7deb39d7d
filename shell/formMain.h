#pragma once

#include "linksettings.h"
#include "paintercanvas.h"
#include "tetheringtypes.h"

#include <QMargins>
#include <QWidget>

#include <chrono>
#include <memory>

class QAbstractButton;
class QAction;
class QHBoxLayout;
class QLabel;
class QTimer;
class QToolButton;
class TDesktopSession;
class TPaintSurface;
class TRenderCache;
class TSceneExporter;
class TSceneRecorder;
class TScene;
class TSceneReceiver;
class TLaserPointers;
class TTetheringAppProfile;
class TTetheringManager;
class TTransientNotice;
struct TSceneAction;

// The viewer's main window: a control strip with the "Full Screen" button above the surface the
// drawing is painted on, and the link through which peers draw on it.
class TfrmMain : public QWidget
{
    Q_OBJECT

public:
    static constexpr int ClientWidth = 640;
    static constexpr int ClientHeight = 480;
    static constexpr int ControlHeight = 49;
    static constexpr int ButtonWidth = 89;

    // instance: the name of a deliberate second desktop (--instance), which peers see beside the
    // computer's name; empty for the ordinary one.
    explicit TfrmMain(const TLinkSettings& linkSettings = TLinkSettings::FromEnvironment(),
                      const QString& instance = {}, QWidget* parent = nullptr);
    ~TfrmMain() override;

    TScene* Scene() const { return fScene.get(); }
    // The desktop's side of drawing with others: the link, the receiver, the drawing session.
    TDesktopSession* Session() const { return fSession; }
    // Applies what peers send to the scene and tells who did what.
    TSceneReceiver* Receiver() const { return fReceiver; }
    bool FullScreenMode() const { return fFullScreenMode; }
    // The rows at the bottom of the canvas that the strip hides: the canvas spans the whole
    // client area and the surface below the strip shows it from its top. None in full screen.
    int StripBand() const { return fFullScreenMode ? 0 : ControlHeight; }
    // COMPUTERNAME where it is set (even empty), else the host name.
    static QString ComputerName();
    // The name peers know the desktop by, in discovery and as "DesktopName": the computer's name
    // (with the instance's, for a second desktop), cut at a character to the bytes discovery
    // carries.
    static QString DesktopName(const QString& instance = {});

    // Make and free the scene; the window calls them as it is created and destroyed.
    void FormCreate();
    void FormDestroy();

    // What the link does to the drawing, on the UI thread: apply one action a peer sent, or
    // clear the drawing; either asks for one repaint. Without a scene they do nothing.
    void ApplySceneAction(const TSceneAction& action);
    void ClearScene();
    // Puts `button` at the strip's right end, after those put there before, sized and
    // styled as "Full Screen" is, its rounded corner facing the drawing.
    void AddStripButton(QToolButton* button);

    TPaintSurface* viewport;
    QWidget* pnlControl;
    QAbstractButton* btnFullScreen;
    // The verification code of the last pairing and who paired, for a while after it.
    QLabel* lblPairingCode;
    QLabel* lblPairing;
    // What to do next, until the first drawing arrives.
    QLabel* lblHint;
    TTetheringManager* TetheringManager;
    TTetheringAppProfile* TetheringAppProfile;
    TSceneExporter* Exporter;
    TSceneRecorder* Recorder;
    // The drawing's menu's way into a room and out of it; one of them is shown at a time.
    QAction* JoinRoomAction;
    QAction* LeaveRoomAction;
    // Says for a moment what just happened or how to go on: the way out of full screen, a saved
    // picture.
    TTransientNotice* Notice;

Q_SIGNALS:
    // The drawing is scaled to a canvas of a new size, in logical pixels: the window was
    // resized, went full screen or came back.
    void CanvasSizeChanged(QSize size);
    // The strip was hidden or shown again: StripBand() is now `rows`.
    void StripBandChanged(int rows);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void FormKeyDown(QKeyEvent* event);
    // The drawing's context menu and its shortcuts: saving a picture of it, recording it.
    void CreateDrawingMenu();
    // "Join a room..." and "Leave the room", and the strip's room button.
    void CreateRoomControls();
    void AskForRoom();
    // Logs under quendel.stall each time the UI thread was kept from its events for long.
    void WatchStalls();
    void viewportPaint(QObject* sender, TCanvas& canvas, const TRectF& rect);
    void btnFullScreenClick();
    void ShowPairing(const TTetheringManagerInfo& manager, const QString& code);

    const QString fInstance;
    // The link and the drawing session; a child of the window.
    TDesktopSession* fSession;
    // The session's receiver, which turns what senders send into scene changes.
    TSceneReceiver* fReceiver;
    static constexpr std::chrono::seconds PairingCodeShown{60};
    // The most a peer's name takes in the strip, "paired" included; the rest is elided.
    static constexpr int PairingNameWidth = 200;
    QTimer* fPairingShown;
    QHBoxLayout* fStripLayout;
    bool fFullScreenMode = false;
    int fWindowWidth = 0;
    int fWindowHeight = 0;
    int fWindowTop = 0;
    int fWindowLeft = 0;
    // The frame around the client area when full-screen mode was entered, so that the saved
    // outer bounds can be given back to a window whose frame is being re-created.
    QMargins fFrameMargins;
    std::unique_ptr<TScene> fScene;
    // Paints the scene from a picture of what it painted before; a child of the window.
    TRenderCache* fRenderCache = nullptr;
    // Actions applied since the window was made: what a paint logged under quendel.paint shows.
    std::uint64_t fAppliedActions = 0;
    // The senders' laser pointers, painted over the drawing; a child of the window.
    TLaserPointers* fLaserPointers = nullptr;
    // Laser moves received since the window was made, logged with each paint as well.
    std::uint64_t fLaserMoves = 0;
    // The one canvas of the whole client area; it lives as long as the window.
    TPainterCanvas fCanvas{QSize(ClientWidth, ClientHeight)};
};
