#include "roompanel.h"

#include "mqtturl.h"
#include "webpadpanel.h"

#include <QAction>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int ModulePixels = 4;

QString StateText(TRoom::EState state)
{
    switch (state) {
    case TRoom::EState::Idle:
        return QObject::tr("left");
    case TRoom::EState::Joining:
        return QObject::tr("joining");
    case TRoom::EState::Live:
        return QObject::tr("live");
    case TRoom::EState::CatchingUp:
        return QObject::tr("catching up");
    }
    return {};
}

} // namespace

TRoomDialog::TRoomDialog(QWidget* parent)
    : QDialog(parent), RoomEdit(new QLineEdit(this)), BrokerEdit(new QLineEdit(this)),
      SecretEdit(new QLineEdit(this)), fProblem(new QLabel(this))
{
    setObjectName(QStringLiteral("roomDialog"));
    setWindowTitle(tr("Join a room"));
    RoomEdit->setObjectName(QStringLiteral("roomName"));
    BrokerEdit->setObjectName(QStringLiteral("roomBroker"));
    BrokerEdit->setPlaceholderText(QStringLiteral("mqtts://user:password@host:8883"));
    BrokerEdit->setEchoMode(QLineEdit::PasswordEchoOnEdit); // it may hold a password
    SecretEdit->setObjectName(QStringLiteral("roomSecret"));
    SecretEdit->setPlaceholderText(tr("empty: a new room, with a new secret"));
    SecretEdit->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    fProblem->setObjectName(QStringLiteral("roomProblem"));
    fProblem->hide();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(tr("Join"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* form = new QFormLayout(this);
    form->addRow(tr("Room"), RoomEdit);
    form->addRow(tr("Broker"), BrokerEdit);
    form->addRow(tr("Secret"), SecretEdit);
    form->addRow(fProblem);
    form->addRow(buttons);
}

void TRoomDialog::accept()
{
    QString problem;
    if (RoomEdit->text().isEmpty())
        problem = tr("The room needs a name.");
    else if (!TMqttUrl::Parse(BrokerEdit->text()))
        problem = tr("The broker is mqtt:// or mqtts://[user[:password]@]host[:port].");
    if (problem.isEmpty())
        return QDialog::accept();
    fProblem->setText(problem);
    fProblem->show();
}

TRoomSettings TRoomDialog::Settings() const
{
    TRoomSettings room;
    room.Name = RoomEdit->text();
    room.Broker = *TMqttUrl::Parse(BrokerEdit->text()); // accept() let only a URL through
    room.Secret = SecretEdit->text().toUtf8();
    // A new room's secret is shown in the room's panel, never in a log.
    if (room.Secret.isEmpty())
        room.Secret = TRoomSettings::NewSecret();
    return room;
}

TRoomPanel::TRoomPanel(const QString& joinLine, QWidget* parent)
    : QWidget(parent, Qt::Popup), fState(new QLabel(this))
{
    setObjectName(QStringLiteral("roomPanel"));
    auto* code = new QLabel(this);
    code->setObjectName(QStringLiteral("roomCode"));
    code->setAlignment(Qt::AlignCenter);
    code->setPixmap(QPixmap::fromImage(QrCodeImage(joinLine, ModulePixels)));
    auto* line = new QLabel(joinLine, this);
    line->setObjectName(QStringLiteral("roomJoinLine"));
    line->setTextFormat(Qt::PlainText);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->setWordWrap(true);
    line->setMaximumWidth(code->pixmap().width() * 2);
    fState->setObjectName(QStringLiteral("roomState"));
    auto* copy = new QPushButton(tr("Copy"), this);
    copy->setObjectName(QStringLiteral("roomCopy"));
    connect(copy, &QPushButton::clicked, this,
            [joinLine] { QGuiApplication::clipboard()->setText(joinLine); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Scan on another desktop to join this room:"), this));
    layout->addWidget(code);
    layout->addWidget(line);
    layout->addWidget(copy, 0, Qt::AlignRight);
    layout->addWidget(fState);
}

void TRoomPanel::ShowState(const QString& state)
{
    fState->setText(state);
}

TRoomButton::TRoomButton(QWidget* parent) : QToolButton(parent)
{
    setObjectName(QStringLiteral("btnRoom"));
    connect(this, &QToolButton::clicked, this, &TRoomButton::ShowPanel);
    ShowRoom(std::nullopt);
}

void TRoomButton::ShowRoom(const std::optional<TRoomStatus>& room)
{
    // Another room, or none: the panel shows a join line that no longer holds.
    if (!room || !fRoom || room->JoinLine != fRoom->JoinLine)
        delete fPanel;
    fRoom = room;
    setVisible(room.has_value());
    if (!room)
        return;
    const QString state = tr("Room “%1”: %2").arg(room->Name, StateText(room->State));
    setText(state);
    if (fPanel)
        fPanel->ShowState(state);
}

void TRoomButton::ShowPanel()
{
    if (!fRoom)
        return;
    if (!fPanel) {
        fPanel = new TRoomPanel(fRoom->JoinLine, this);
        fPanel->ShowState(text());
    }
    const QPoint below = mapToGlobal(QPoint(width(), height()));
    fPanel->adjustSize();
    fPanel->move(below.x() - fPanel->width(), below.y());
    fPanel->show();
}

TRoomControls::TRoomControls(QWidget* window)
    : QObject(window), fWindow(window), fJoin(new QAction(tr("Join a room..."), this)),
      fLeave(new QAction(tr("Leave the room"), this)), fButton(new TRoomButton(window))
{
    connect(fJoin, &QAction::triggered, this, &TRoomControls::AskForRoom);
    connect(fLeave, &QAction::triggered, this, &TRoomControls::LeaveAsked);
    ShowRoom(std::nullopt);
}

void TRoomControls::ShowRoom(const std::optional<TRoomStatus>& room)
{
    fJoin->setVisible(!room);
    fLeave->setVisible(room.has_value());
    fButton->ShowRoom(room);
}

void TRoomControls::AskForRoom()
{
    TRoomDialog dialog(fWindow);
    if (dialog.exec() == QDialog::Accepted)
        Q_EMIT JoinAsked(dialog.Settings());
}
