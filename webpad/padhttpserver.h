#pragma once

#include "httprequesthead.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;
class TSocketListener;

// The pad's HTTP side of one port, on the thread it lives on. It takes connections within
// WebPadLimits, reads each request's head itself, bounded and within a deadline, answers a GET of
// the pad's files, and hands a WebSocket upgrade to Qt's WebSocket server, then the WebSocket to
// its owner. A connection carries one request: it is answered and closed.
class TPadHttpServer final : public QObject
{
public:
    // `socket` is the WebSocket, `connection` the TCP socket under it, which buffers the frame
    // on its way in.
    using TOnWebSocket =
        std::function<void(std::unique_ptr<QWebSocket> socket, QTcpSocket* connection)>;

    TPadHttpServer(TOnWebSocket onWebSocket, QObject* parent);
    ~TPadHttpServer() override;

    // Every connection over TLS with this configuration (the desktop's certificate), from now on.
    void SetTls(const QSslConfiguration& configuration);
    // Listens on the first free port of [first, last]; false and why otherwise.
    bool Listen(quint16 first, quint16 last, QString& error);
    quint16 Port() const;

private:
    struct TRequest
    {
        QHostAddress From;
        THttpRequestHead Head;
        QTimer* Deadline;
    };

    void Accept(qintptr descriptor);
    void Read(QTcpSocket* socket);
    void Serve(QTcpSocket* socket, const QByteArray& target);
    void Answer(QTcpSocket* socket, int status, const QByteArray& headers = {},
                const QByteArray& body = {});
    void Upgrade(QTcpSocket* socket);
    // The TCP socket under `socket`, which this server upgraded.
    QTcpSocket* Upgraded(const QWebSocket& socket);
    // The request no longer counts against the limits; true when it still did.
    bool Forget(QTcpSocket* socket);

    const TOnWebSocket fOnWebSocket;
    std::optional<QSslConfiguration> fTls;
    TSocketListener* const fListener;
    QWebSocketServer* const fWebSockets;
    std::unordered_map<QTcpSocket*, TRequest> fRequests;
    QHash<QHostAddress, int> fRequestsFrom;
    // Handed to the WebSocket server, until it hands them back upgraded.
    QList<QPointer<QTcpSocket>> fUpgrading;
};
