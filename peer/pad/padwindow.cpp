/*
 * Ties the pad's parts together: tool bars, drawing area, own scene, session and link worker. A
 * stroke or a button adds actions to the own scene, whose callback encodes them for the session,
 * and the session's signals carry them to the worker on its thread. What the desktop answers comes
 * back through queued signals to the session and the status bar. Colour and width choices are kept
 * here and enter the scene only when a stroke begins, while undo and cancel become undo actions
 * that travel the same way.
 */
#include "padwindow.h"

#include "actionscript.h"
#include "drawingarea.h"
#include "networktext.h"
#include "padlink.h"
#include "padsession.h"

#include <QAction>
#include <QActionGroup>
#include <QColorDialog>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// The colour with a grey edge, so that white shows on a light tool bar too.
QIcon swatch(TAlphaColor color)
{
    QPixmap pixmap(20, 20);
    pixmap.fill(QColor::fromRgba(color));
    QPainter painter(&pixmap);
    painter.setPen(QColor(0x70, 0x70, 0x70));
    // A one-pixel outline reaches one pixel past the rectangle's width and height, so the 20 by 20
    // rectangle is drawn as 19 by 19 to keep its right and bottom edges inside the pixmap.
    painter.drawRect(pixmap.rect().adjusted(0, 0, -1, -1));
    return QIcon(pixmap);
}

} // namespace

TPadWindow::TPadWindow(const TLinkSettings& settings, QWidget* parent)
    : QMainWindow(parent), fSession(new TPadSession(this)), fLink(new TPadLink(settings, this))
{
    setWindowTitle(tr("Quendel Pad"));
    // Comes before createToolBar, which connects its actions to the area and hands it to the tool
    // choices.
    fDrawingArea = new TDrawingArea(fScene, *fSession, this);
    connect(fDrawingArea, &TDrawingArea::StrokeBegun, this, &TPadWindow::beginStroke);
    // The laser goes to the desktop as it moves, and is logged nowhere: it is no part of the
    // drawing.
    connect(fDrawingArea, &TDrawingArea::LaserMoved, this,
            [this](const TSceneAction& action) { fSession->Add(EncodeAction(action)); });
    // The pieces are already in the scene and handed to the session, so a cancelled stroke is
    // taken back with undo actions, not by cutting the scene short.
    connect(fDrawingArea, &TDrawingArea::StrokeCancelled, this,
            [this] { takeBack(fSteps.TakeUnfinished(fScene.ActionCount())); });
    setCentralWidget(fDrawingArea);
    createToolBar();
    addToolBarBreak();
    createLinkBar();

    // Every action the own scene applies goes to the desktop through the session, in the order
    // applied.
    fScene.SetOnAction([this](TSceneAction action) { fSession->Add(EncodeAction(action)); });
    // The worker lives on the link's thread, so these connections are queued: no slot runs inside
    // the emit, and arguments cross as copies of registered types.
    TPadLinkWorker* worker = fLink->Worker();
    connect(fSession, &TPadSession::SendNumbered, worker, &TPadLinkWorker::SendNumbered);
    connect(fSession, &TPadSession::SendPlain, worker, &TPadLinkWorker::SendPlain);
    connect(worker, &TPadLinkWorker::Joined, fSession, &TPadSession::Joined);
    connect(worker, &TPadLinkWorker::Mirrored, fSession, &TPadSession::Mirrored);
    // Someone else's clear took the pad's strokes, and its pen with them, off the desktop: undo
    // and the next stroke's pen start afresh, as they do after the pad's own clear.
    connect(fSession, &TPadSession::WipedByOthers, this, [this] {
        fSteps.Reset();
        // With no actions left, TPadPen::InForce falls back to white and width 1, and beginStroke
        // measures the next pen against that.
        fScene.RemoveActions(0, fScene.ActionCount());
    });
    // Runs on the worker's thread, so the window need not wait for the search. The answer arrives
    // through Discovered, which createLinkBar has connected by now.
    QMetaObject::invokeMethod(worker, &TPadLinkWorker::Discover);
}

