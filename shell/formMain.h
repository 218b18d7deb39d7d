#pragma once

#include "paintercanvas.h"

#include <QMargins>
#include <QWidget>

#include <chrono>
#include <cstdint>

class QAbstractButton;
class QAction;
class QHBoxLayout;
class QLabel;
class QTimer;
class QToolButton;
class QUuid;
class TPaintSurface;
class TRenderCache;
class TScene;
class TLaserPointers;
class TTransientNotice;
struct TSceneAction;

// The viewer's main window: a control strip with the "Full Screen" button above the surface the
// drawing is painted on. It paints the scene it is given and shows the status it is told (who
// paired, what to do next, what was saved); what it offers on the strip and in the drawing's menu
// is handed to it. It knows nothing of where the drawing comes from.
class TfrmMain : public QWidget
{
    Q_OBJECT

public:
    static constexpr int ClientWidth = 640;
    static constexpr int ClientHeight = 480;
    static constexpr int ControlHeight = 49;
    static constexpr int ButtonWidth = 89;

    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    // The drawing to paint; without one, the surface shows its own fill. The scene must outlive
    // the window or be taken back first.
    void SetScene(const TScene* scene);
    const TScene* Scene() const { return fScene; }
    bool FullScreenMode() const { return fFullScreenMode; }
    // The rows at the bottom of the canvas that the strip hides: the canvas spans the whole
    // client area and the surface below the strip shows it from its top. None in full screen.
    int StripBand() const { return fFullScreenMode ? 0 : ControlHeight; }

    // Puts `button` at the strip's right end, after those put there before, sized and
    // styled as "Full Screen" is, its rounded corner facing the drawing.
    void AddStripButton(QToolButton* button);
    // Puts `action` at the end of the drawing's context menu; its shortcut, if it has one, works
    // wherever the window is.
    void AddDrawingAction(QAction* action);

    // What the scene went through, each asking for one repaint however many come before it: an
    // action was applied (the first one also ends the hint), or the scene changed otherwise.
    void ActionApplied();
    void SceneChanged();
    // A sender's laser pointer moved through the action's points, over the drawing.
    void MoveLaser(const TSceneAction& action, const QUuid& sender);
    // A manager paired: its verification code, then the name it gave itself (from the network,
    // shown as one line), for a while.
    void ShowPairing(const QString& peer, const QString& code);
    // What to do next, shown until the first drawing arrives.
    void ShowHint(const QString& hint);
    // A picture of the drawing was written to path.
    void ShowSaved(const QString& path);

    TPaintSurface* viewport;
    QWidget* pnlControl;
    QAbstractButton* btnFullScreen;
    // The verification code of the last pairing and who paired, for a while after it.
    QLabel* lblPairingCode;
    QLabel* lblPairing;
    // What to do next, until the first drawing arrives.
    QLabel* lblHint;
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
    void viewportPaint(QObject* sender, TCanvas& canvas, const TRectF& rect);
    void btnFullScreenClick();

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
    const TScene* fScene = nullptr;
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
