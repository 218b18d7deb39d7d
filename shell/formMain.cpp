#include "formMain.h"

#include "laserpointers.h"

#include "desktopsession.h"
#include "linkwire.h"
#include "networktext.h"
#include "paintsurface.h"
#include "rendercache.h"
#include "room.h"
#include "roompanel.h"
#include "sceneexporter.h"
#include "scenereceiver.h"
#include "scenerecorder.h"
#include "transientnotice.h"
#include "uScene.h"

#include <QAction>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QScreen>
#include <QSysInfo>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <ctime>

// Off unless switched on (QT_LOGGING_RULES="quendel.paint.debug=true"): one line for each action
// received and each paint, with how long it took and when it ended on the monotonic clock, for
// measuring the way from a peer's send to the paint that shows it.
Q_LOGGING_CATEGORY(lcPaint, "quendel.paint", QtWarningMsg)
// Off unless switched on (QT_LOGGING_RULES="quendel.stall.debug=true"): a heartbeat on the UI
// thread every millisecond, and one line for each beat that came more than a quarter of a frame
// late, with the time since the one before: how long the UI thread was kept from its events,
// whatever kept it there.
Q_LOGGING_CATEGORY(lcStall, "quendel.stall", QtWarningMsg)

namespace {

qint64 MonotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The processor time the calling thread has used.
qint64 ThreadCpuNs()
{
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return qint64(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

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

TfrmMain::TfrmMain(const TLinkSettings& linkSettings, const QString& instance, QWidget* parent)
    : QWidget(parent), fInstance(instance)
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
    fRenderCache = new TRenderCache(this);
    connect(fRenderCache, &TRenderCache::Changed, viewport, qOverload<>(&QWidget::update));
    viewport->OnPaint = [this](QObject* sender, TCanvas& canvas, const TRectF& rect) {
        viewportPaint(sender, canvas, rect);
    };

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pnlControl);
    layout->addWidget(viewport, 1);

    Notice = new TTransientNotice(this);

    fSession = new TDesktopSession(
        linkSettings, [instance] { return DesktopName(instance); }, this);
    TetheringManager = fSession->Manager();
    TetheringAppProfile = fSession->Profile();
    connect(fSession, &TDesktopSession::Paired, this, &TfrmMain::ShowPairing);
    fReceiver = fSession->Receiver();
    connect(fReceiver, &TSceneReceiver::ActionApplied, viewport, qOverload<>(&QWidget::update));
    connect(fReceiver, &TSceneReceiver::ActionApplied, this, [this] {
        ++fAppliedActions;
        lblHint->hide();
    });
    connect(fReceiver, &TSceneReceiver::SceneCleared, viewport, qOverload<>(&QWidget::update));
    fLaserPointers = new TLaserPointers(this);
    fLaserPointers->SetCanvasSize(fCanvas.Size());
    // Only the pixels the pointers touch are painted again: the drawing under them comes from
    // the render cache's picture, so a pointer's move costs a small blit, not a replay.
    connect(fLaserPointers, &TLaserPointers::Changed, viewport,
            qOverload<const QRect&>(&QWidget::update));
    connect(fReceiver, &TSceneReceiver::LaserReceived, this,
            [this](const TSceneAction& action, const TInputSender& sender) {
                ++fLaserMoves;
                // A sender id is sixteen bytes, as a UUID is.
                fLaserPointers->Move(action, {QUuid::fromRfc4122(sender.Id.Bytes()), {}});
            });
    CreateDrawingMenu();
    CreateRoomControls();

    WatchStalls();
    FormCreate();
    // Starting the link lets peers in; what they send needs the scene.
    fSession->Start();
}

TfrmMain::~TfrmMain()
{
    // The link goes first, so that no event reaches a window that is being taken apart.
    delete fSession;
    fReceiver = nullptr;
    FormDestroy();
}

void TfrmMain::AddStripButton(QToolButton* button)
{
    button->setParent(pnlControl);
    button->setFixedHeight(ControlHeight);
    button->setMinimumWidth(ButtonWidth);
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(StripButtonStyle("bottom-left"));
    fStripLayout->addWidget(button);
}

void TfrmMain::FormCreate()
{
    fFullScreenMode = false;
    fScene = std::make_unique<TScene>();
    fReceiver->SetScene(fScene.get());
}

void TfrmMain::FormDestroy()
{
    if (fReceiver)
        fReceiver->SetScene(nullptr);
    fScene.reset();
}

void TfrmMain::ApplySceneAction(const TSceneAction& action)
{
    if (fReceiver)
        fReceiver->Apply(action);
}

void TfrmMain::ClearScene()
{
    if (fReceiver)
        fReceiver->Clear();
}

void TfrmMain::CreateDrawingMenu()
{
    Exporter = new TSceneExporter(this, [this] { return fScene.get(); });
    connect(Exporter, &TSceneExporter::Saved, this, [this](const QString& path) {
        Notice->Show(tr("Saved %1").arg(QFileInfo(path).fileName()), std::chrono::seconds(3));
    });
    // The shortcut works wherever the window is, the menu opens on the drawing.
    addAction(Exporter->SaveAction());
    viewport->setContextMenuPolicy(Qt::ActionsContextMenu);
    Recorder = new TSceneRecorder(fReceiver, this);
    viewport->addActions(
        {Exporter->SaveAction(), Exporter->SaveAtSizeAction(), Recorder->RecordAction()});
}

void TfrmMain::CreateRoomControls()
{
    JoinRoomAction = new QAction(tr("Join a room..."), this);
    LeaveRoomAction = new QAction(tr("Leave the room"), this);
    connect(JoinRoomAction, &QAction::triggered, this, &TfrmMain::AskForRoom);
    connect(LeaveRoomAction, &QAction::triggered, fSession, &TDesktopSession::LeaveRoom);
    const auto shown = [this] {
        JoinRoomAction->setVisible(!fSession->Room());
        LeaveRoomAction->setVisible(fSession->Room() != nullptr);
    };
    connect(fSession, &TDesktopSession::RoomChanged, this, shown);
    shown();
    viewport->addActions({JoinRoomAction, LeaveRoomAction});
    AddStripButton(new TRoomButton(fSession));
}

void TfrmMain::AskForRoom()
{
    TRoomDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    TRoomSettings room;
    room.Name = dialog.RoomEdit->text();
    room.Broker = *TMqttUrl::Parse(dialog.BrokerEdit->text());
    room.Secret = dialog.SecretEdit->text().toUtf8();
    // A new room's secret is shown in the room's panel, never in a log.
    if (room.Secret.isEmpty())
        room.Secret = TRoomSettings::NewSecret();
    fSession->JoinRoom(std::move(room));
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

void TfrmMain::WatchStalls()
{
    if (!lcStall().isDebugEnabled())
        return;
    constexpr qint64 kLateNs = 4'000'000;
    auto* heartbeat = new QTimer(this);
    heartbeat->setTimerType(Qt::PreciseTimer);
    heartbeat->setInterval(1);
    // Each late beat also says how long the UI thread ran meanwhile: the rest of the gap it waited
    // for a processor that other threads and processes held.
    connect(heartbeat, &QTimer::timeout, this,
            [last = MonotonicNs(), lastCpu = ThreadCpuNs()]() mutable {
                const qint64 now = MonotonicNs();
                const qint64 cpu = ThreadCpuNs();
                if (now - last > kLateNs)
                    qCDebug(lcStall).nospace()
                        << "stall us=" << (now - last) / 1000
                        << " cpu_us=" << (cpu - lastCpu) / 1000 << " end=" << now;
                last = now;
                lastCpu = cpu;
            });
    heartbeat->start();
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

QString TfrmMain::ComputerName()
{
    if (qEnvironmentVariableIsSet("COMPUTERNAME"))
        return qEnvironmentVariable("COMPUTERNAME");
    return QSysInfo::machineHostName();
}

QString TfrmMain::DesktopName(const QString& instance)
{
    QString name = instance.isEmpty() ? ComputerName()
                                      : QStringLiteral("%1 (%2)").arg(ComputerName(), instance);
    while (name.toUtf8().size() > LinkWire::MaxDisplayNameBytes)
        name.chop(name.size() > 1 && name.back().isLowSurrogate() ? 2 : 1);
    return name;
}

void TfrmMain::ShowPairing(const TTetheringManagerInfo& manager, const QString& code)
{
    lblPairingCode->setText(tr("Verification code %1").arg(code));
    lblPairingCode->adjustSize();
    const QString paired = tr("%1 paired").arg(NetworkText::OneLine(manager.ManagerText));
    lblPairing->setText(
        lblPairing->fontMetrics().elidedText(paired, Qt::ElideRight, PairingNameWidth));
    lblPairing->adjustSize();
    lblPairing->move(lblPairingCode->geometry().right() + 1 + ControlHeight / 4, 0);
    lblHint->hide();
    lblPairingCode->show();
    lblPairing->show();
    fPairingShown->start();
}
