#pragma once

#include <QList>
#include <QObject>

class QSocketNotifier;

// Turns Unix signals into a Qt signal on the thread that made this object, so that what they ask
// for is done as the window's own commands do it: a program asked to end (SIGTERM, SIGINT,
// SIGHUP) ends the way its window's close ends it, peers told, recordings flushed. A signal
// handler may do almost nothing, so it only writes the signal's number to a socket pair that the
// event loop watches. Signals that come before the event loop runs wait for it. One instance at a
// time.
class TUnixSignals : public QObject
{
    Q_OBJECT

public:
    explicit TUnixSignals(const QList<int>& signals, QObject* parent = nullptr);
    // Gives the signals back their default handling.
    ~TUnixSignals() override;

Q_SIGNALS:
    void Received(int signal);

private:
    void ReadSignals();

    int fSockets[2] = {-1, -1};
    QList<int> fSignals;
    QSocketNotifier* fNotifier = nullptr;
};
