#pragma once

#include "acceptpause.h"
#include "httprequesthead.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <functional>
#include <memory>
#include <unordered_map>

class QTcpServer;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

// The pad's HTTP side of one port, on the thread it lives on. It takes connections within
// WebPadLimits, reads each request's head itself, bounded and within a deadline, answers a GET of
// the pad's files, and hands a WebSocket upgrade to Qt's WebSocket server, then the WebSocket to
// its owner. A connection carries one request: it is answered and closed.
class TPadHttpServer final : public QObject
{
public:
    using TOnWebSocket = std::function<void(std::unique_ptr<QWebSocket> socket)>;

    TPadHttpServer(TOnWebSocket onWebSocket, QObject* parent);
    ~TPadHttpServer() override;

    bool Listen(quint16 port);
    quint16 Port() const;
    QString ErrorString() const;

private:
    struct TRequest
    {
        QHostAddress From;
        THttpRequestHead Head;
        QTimer* Deadline;
    };

    void Accept();
    void Read(QTcpSocket* socket);
    void Serve(QTcpSocket* socket, const QByteArray& target);
    void Answer(QTcpSocket* socket, int status, const QByteArray& headers = {},
                const QByteArray& body = {});
    void Upgrade(QTcpSocket* socket);
    // The request no longer counts against the limits; true when it still did.
    bool Forget(QTcpSocket* socket);

    const TOnWebSocket fOnWebSocket;
    QTcpServer* const fTcp;
    TAcceptPause fPause;
    QWebSocketServer* const fWebSockets;
    std::unordered_map<QTcpSocket*, TRequest> fRequests;
    QHash<QHostAddress, int> fRequestsFrom;
};
