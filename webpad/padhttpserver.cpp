#include "padhttpserver.h"

#include "linklimits.h"
#include "linklog.h"
#include "socketlistener.h"
#include "tetheringtypes.h"
#include "webpadlimits.h"

#include <QFile>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {

// The pad's files: what is served, from where, as what. Nothing else is.
struct TPadFile
{
    const char* Path;
    const char* Resource;
    const char* MimeType;
};
constexpr TPadFile PadFiles[] = {
    {"/", ":/webpad/index.html", "text/html; charset=utf-8"},
    {"/pad.js", ":/webpad/pad.js", "text/javascript; charset=utf-8"},
    {"/pad.css", ":/webpad/pad.css", "text/css; charset=utf-8"},
    {"/seal.js", ":/webpad/seal.js", "text/javascript; charset=utf-8"},
    {"/noble.js", ":/webpad/noble.js", "text/javascript; charset=utf-8"},
    {"/wire.js", ":/webpad/wire.js", "text/javascript; charset=utf-8"},
    {"/scene.js", ":/webpad/scene.js", "text/javascript; charset=utf-8"},
    {"/senderlog.js", ":/webpad/senderlog.js", "text/javascript; charset=utf-8"},
    {"/sender.js", ":/webpad/sender.js", "text/javascript; charset=utf-8"},
};

QByteArray ReasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Internal Server Error";
    }
}

} // namespace

TPadHttpServer::TPadHttpServer(TOnWebSocket onWebSocket, QObject* parent)
    : QObject(parent), fOnWebSocket(std::move(onWebSocket)),
      fListener(new TSocketListener(
          QStringLiteral("the web pad"), lcLink(),
          [this](qintptr descriptor) { Accept(descriptor); }, this)),
      fWebSockets(new QWebSocketServer(QStringLiteral("Quendel Desktop"),
                                       QWebSocketServer::NonSecureMode, this))
{
    connect(fWebSockets, &QWebSocketServer::newConnection, this, [this] {
        while (fWebSockets->hasPendingConnections())
            if (QWebSocket* socket = fWebSockets->nextPendingConnection())
                fOnWebSocket(std::unique_ptr<QWebSocket>(socket), Upgraded(*socket));
    });
}

TPadHttpServer::~TPadHttpServer()
{
    // The sockets are the server's children and go with it; nothing is to be counted any more.
    for (auto& [socket, request] : fRequests)
        socket->disconnect(this);
}

bool TPadHttpServer::Listen(quint16 first, quint16 last, QString& error)
{
    return fListener->Listen(QHostAddress::AnyIPv4, first, last, LinkLimits::ListenBacklog, error);
}

quint16 TPadHttpServer::Port() const
{
    return fListener->Port();
}

void TPadHttpServer::Accept(qintptr descriptor)
{
    using namespace WebPadLimits;
    QSslSocket* tls = fTls ? new QSslSocket(this) : nullptr;
    if (tls)
        tls->setSslConfiguration(*fTls);
    QTcpSocket* socket = tls ? tls : new QTcpSocket(this);
    // A connection reset before it was accepted has no peer left: nothing to serve.
    if (!socket->setSocketDescriptor(descriptor) || socket->peerAddress().isNull()) {
        delete socket;
        return;
    }
    const QHostAddress from = Ipv4Form(socket->peerAddress());
    const int fromThere = fRequestsFrom.value(from);
    if (int(fRequests.size()) >= MaxRequests || fromThere >= MaxRequestsPerAddress) {
        // Closed at once: its descriptor is free again before the next accept.
        LinkLog::Info(QStringLiteral("web-busy"),
                      QStringLiteral("web pad: connection from %1 closed: %2 requests under "
                                     "way, %3 of them from there")
                          .arg(from.toString())
                          .arg(fRequests.size())
                          .arg(fromThere));
        socket->abort();
        delete socket;
        return;
    }
    // The socket buffers no more than a head may hold.
    socket->setReadBufferSize(MaxHeadBytes + 1);
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, socket, from] {
        LinkLog::Info(QStringLiteral("web-deadline"),
                      QStringLiteral("web pad: request from %1 closed: not done within %2 ms")
                          .arg(from.toString())
                          .arg(RequestDeadline.count()));
        socket->abort();
    });
    deadline->start(RequestDeadline);
    fRequests.emplace(socket, TRequest{from, {}, deadline});
    ++fRequestsFrom[from];
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        if (Forget(socket))
            socket->deleteLater();
    });
    // Over TLS the request is read once the handshake is done, within the same deadline.
    if (tls)
        tls->startServerEncryption();
    else
        Read(socket);
}

