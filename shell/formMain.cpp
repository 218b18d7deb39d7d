#include "formMain.h"

#include "laserpointers.h"
#include "monotonicclock.h"
#include "networktext.h"
#include "paintsurface.h"
#include "rendercache.h"
#include "transientnotice.h"
#include "uScene.h"

#include <QAction>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

#include <chrono>

// Off unless switched on (QT_LOGGING_RULES="quendel.paint.debug=true"): one line for each action
// received and each paint, with how long it took and when it ended on the monotonic clock, for
// measuring the way from a peer's send to the paint that shows it.
Q_LOGGING_CATEGORY(lcPaint, "quendel.paint", QtWarningMsg)

namespace {

// The strip's buttons: flat and dark, each with one rounded corner, the one that faces the
// drawing.
QString StripButtonStyle(const char* roundedCorner)
{
    return QStringLiteral(R"(
QToolButton {
    border: none;
    border-%1-radius: 12px;
    padding: 0 %2px;
    background: #3c3f44;
    color: #f0f0f0;
    font-weight: 600;
}
QToolButton:hover { background: #4a4e55; }
QToolButton:pressed { background: #2b2d31; }
)")
        .arg(QLatin1String(roundedCorner))
        .arg(TfrmMain::ControlHeight / 8);
}

} // namespace

TfrmMain::TfrmMain(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Quendel Desktop"));
    resize(ClientWidth, ClientHeight);

    pnlControl = new QWidget(this);
    pnlControl->setObjectName(QStringLiteral("pnlControl"));
    pnlControl->setFixedHeight(ControlHeight);
    pnlControl->setAutoFillBackground(true);

    auto* button = new QToolButton(pnlControl);
    button->setObjectName(QStringLiteral("btnFullScreen"));
    button->setText(QStringLiteral("Full Screen"));
    button->setFixedSize(ButtonWidth, ControlHeight);
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(StripButtonStyle("bottom-right"));
    connect(button, &QToolButton::clicked, this, &TfrmMain::btnFullScreenClick);
    // The buttons sit at the strip's ends; the labels between them are placed by hand, where
    // each of them is due.
    fStripLayout = new QHBoxLayout(pnlControl);
    fStripLayout->setContentsMargins(0, 0, 0, 0);
    fStripLayout->setSpacing(0);
    fStripLayout->addWidget(button);
    fStripLayout->addStretch();
    btnFullScreen = button;

    // A new pairing, shown for a while beside the button: its verification code first, at a
    // place of its own that no peer's text reaches, then the peer's name as one line.
    lblPairingCode = new QLabel(pnlControl);
    lblPairingCode->setObjectName(QStringLiteral("lblPairingCode"));
    lblPairingCode->setTextFormat(Qt::PlainText);
    lblPairingCode->setFixedHeight(ControlHeight);
    lblPairingCode->move(ButtonWidth + ControlHeight / 4, 0);
    lblPairingCode->hide();
    lblPairing = new QLabel(pnlControl);
    lblPairing->setObjectName(QStringLiteral("lblPairing"));
    lblPairing->setTextFormat(Qt::PlainText); // a peer names itself
    lblPairing->setFixedHeight(ControlHeight);
    lblPairing->hide();
    lblHint = new QLabel(tr("Run quendel-peer demo, or draw with Quendel Pad"), pnlControl);
    lblHint->setObjectName(QStringLiteral("lblHint"));
    lblHint->setFixedHeight(ControlHeight);
    lblHint->move(ButtonWidth + ControlHeight / 4, 0);
    lblHint->setStyleSheet(QStringLiteral("color: #5f6368;"));
    fPairingShown = new QTimer(this);
    fPairingShown->setSingleShot(true);
    fPairingShown->setInterval(PairingCodeShown);
    connect(fPairingShown, &QTimer::timeout, lblPairingCode, &QWidget::hide);
    connect(fPairingShown, &QTimer::timeout, lblPairing, &QWidget::hide);

    viewport = new TPaintSurface(fCanvas, this);
    viewport->setObjectName(QStringLiteral("viewport"));
    viewport->setContextMenuPolicy(Qt::ActionsContextMenu);
    viewport->OnPaint = [this](QObject* sender, TCanvas& canvas, const TRectF& rect) {
        viewportPaint(sender, canvas, rect);
    };

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pnlControl);
    layout->addWidget(viewport, 1);

    Notice = new TTransientNotice(this);

    fLaserPointers = new TLaserPointers(this);
    fLaserPointers->SetCanvasSize(fCanvas.Size());
    // Only the pixels the pointers touch are painted again: the drawing under them comes from
    // the render cache's picture, so a pointer's move costs a small blit, not a replay.
    connect(fLaserPointers, &TLaserPointers::Changed, viewport,
            qOverload<const QRect&>(&QWidget::update));
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::AddStripButton(QToolButton* button)
{
    button->setParent(pnlControl);
    button->setFixedHeight(ControlHeight);
    button->setMinimumWidth(ButtonWidth);
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(StripButtonStyle("bottom-left"));
    fStripLayout->addWidget(button);
}

void TfrmMain::AddDrawingAction(QAction* action)
{
    viewport->addAction(action);
    if (!action->shortcut().isEmpty())
        addAction(action);
}

void TfrmMain::SetScene(const TScene* scene)
{
    fScene = scene;
    // What the cache has painted belongs to the scene before.
    delete fRenderCache;
    fRenderCache = new TRenderCache(this);
    connect(fRenderCache, &TRenderCache::Changed, viewport, qOverload<>(&QWidget::update));
    viewport->update();
}

void TfrmMain::ActionApplied()
{
    ++fAppliedActions;
    lblHint->hide();
    SceneChanged();
}

void TfrmMain::SceneChanged()
{
    viewport->update();
}

void TfrmMain::MoveLaser(const TSceneAction& action, const QUuid& sender)
{
    ++fLaserMoves;
    fLaserPointers->Move(action, {sender, {}});
}

void TfrmMain::ShowHint(const QString& hint)
{
    lblHint->setText(hint);
    lblHint->adjustSize();
}

void TfrmMain::ShowSaved(const QString& path)
{
    Notice->Show(tr("Saved %1").arg(QFileInfo(path).fileName()), std::chrono::seconds(3));
}

void TfrmMain::resizeEvent(QResizeEvent* event)
{
    // The canvas spans the whole client area, strip included; a zero size keeps the last one.
    QWidget::resizeEvent(event);
    if (size().isEmpty())
        return;
    fCanvas.SetSize(size());
    fLaserPointers->SetCanvasSize(size());
    Q_EMIT CanvasSizeChanged(size());
}

void TfrmMain::viewportPaint(QObject*, TCanvas& canvas, const TRectF& rect)
{
    if (!fScene)
        return;
    QElapsedTimer timer;
    timer.start();
    // The surface always paints on the window's own canvas.
    Q_ASSERT(&canvas == &fCanvas);
    const bool whole = fRenderCache->Paint(*fScene, fCanvas, rect);
    fCanvas.FlushPending();
    fLaserPointers->Paint(*fCanvas.Painter());
    qCDebug(lcPaint).nospace() << "paint applied=" << fAppliedActions << " whole=" << int(whole)
                               << " us=" << timer.nsecsElapsed() / 1000 << " end=" << MonotonicNs()
                               << " lasers=" << fLaserMoves;
}

void TfrmMain::btnFullScreenClick()
{
    if (fFullScreenMode)
        return;
    const QRect outer = frameGeometry();
    fWindowWidth = outer.width();
    fWindowHeight = outer.height();
    fWindowLeft = outer.left();
    fWindowTop = outer.top();
    const QRect client = geometry();
    fFrameMargins = QMargins(client.left() - outer.left(), client.top() - outer.top(),
                             outer.right() - client.right(), outer.bottom() - client.bottom());

    pnlControl->hide();
    // Changing the flags re-creates the native window hidden. It is shown again already
    // covering its screen: a window manager asked to maximise a window it has just mapped
    // answers late or not at all, and undoing that later races with the saved bounds.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setGeometry(screen()->geometry());
    show();
    activateWindow();
    fFullScreenMode = true;
    Q_EMIT StripBandChanged(StripBand());
    Notice->Show(tr("Press Esc to leave full screen"), std::chrono::seconds(2));
}

void TfrmMain::keyPressEvent(QKeyEvent* event)
{
    FormKeyDown(event);
    // Not consumed: the key goes on as if the window had not looked at it.
    QWidget::keyPressEvent(event);
}

void TfrmMain::FormKeyDown(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Escape || !fFullScreenMode)
        return;
    pnlControl->show();
    // Hidden again by the flag change, the window gets its bounds before it is shown, so that it
    // is mapped once, framed, where it was.
    setWindowFlags(windowFlags() & ~Qt::FramelessWindowHint);
    setGeometry(QRect(fWindowLeft, fWindowTop, fWindowWidth, fWindowHeight) - fFrameMargins);
    showNormal();
    activateWindow();
    fFullScreenMode = false;
    Q_EMIT StripBandChanged(StripBand());
    Notice->hide();
}

void TfrmMain::ShowPairing(const QString& peer, const QString& code)
{
    lblPairingCode->setText(tr("Verification code %1").arg(code));
    lblPairingCode->adjustSize();
    const QString paired = tr("%1 paired").arg(NetworkText::OneLine(peer));
    lblPairing->setText(
        lblPairing->fontMetrics().elidedText(paired, Qt::ElideRight, PairingNameWidth));
    lblPairing->adjustSize();
    lblPairing->move(lblPairingCode->geometry().right() + 1 + ControlHeight / 4, 0);
    lblHint->hide();
    lblPairingCode->show();
    lblPairing->show();
    fPairingShown->start();
}
