#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One desktop per user and instance name: a second start finds the first through a local socket
// in the user's runtime folder (only they can reach it), asks it to show its window and ends.
class TSingleInstance : public QObject
{
    Q_OBJECT

public:
    // instance: empty for the ordinary desktop, else the name given with --instance.
    explicit TSingleInstance(const QString& instance, QObject* parent = nullptr);

    // True when a desktop of this name already runs; it has then been asked to show itself.
    bool AskRunningToShow();
    // Answers later starts from now on; false and why when the socket cannot be made.
    bool Listen(QString& error);

    // Letters, digits, '-' and '_', 1 to 32 of them: the name goes into paths.
    static bool IsValidName(const QString& instance);

Q_SIGNALS:
    // Another start of the same desktop asked for its window.
    void ShowRequested();

private:
    QString fSocketPath;
    QLocalServer* fServer = nullptr;
};
