#pragma once

#include "room.h"

#include <QDialog>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <optional>

class QAction;
class QLabel;
class QLineEdit;

// What the window shows of the room the desktop is in.
struct TRoomStatus
{
    QString Name;
    TRoom::EState State = TRoom::EState::Idle;
    // What another desktop needs to join: shown to people, never logged.
    QString JoinLine;
};

// "Join a room...": the room's name, its broker and its secret (empty: a new one is made).
class TRoomDialog : public QDialog
{
    Q_OBJECT

public:
    explicit TRoomDialog(QWidget* parent);

    QLineEdit* RoomEdit;
    QLineEdit* BrokerEdit;
    QLineEdit* SecretEdit;

    void accept() override;
    // The room asked for; a new secret when none was given.
    TRoomSettings Settings() const;

private:
    QLabel* fProblem;
};

// A popup with the room's join line (broker, room, secret) as a QR code and as text that can be
// selected and copied, for another desktop to join with, and how the room is doing.
class TRoomPanel : public QWidget
{
    Q_OBJECT

public:
    TRoomPanel(const QString& joinLine, QWidget* parent);

    void ShowState(const QString& state);

private:
    QLabel* fState;
};

// The strip's control for the room the desktop is in: its name and state; a click opens the
// panel below it. Hidden while the desktop is in no room.
class TRoomButton : public QToolButton
{
    Q_OBJECT

public:
    explicit TRoomButton(QWidget* parent = nullptr);

    // The room the desktop is in now, or none.
    void ShowRoom(const std::optional<TRoomStatus>& room);
    // The panel, made on the first click after joining.
    TRoomPanel* Panel() const { return fPanel; }

private:
    void ShowPanel();

    std::optional<TRoomStatus> fRoom;
    QPointer<TRoomPanel> fPanel;
};

// The drawing's way into a room and out of it: "Join a room..." and "Leave the room" for the
// drawing's menu, one of them shown at a time, and the strip's room button. It shows the room it
// is told of and asks for a change; the desktop makes it.
class TRoomControls : public QObject
{
    Q_OBJECT

public:
    // window: the parent of the dialog that asks for a room.
    explicit TRoomControls(QWidget* window);

    QAction* JoinAction() const { return fJoin; }
    QAction* LeaveAction() const { return fLeave; }
    // A child of the window until it is put on its strip.
    TRoomButton* Button() const { return fButton; }

    // The room the desktop is in now, or none.
    void ShowRoom(const std::optional<TRoomStatus>& room);

Q_SIGNALS:
    void JoinAsked(const TRoomSettings& room);
    void LeaveAsked();

private:
    void AskForRoom();

    QWidget* fWindow;
    QAction* fJoin;
    QAction* fLeave;
    TRoomButton* fButton;
};
