#include "singleinstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QStandardPaths>

#include <unistd.h>

namespace {

constexpr int kAnswerMs = 2000;

} // namespace

TSingleInstance::TSingleInstance(const QString& instance, QObject* parent) : QObject(parent)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    const QString name = instance.isEmpty() ? QStringLiteral("quendel-desktop")
                                            : QStringLiteral("quendel-desktop-%1").arg(instance);
    // The uid keeps users apart where the folder is shared (no runtime folder).
    fSocketPath = QDir(folder).filePath(QStringLiteral("%1-%2.socket").arg(name).arg(::getuid()));
}

bool TSingleInstance::AskRunningToShow()
{
    QLocalSocket socket;
    socket.connectToServer(fSocketPath);
    if (!socket.waitForConnected(kAnswerMs))
        return false;
    socket.write("show\n");
    // The running desktop answers once it has handled the request.
    return socket.waitForBytesWritten(kAnswerMs) && socket.waitForReadyRead(kAnswerMs);
}

bool TSingleInstance::Listen(QString& error)
{
    fServer = new QLocalServer(this);
    fServer->setSocketOptions(QLocalServer::UserAccessOption);
    // Nobody answered on it: a desktop that ended without removing its socket left it.
    QLocalServer::removeServer(fSocketPath);
    if (!fServer->listen(fSocketPath)) {
        error = QStringLiteral("cannot listen on %1: %2").arg(fSocketPath, fServer->errorString());
        return false;
    }
    connect(fServer, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = fServer->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                // One short line asks; anything else is not from a desktop.
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > 16)
                        socket->abort();
                    return;
                }
                if (socket->readLine() == "show\n") {
                    Q_EMIT ShowRequested();
                    socket->write("shown\n");
                }
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

bool TSingleInstance::IsValidName(const QString& instance)
{
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));
    return valid.match(instance).hasMatch();
}
