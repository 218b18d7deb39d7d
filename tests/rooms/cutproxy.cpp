/*
 * Pairs each accepted client with a socket to the target port and copies bytes both ways from Qt
 * signals, so it needs a running event loop. When one side ends, the other is aborted. The client
 * owns its target socket and deletes itself once disconnected, which is why the list holds
 * QPointers that turn null.
 */
#include "cutproxy.h"

TCutProxy::TCutProxy(quint16 targetPort) : fTargetPort(targetPort)
{
    QObject::connect(&fServer, &QTcpServer::newConnection, [this] { Relay(); });
    // The port is remembered because Open must listen on the same one after a cut.
    if (fServer.listen(QHostAddress::LocalHost))
        fPort = fServer.serverPort();
}

TCutProxy::~TCutProxy()
{
    Cut();
}

void TCutProxy::Relay()
{
    while (QTcpSocket* client = fServer.nextPendingConnection()) {
        auto* target = new QTcpSocket(client);
        const auto pipe = [](QTcpSocket* from, QTcpSocket* to) {
            // Bytes that arrive before the other side is connected stay in the socket's buffer for
            // the connected handler below.
            QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] {
                if (to->state() == QAbstractSocket::ConnectedState)
                    to->write(from->readAll());
            });
            QObject::connect(from, &QTcpSocket::disconnected, to, [to] { to->abort(); });
        };
        pipe(client, target);
        pipe(target, client);
        // What the client sent before the target answered goes once it does.
        QObject::connect(target, &QTcpSocket::connected, client,
                         [client, target] { target->write(client->readAll()); });
        QObject::connect(target, &QTcpSocket::errorOccurred, client, [client] { client->abort(); });
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        fSockets.append(client);
        fSockets.append(target);
        target->connectToHost(QHostAddress::LocalHost, fTargetPort);
    }
}

void TCutProxy::Cut()
{
    fServer.close();
    for (const QPointer<QTcpSocket>& socket : std::as_const(fSockets))
        if (socket)
            socket->abort();
    fSockets.clear();
}

bool TCutProxy::Open()
{
    // Already listening counts as success.
    return fServer.isListening() || fServer.listen(QHostAddress::LocalHost, fPort);
}