TPadWindow::~TPadWindow()
{
    // The callback captures this window and uses its session, so it is taken off before members
    // and child objects are destroyed.
    fScene.SetOnAction(nullptr);
}

TScene& TPadWindow::Mirror()
{
    return fSession->Mirror();
}

QString TPadWindow::LinkStatus() const
{
    return fStatus->text();
}

void TPadWindow::createLinkBar()
{
    QToolBar* bar = addToolBar(tr("Desktop"));
    bar->setObjectName(QStringLiteral("desktopBar"));
    bar->setMovable(false);

    fDesktops = new QComboBox(bar);
    fDesktops->setObjectName(QStringLiteral("desktops"));
    fDesktops->setMinimumContentsLength(24);
    fDesktops->setPlaceholderText(tr("Looking for desktops..."));
    bar->addWidget(fDesktops);
    QAction* refresh = bar->addAction(tr("Refresh"), this, [this] {
        // While connected, the status keeps saying so: a search changes only the list.
        if (!fConnected)
            fStatus->setText(tr("Looking for desktops..."));
        QMetaObject::invokeMethod(fLink->Worker(), &TPadLinkWorker::Discover);
    });
    refresh->setObjectName(QStringLiteral("refresh"));

    fPassword = new QLineEdit(bar);
    fPassword->setObjectName(QStringLiteral("password"));
    fPassword->setEchoMode(QLineEdit::Password);
    fPassword->setPlaceholderText(tr("Password (if the desktop has one)"));
    bar->addWidget(fPassword);

    fConnect = new QPushButton(tr("Connect"), bar);
    fConnect->setObjectName(QStringLiteral("connect"));
    connect(fConnect, &QPushButton::clicked, this, &TPadWindow::connectToChosen);
    bar->addWidget(fConnect);

    fStatus = new QLabel(tr("Not connected"), this);
    fStatus->setObjectName(QStringLiteral("linkStatus"));
    fStatus->setTextFormat(Qt::PlainText); // it names desktops as they name themselves
    statusBar()->addWidget(fStatus, 1);
    fVerificationCode = new QLabel(this);
    fVerificationCode->setObjectName(QStringLiteral("verificationCode"));
    fVerificationCode->setToolTip(
        tr("The desktop shows the same code for this pad unless someone is in between"));
    statusBar()->addPermanentWidget(fVerificationCode);

    TPadLinkWorker* worker = fLink->Worker();
    connect(worker, &TPadLinkWorker::Discovered, this, &TPadWindow::showDesktops);
    connect(worker, &TPadLinkWorker::Connected, this,
            [this](const QString& name, const QString& code, bool session) {
                // The worker emits Connected before it hands on the first session state, so the
                // session learns the kind of link before Joined reaches it.
                fSession->Connected(session);
                fConnected = true;
                fStatus->setText(tr("Connected to %1").arg(NetworkText::OneLine(name)));
                fVerificationCode->setText(tr("Verification code %1").arg(code));
            });
    // Comes for failed attempts as well as for a lost connection, so it may run several times in a
    // row with no Connected in between.
    connect(worker, &TPadLinkWorker::Disconnected, this, [this](const QString& reason) {
        fSession->Disconnected();
        fConnected = false;
        fStatus->setText(reason);
        fVerificationCode->clear();
    });
}

