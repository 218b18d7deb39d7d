/*
 * Answers the server's accept errors by pausing it and starting a one-shot timer that resumes it.
 * A retry that fails comes back through the same error and pauses again; the pause counts as over
 * only once Accepted() is called.
 */
#include "acceptpause.h"

#include "linklimits.h"
#include "linklog.h"

#include <QTcpServer>

TAcceptPause::TAcceptPause(QTcpServer& server, QString name)
    : QObject(&server), fServer(server), fName(std::move(name))
{
    fRetry.setSingleShot(true);
    fRetry.setInterval(LinkLimits::AcceptRetry);
    connect(&fRetry, &QTimer::timeout, this, [this] { fServer.resumeAccepting(); });
    connect(&fServer, &QTcpServer::acceptError, this, &TAcceptPause::OnAcceptError);
}

void TAcceptPause::Accepted()
{
    if (!fPaused)
        return;
    fPaused = false;
    qCInfo(lcLink).noquote() << fName << "accepts connections again";
}

void TAcceptPause::OnAcceptError(QAbstractSocket::SocketError error)
{
    if (error != QAbstractSocket::SocketResourceError)
        return;
    // The descriptors come back when connections close: nothing says when, so try again soon.
    fServer.pauseAccepting();
    fRetry.start();
    // fPaused stays set across retries, so a long shortage logs one warning, not one per attempt.
    if (fPaused)
        return;
    fPaused = true;
    qCWarning(lcLink).noquote() << fName << "paused accepting:" << fServer.errorString()
                                << "(no file descriptors left); retrying until one is free";
}