void TPadHttpServer::SetTls(const QSslConfiguration& configuration)
{
    fTls = configuration;
}

void TPadHttpServer::Read(QTcpSocket* socket)
{
    TRequest& request = fRequests.at(socket);
    switch (request.Head.Read(socket->peek(WebPadLimits::MaxHeadBytes + 1))) {
    case THttpRequestHead::TState::Incomplete:
        return;
    case THttpRequestHead::TState::Refused:
        LinkLog::Info(QStringLiteral("web-refused"),
                      QStringLiteral("web pad: request from %1 refused: %2")
                          .arg(request.From.toString(), request.Head.Why()));
        Answer(socket, request.Head.Status(),
               request.Head.Status() == 405 ? QByteArray("Allow: GET\r\n") : QByteArray());
        return;
    case THttpRequestHead::TState::Complete:
        break;
    }
    if (request.Head.Header("upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
        Upgrade(socket);
    else
        Serve(socket, request.Head.Target());
}

void TPadHttpServer::Serve(QTcpSocket* socket, const QByteArray& target)
{
    const QByteArray path =
        target.first(target.contains('?') ? target.indexOf('?') : target.size());
    for (const TPadFile& file : PadFiles) {
        if (path != file.Path)
            continue;
        QFile resource(QString::fromLatin1(file.Resource));
        if (!resource.open(QIODevice::ReadOnly))
            break;
        Answer(socket, 200,
               QByteArray("Content-Type: ") + file.MimeType +
                   "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-cache\r\n",
               resource.readAll());
        return;
    }
    Answer(socket, 404);
}

void TPadHttpServer::Answer(QTcpSocket* socket, int status, const QByteArray& headers,
                            const QByteArray& body)
{
    // Nothing more is read; the deadline still bounds how long the answer may take to go.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + ReasonPhrase(status) +
                  "\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\nConnection: close\r\n" + headers + "\r\n" + body);
    socket->disconnectFromHost();
}

void TPadHttpServer::Upgrade(QTcpSocket* socket)
{
    // From here on, the connection counts as a pad's, under Qt's own handshake time-out.
    const TRequest request = fRequests.at(socket);
    Forget(socket);
    delete request.Deadline;
    socket->disconnect(this);
    // A pad's small frames and acknowledgements go out at once, not held back by Nagle.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A WebSocket's frame is read whole, beyond what a head may hold: the pad's limits bound it.
    socket->setReadBufferSize(0);
    // The request is still in the socket, unread: the WebSocket server reads it from there.
    fUpgrading.removeAll(nullptr);
    fUpgrading.append(socket);
    fWebSockets->handleConnection(socket);
}

QTcpSocket* TPadHttpServer::Upgraded(const QWebSocket& socket)
{
    for (qsizetype i = 0; i < fUpgrading.size(); ++i) {
        QTcpSocket* const connection = fUpgrading[i];
        if (connection && connection->peerPort() == socket.peerPort() &&
            connection->peerAddress() == socket.peerAddress()) {
            fUpgrading.removeAt(i);
            return connection;
        }
    }
    return nullptr;
}

bool TPadHttpServer::Forget(QTcpSocket* socket)
{
    const auto request = fRequests.find(socket);
    if (request == fRequests.end())
        return false;
    const QHostAddress from = request->second.From;
    fRequests.erase(request);
    if (--fRequestsFrom[from] <= 0)
        fRequestsFrom.remove(from);
    return true;
}