void TPadWindow::showDesktops(const QList<TDiscoveredManager>& desktops, const QList<QUuid>& pinned)
{
    fDesktops->clear();
    for (const TDiscoveredManager& desktop : desktops) {
        const QUuid id = desktop.Manager.ManagerIdentifier;
        const QString where = QStringLiteral("%1:%2")
                                  .arg(desktop.Manager.Address.toString())
                                  .arg(desktop.Manager.Port);
        // Anyone may answer under any name: only a desktop paired before is known to be one.
        const QString known = pinned.contains(id) ? tr("pinned") : tr("new");
        // The address and port go in as the item's data, which connectToChosen parses; the label
        // is for reading only. The identifier needs a role of its own beside it.
        fDesktops->addItem(
            QStringLiteral("%1 \u2014 %2").arg(TDesktopConnection::Label(desktop.Manager), known),
            where);
        fDesktops->setItemData(fDesktops->count() - 1, id, ManagerRole);
    }
    // With a placeholder text the box would show no choice until the user makes one.
    fDesktops->setCurrentIndex(desktops.isEmpty() ? -1 : 0);
    if (fConnected)
        return;
    // When desktops were found, only the search's own text is replaced, so a reason for a
    // disconnection stays readable. The comparison relies on this being the same text that Refresh
    // sets.
    if (desktops.isEmpty())
        fStatus->setText(tr("No desktop found: is Quendel Desktop running on this network?"));
    else if (fStatus->text() == tr("Looking for desktops..."))
        fStatus->setText(tr("Not connected"));
}

void TPadWindow::connectToChosen()
{
    std::optional<TDesktopTarget> target =
        TDesktopTarget::Parse(fDesktops->currentData().toString(), TLinkSettings::DefaultPort);
    // The index is tested as well as the parsed target: with no item chosen the data is an empty
    // text, and the identifier read below would be null.
    if (fDesktops->currentIndex() < 0 || !target) {
        fStatus->setText(tr("Choose a desktop first"));
        return;
    }
    // The answer's certificate must be the one of the manager it named.
    target->Manager = fDesktops->currentData(ManagerRole).toUuid();
    fStatus->setText(tr("Connecting to %1...").arg(fDesktops->currentText()));
    // Target and password are copied into the call, because it runs later on the worker's thread,
    // where the widgets must not be touched and may have changed since.
    QMetaObject::invokeMethod(
        fLink->Worker(), [worker = fLink->Worker(), target = *target,
                          password = fPassword->text()] { worker->ConnectTo(target, password); });
}

void TPadWindow::createToolBar()
{
    QToolBar* tools = addToolBar(tr("Drawing"));
    tools->setObjectName(QStringLiteral("drawingTools"));
    tools->setMovable(false);

    // Choosing a pen colour adds no action: beginStroke stores it if the next stroke needs it. The
    // callback may use fStrokeColorButton because it runs on a click, long after the assignment
    // here.
    fStrokeColorButton = addColorButton(tools, QStringLiteral("strokeColor"), tr("Pen colour"),
                                        fPenColor, [this](TAlphaColor color) {
                                            fPenColor = color;
                                            fStrokeColorButton->setIcon(swatch(color));
                                        });
    fBackColorButton = addColorButton(tools, QStringLiteral("backColor"), tr("Background"),
                                      TScene::DefaultClearColor, [this](TAlphaColor color) {
                                          // Unlike the pen's colour, the background is an action
                                          // at once, so it reaches the desktop without a stroke.
                                          apply(saBackColor, color);
                                          fBackColorButton->setIcon(swatch(color));
                                      });

    tools->addWidget(new QLabel(tr(" Width "), tools));
    fPenWidth = new QSpinBox(tools);
    fPenWidth->setObjectName(QStringLiteral("penWidth"));
    fPenWidth->setRange(1, 64);
    // Set after the range, which would otherwise clamp it, and before the connection, so that
    // filling the box does not write back to fPenWidthChosen.
    fPenWidth->setValue(int(fPenWidthChosen));
    connect(fPenWidth, &QSpinBox::valueChanged, this,
            [this](int width) { fPenWidthChosen = std::uint64_t(width); });
    tools->addWidget(fPenWidth);

    QAction* fixedWidth = tools->addAction(tr("Fixed width"));
    fixedWidth->setObjectName(QStringLiteral("fixedWidth"));
    fixedWidth->setCheckable(true);
    fixedWidth->setToolTip(tr("A stylus draws at the chosen width whatever its pressure"));
    connect(fixedWidth, &QAction::toggled, fDrawingArea, &TDrawingArea::SetFixedWidth);

    tools->addSeparator();
    addToolActions(tools);

    tools->addSeparator();
    // One press may add several undo actions, since a stroke is stored in pieces and may have pen
    // changes before it; fSteps says how many.
    QAction* undo = tools->addAction(tr("Undo"), this,
                                     [this] { takeBack(fSteps.TakeLast(fScene.ActionCount())); });
    undo->setObjectName(QStringLiteral("undo"));
    undo->setShortcut(QKeySequence::Undo);
    QAction* clear = tools->addAction(tr("Clear"), this, [this] { apply(saClear); });
    clear->setObjectName(QStringLiteral("clear"));
}

