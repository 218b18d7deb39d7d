#pragma once

#include <QDialog>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

class QLabel;
class QLineEdit;
class TDesktopSession;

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
    explicit TRoomButton(TDesktopSession* session, QWidget* parent = nullptr);

    // The panel, made on the first click after joining.
    TRoomPanel* Panel() const { return fPanel; }

private:
    void RoomChanged();
    void ShowState();
    void ShowPanel();

    TDesktopSession* fSession;
    QPointer<TRoomPanel> fPanel;
};
