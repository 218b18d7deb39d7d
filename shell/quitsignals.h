#pragma once

#include <QObject>

#include <initializer_list>

class QSocketNotifier;

// Turns the signals that ask a program to end (SIGTERM, SIGINT, SIGHUP) into a Qt signal on the
// thread that made this object, so that the program ends the way its window's close ends it:
// peers told, recordings flushed. A signal handler may do almost nothing, so it only writes the
// signal's number to a socket pair that the event loop watches. One instance at a time.
class TQuitSignals : public QObject
{
    Q_OBJECT

public:
    explicit TQuitSignals(std::initializer_list<int> signals, QObject* parent = nullptr);
    // Gives the signals back their default handling.
    ~TQuitSignals() override;

Q_SIGNALS:
    void Received(int signal);

private:
    void ReadSignals();

    int fSockets[2] = {-1, -1};
    QList<int> fSignals;
    QSocketNotifier* fNotifier = nullptr;
};