void TPadWindow::addToolActions(QToolBar* tools)
{
    auto* group = new QActionGroup(tools);
    const struct
    {
        TPadTool tool;
        const char* name;
        QString text;
    } choices[] = {
        {TPadTool::Pen, "pen", tr("Pen")},
        {TPadTool::Eraser, "eraser", tr("Eraser")},
        {TPadTool::Laser, "laser", tr("Laser")},
    };
    for (const auto& choice : choices) {
        QAction* action = tools->addAction(choice.text);
        action->setObjectName(QLatin1String(choice.name));
        action->setCheckable(true);
        // Checking an action in code does not emit triggered, so SetTool is not called here; the
        // pen matches the tool the drawing area starts with. The group is exclusive, which keeps
        // one tool checked at a time.
        action->setChecked(choice.tool == TPadTool::Pen);
        group->addAction(action);
        // The tool is captured by value, as the array of choices is gone by the time an action is
        // triggered.
        connect(action, &QAction::triggered, fDrawingArea,
                [area = fDrawingArea, tool = choice.tool] { area->SetTool(tool); });
    }
}

void TPadWindow::apply(TSceneActionType type, std::uint64_t data)
{
    // The steps count actions in the scene, and those counts no longer hold once it is cleared.
    if (type == saClear)
        fSteps.Reset();
    fScene.AddAction({type, data, {}, 0});
    fDrawingArea->update();
}

void TPadWindow::takeBack(std::uint32_t count)
{
    // Each undo passes through the scene's callback like a drawn action, so the desktop receives
    // as many as the own scene applies. A count of 0 adds nothing.
    for (; count > 0; --count)
        fScene.AddAction({saUndo, 0, {}, 0});
    fDrawingArea->update();
}

void TPadWindow::beginStroke(TSceneActionType type)
{
    // Marked before the pen's actions are added, so that they belong to the stroke's step and are
    // taken back with it. StrokeBegun comes before anything of the stroke is stored, which puts
    // colour and width ahead of its first piece.
    fSteps.Begin(fScene.ActionCount());
    const auto [color, width] = TPadPen::InForce(fScene, fScene.ActionCount());
    // An eraser paints the background: the pen's colour does not matter to it.
    if (type != saEraser && color != fPenColor)
        fScene.AddAction({saStrokeColor, fPenColor, {}, 0});
    // Compared with what the scene has in force, not with the last choice. After a clear that is
    // white and 1: a red pen of width 4 adds two actions, and the next stroke with the same pen
    // adds none. If an eraser changed the width, the next pen stroke sets it back.
    const std::uint64_t wanted = type == saEraser ? EraserWidth(fPenWidthChosen) : fPenWidthChosen;
    if (width != wanted)
        fScene.AddAction({saPenWidth, wanted, {}, 0});
}

QToolButton* TPadWindow::addColorButton(QToolBar* tools, const QString& name, const QString& text,
                                        TAlphaColor initial,
                                        std::function<void(TAlphaColor)> chosen)
{
    auto* button = new QToolButton(tools);
    button->setObjectName(name);
    button->setText(text);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIcon(swatch(initial));
    connect(button, &QToolButton::clicked, this, [this, text, chosen = std::move(chosen)] {
        const QColor color =
            QColorDialog::getColor(Qt::white, this, text, QColorDialog::ShowAlphaChannel);
        // A cancelled dialog returns an invalid colour, and nothing changes. Otherwise the
        // callback gets the colour with its alpha and has to renew the button's icon itself.
        if (color.isValid())
            chosen(color.rgba());
    });
    tools->addWidget(button);
    return button;
}
