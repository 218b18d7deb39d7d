#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpServer;

// Keeps a listener accepting through file-descriptor exhaustion. When accept() fails for want of
// descriptors (EMFILE, ENFILE), the connection stays in the kernel's backlog and the listener
// would be woken for it again and again, or Qt stops it for good: instead, accepting pauses with
// one log line, and is tried again every LinkLimits::AcceptRetry until a connection is accepted.
class TAcceptPause final : public QObject
{
public:
    // `name` says in the log whose listener it is.
    TAcceptPause(QTcpServer& server, QString name);

    // A connection was accepted: a pause, if there was one, is over.
    void Accepted();
    bool Paused() const { return fPaused; }

private:
    void OnAcceptError(QAbstractSocket::SocketError error);

    QTcpServer& fServer;
    const QString fName;
    QTimer fRetry;
    bool fPaused = false;
};
