// How long a stroke drawn in the browser takes to show on the desktop: from the pointer move in
// Debian's chromium to the action applied and the window repainted, against a WebSocket echo of
// the same bytes between the same two ends. Loopback. The browser and the desktop run on one
// machine, so both stamp with its wall clock: the move's time stamp in the page, the end of the
// repaint here. Also reported: the same move to the acknowledgement's arrival in the page, which
// adds the way back and the page's own turn, and the way from the page's handler, which leaves
// out the browser's own delivery of the input, as the echo does.
#include "desktopapp.h"
#include "desktopsession.h"
#include "formMain.h"
#include "paintsurface.h"
#include "scenereceiver.h"
#include "webpadserver.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

constexpr int Moves = 500;
constexpr double FrameMs = 1000.0 / 60;

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// One JSON line to the driver, its answer back, serving this thread's events meanwhile.
QJsonObject Ask(QProcess& node, const QJsonObject& command)
{
    node.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    QEventLoop loop;
    QObject::connect(&node, &QProcess::readyReadStandardOutput, &loop, [&] {
        if (node.canReadLine())
            loop.quit();
    });
    QObject::connect(&node, &QProcess::finished, &loop, &QEventLoop::quit);
    if (!node.canReadLine())
        loop.exec();
    return QJsonDocument::fromJson(node.readLine()).object();
}

double EpochMs()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<double> Numbers(const QJsonValue& list)
{
    std::vector<double> values;
    for (const QJsonValue& value : list.toArray())
        values.push_back(value.toDouble());
    return values;
}

} // namespace

int main(int argc, char* argv[])
{
    if (!QFile::exists(QStringLiteral("/usr/bin/chromium")) ||
        !QFile::exists(QStringLiteral(QUENDEL_WEBPAD_TESTS "/node_modules/puppeteer-core"))) {
        std::printf(
            "webpad_latency: skipped: needs Debian's chromium and npm ci in tests/webpad\n");
        return 0;
    }
    QApplication app(argc, argv);
    TLinkSettings link;
    link.BroadcastAddresses = {QHostAddress(QStringLiteral("127.255.255.255"))};
    TDesktopApp desktop(link);
    TfrmMain& window = desktop.Window();
    window.show();
    // Repainted before the acknowledgement leaves: Apply emits this, then the reply is sent.
    // One stamp per action applied, in the order the page sent them.
    std::vector<double> repaintedEpoch;
    QObject::connect(desktop.Session().Receiver(), &TSceneReceiver::ActionApplied, window.viewport,
                     [&window, &repaintedEpoch] {
                         window.viewport->repaint();
                         repaintedEpoch.push_back(EpochMs());
                     });

    TWebPadSettings settings;
    settings.Port = 0;
    settings.Token = QStringLiteral("bench");
    settings.CanvasSize = window.size();
    TWebPadServer server(std::move(settings), desktop.Session().Drawing());
    QString error;
    QWebSocketServer echo(QStringLiteral("echo"), QWebSocketServer::NonSecureMode);
    if (!server.Start(error) || !echo.listen(QHostAddress::LocalHost)) {
        std::fprintf(stderr, "webpad_latency: %s\n", qPrintable(error));
        return 1;
    }
    QObject::connect(&echo, &QWebSocketServer::newConnection, &echo, [&echo] {
        QWebSocket* socket = echo.nextPendingConnection();
        QObject::connect(
            socket, &QWebSocket::binaryMessageReceived, socket,
            [socket](const QByteArray& message) { socket->sendBinaryMessage(message); });
    });

    QProcess node;
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node.start(QStringLiteral("node"), {QStringLiteral(QUENDEL_WEBPAD_TESTS "/padbrowser.mjs")});
    const QString pad = QStringLiteral("http://127.0.0.1:%1/#bench").arg(server.Port());
    Ask(node, {{"cmd", "open"}, {"url", pad}, {"measureAcks", true}});
    Ask(node, {{"cmd", "wait"}, {"state", "connected"}});
    const QJsonObject result =
        Ask(node, {{"cmd", "bench"},
                   {"moves", Moves},
                   {"echoUrl", QStringLiteral("ws://127.0.0.1:%1/").arg(echo.serverPort())}});
    Ask(node, {{"cmd", "quit"}});
    node.waitForFinished();
    const std::vector<double> applied = Numbers(result.value("applied"));
    const std::vector<double> echoed = Numbers(result.value("echo"));
    const std::vector<double> fromSend = Numbers(result.value("fromSend"));
    if (applied.size() != std::size_t(Moves) || echoed.size() != std::size_t(Moves)) {
        std::fprintf(stderr, "webpad_latency: the browser answered %s\n",
                     QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
        return 1;
    }
    const QJsonArray movedEpoch = result.value("movedEpoch").toArray();
    if (qsizetype(repaintedEpoch.size()) != movedEpoch.size()) {
        std::fprintf(stderr, "webpad_latency: %zu actions applied for %lld sent\n",
                     repaintedEpoch.size(), static_cast<long long>(movedEpoch.size()));
        return 1;
    }
    const QJsonArray handledEpoch = result.value("handledEpoch").toArray();
    std::vector<double> oneWay, fromHandler;
    for (qsizetype i = 0; i < movedEpoch.size(); ++i) {
        if (movedEpoch[i].isNull())
            continue;
        oneWay.push_back(repaintedEpoch[std::size_t(i)] - movedEpoch[i].toDouble());
        fromHandler.push_back(repaintedEpoch[std::size_t(i)] - handledEpoch[i].toDouble());
    }
    const double p50 = Percentile(oneWay, 0.5), p99 = Percentile(oneWay, 0.99);
    const double e50 = Percentile(echoed, 0.5), e99 = Percentile(echoed, 0.99);
    std::printf("pointer move -> applied and repainted: p50 %.2f ms, p99 %.2f ms (%zu moves)\n",
                p50, p99, oneWay.size());
    std::printf("pointer move -> acknowledged in the page: p50 %.2f ms, p99 %.2f ms\n",
                Percentile(applied, 0.5), Percentile(applied, 0.99));
    const std::vector<double> dispatch = Numbers(result.value("dispatch"));
    std::printf("  of which input -> the page's handler: p50 %.2f ms, p99 %.2f ms\n",
                Percentile(dispatch, 0.5), Percentile(dispatch, 0.99));
    std::printf("  of which frame sent -> acknowledged: p50 %.2f ms, p99 %.2f ms\n",
                Percentile(fromSend, 0.5), Percentile(fromSend, 0.99));
    // The browser's own delivery of the input left out: from where the page, and the echo's
    // round trip, start.
    const double h99 = Percentile(fromHandler, 0.99);
    std::printf("the page's handler -> applied and repainted: p50 %.2f ms, p99 %.2f ms (%.2fx "
                "the echo's p99)\n",
                Percentile(fromHandler, 0.5), h99, h99 / e99);
    std::printf("WebSocket echo of the same bytes:     p50 %.2f ms, p99 %.2f ms\n", e50, e99);
    std::printf("p99 %.2f of a frame (target <= 1), %.2fx the echo's p99 (target <= 2)\n",
                p99 / FrameMs, p99 / e99);
    return 0;
}
