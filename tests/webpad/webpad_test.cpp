// The web pad end to end: a real desktop window (offscreen) serving the pad on loopback, and
// Debian's chromium drawing on it with pen, mouse and touch input of the DevTools protocol.
#include "desktopapp.h"
#include "desktopsession.h"
#include "drawingsession.h"
#include "formMain.h"
#include "linkcertificate.h"
#include "linktestsupport.h"
#include "linkwebsocket.h"
#include "padbrowser.h"
#include "paintsurface.h"
#include "sceneactions.h"
#include "scenepicture.h"
#include "scenepixels.h"
#include "scenereceiver.h"
#include "sealvector.h"
#include "sessionmessages.h"
#include "webpadjoin.h"
#include "webpadpanel.h"
#include "webpadseal.h"
#include "webpadserver.h"
#include "webpadtoken.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <sys/stat.h>

namespace {

const QString Token = QStringLiteral("test-token-0123456789abcdef");
constexpr QRgb Red = 0xffe53935;
constexpr QRgb Blue = 0xff1e88e5;

QJsonObject PenStep(const char* type, double x, double y)
{
    return {{"pointer", "pen"}, {"type", type}, {"at", Point(x, y)}};
}

// The touches down after this step, one point each.
QJsonObject TouchStep(const char* type, std::initializer_list<std::pair<double, double>> touches)
{
    QJsonArray points;
    for (const auto& [x, y] : touches)
        points.append(Point(x, y));
    return {{"pointer", "touch"}, {"type", type}, {"points", points}};
}

// Collects the web pad's log lines, from whatever thread, while it lives.
class TWebPadLog
{
public:
    TWebPadLog()
    {
        sLines = &fLines;
        fPrevious = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
                if (QLatin1String(context.category) == QLatin1String("quendel.webpad")) {
                    const std::lock_guard lock(sMutex);
                    sLines->append(text);
                }
                if (sPrevious)
                    sPrevious(type, context, text);
            });
        sPrevious = fPrevious;
    }
    ~TWebPadLog() { qInstallMessageHandler(fPrevious); }
    QStringList Lines() const
    {
        const std::lock_guard lock(sMutex);
        return fLines;
    }

private:
    static inline std::mutex sMutex;
    static inline QStringList* sLines = nullptr;
    static inline QtMessageHandler sPrevious = nullptr;
    QStringList fLines;
    QtMessageHandler fPrevious;
};

// A TCP proxy on loopback that keeps every byte each way of every connection through it, as
// someone on the same network would capture them.
class TRecordingProxy
{
public:
    struct TRecord
    {
        QByteArray FromClient;
        QByteArray FromServer;
    };

    bool Listen(quint16 target)
    {
        QObject::connect(&fServer, &QTcpServer::newConnection, [this, target] {
            while (QTcpSocket* client = fServer.nextPendingConnection()) {
                auto* server = new QTcpSocket(client);
                const auto record = std::make_shared<TRecord>();
                fRecords.push_back(record);
                Forward(client, server, record->FromClient);
                Forward(server, client, record->FromServer);
                server->connectToHost(QHostAddress::LocalHost, target);
            }
        });
        return fServer.listen(QHostAddress::LocalHost, 0);
    }
    quint16 Port() const { return fServer.serverPort(); }
    const std::vector<std::shared_ptr<TRecord>>& Records() const { return fRecords; }

private:
    // What `from` receives is kept and goes on to `to`; its close closes `to`.
    static void Forward(QTcpSocket* from, QTcpSocket* to, QByteArray& kept)
    {
        QObject::connect(from, &QTcpSocket::readyRead, to, [from, to, &kept] {
            const QByteArray bytes = from->readAll();
            kept += bytes;
            to->write(bytes);
        });
        QObject::connect(from, &QTcpSocket::disconnected, to, &QTcpSocket::disconnectFromHost);
    }

    QTcpServer fServer;
    std::vector<std::shared_ptr<TRecord>> fRecords;
};

class WebPad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString missing = TPadBrowser::Missing(); !missing.isEmpty())
            GTEST_SKIP() << qPrintable(missing);
        StartDesktop();
        QString why;
        ASSERT_TRUE(fBrowser.Start(why)) << qPrintable(why);
    }

    // A run of the desktop: its window, with a drawing of its own, and the pad's server on the
    // port of the run before, with the token given or kept.
    void StartDesktop()
    {
        fDesktop = std::make_unique<TDesktopApp>(InMemorySettings());
        fWindow = &fDesktop->Window();
        fWindow->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(fWindow));
        QObject::connect(fDesktop->Session().Receiver(), &TSceneReceiver::ActionApplied,
                         [this](const TSceneAction& action) {
                             // The pads' sockets live elsewhere; their actions are applied here.
                             EXPECT_EQ(QThread::currentThread(), qApp->thread());
                             fApplied.push_back(action);
                         });
        StartServer();
    }
    // The run ends: its pads are closed and its drawing is gone.
    void StopDesktop()
    {
        fServer.reset();
        fWindow = nullptr;
        fDesktop.reset();
    }
    // The numbered actions this run's drawing took, and those it dropped as sent before.
    std::uint64_t Taken() const { return fDesktop->Session().Drawing()->TakenNumbered(); }
    std::uint64_t Duplicates() const { return fDesktop->Session().Drawing()->Duplicates(); }

    void StartServer()
    {
        TWebPadSettings settings;
        settings.Port = fPort;
        settings.Token = fToken;
        settings.TokenFile = fTokenFile;
        settings.NewToken = fNewToken;
        settings.DesktopName = QStringLiteral("Test desk");
        settings.CanvasSize = fWindow->size();
        settings.StripBand = fWindow->StripBand();
        if (fTls) {
            settings.Tls = TWebPadSettings::TTls{fTls->Certificate(), fTls->Key()};
        }
        fServer =
            std::make_unique<TWebPadServer>(std::move(settings), fDesktop->Session().Drawing());
        QObject::connect(fWindow, &TfrmMain::CanvasSizeChanged, fServer.get(),
                         &TWebPadServer::SetCanvasSize);
        QObject::connect(fWindow, &TfrmMain::StripBandChanged, fServer.get(),
                         &TWebPadServer::SetStripBand);
        QString error;
        ASSERT_TRUE(fServer->Start(error)) << qPrintable(error);
        fPort = fServer->Port();
    }

    QString Address() const { return Address(fToken); }
    QString Address(const QString& token, quint16 port = 0) const
    {
        return QStringLiteral("%1://127.0.0.1:%2/#%3")
            .arg(fTls ? "https" : "http")
            .arg(port ? port : fPort)
            .arg(token);
    }

    // Opens a pad and waits until it has brought the desktop level.
    void OpenPad(bool coalesced = true) { OpenPad(Address(), coalesced); }
    void OpenPad(const QString& address, bool coalesced = true)
    {
        fBrowser.Command({{"cmd", "open"}, {"url", address}, {"noCoalesced", !coalesced}});
        const QJsonObject state = fBrowser.Command({{"cmd", "wait"}, {"state", "connected"}});
        ASSERT_EQ(state.value("desktop").toString(), QStringLiteral("Test desk"));
        SetPen(Red, 8);
    }

    // What the pad stores before its first stroke: the pen OpenPad chose.
    static std::vector<TSceneAction> OpeningPen()
    {
        return {Control(saStrokeColor, Red), Control(saPenWidth, 8)};
    }

    QJsonObject Input(const QJsonArray& steps)
    {
        return fBrowser.Command({{"cmd", "input"}, {"steps", steps}});
    }

    // Taps the colour's swatch and the width's button.
    void SetPen(QRgb color, int width)
    {
        fBrowser.Command({{"cmd", "click"}, {"selector", SwatchSelector(color)}});
        fBrowser.Command({{"cmd", "click"}, {"selector", WidthSelector(width)}});
    }

    // The pen's pressure no longer sets the width: a pen draws freehand strokes.
    void FixWidth() { fBrowser.Command({{"cmd", "click"}, {"selector", "#fixedWidth"}}); }

    // The page's layout as padbrowser.mjs measures it.
    QJsonObject Measure() { return fBrowser.Command({{"cmd", "measure"}}); }
    // A picture of the page, or of one element of it.
    QImage Shot(const QString& path, const QString& selector = {})
    {
        QJsonObject command{{"cmd", "shot"}, {"path", path}};
        if (!selector.isEmpty())
            command.insert("selector", selector);
        fBrowser.Command(command);
        return QImage(path);
    }
    void Until(const QString& expression)
    {
        fBrowser.Command({{"cmd", "until"}, {"expression", expression}});
    }

    // Every action the pad sent has been acknowledged, so applied and painted, and has come back
    // to it through the mirror; `page` counts from 0 in the order opened, the last by default.
    void Settle(int page = -1)
    {
        QJsonObject command{{"cmd", "wait"}, {"state", "connected"}};
        if (page >= 0)
            command.insert("page", page);
        fBrowser.Command(command);
    }

    // What `expression` gives in the page.
    QJsonValue Eval(int page, const QString& expression)
    {
        return fBrowser.Command({{"cmd", "eval"}, {"page", page}, {"expression", expression}})
            .value("value");
    }

    // The page's canvas shows the drawing as the desktop renders it: both at the canvas's size,
    // pixel for pixel, but for the antialiased edges that two renderers draw apart.
    void ExpectPageShowsTheDesktop(int page)
    {
        ExpectPageShows(fBrowser, page, *fDesktop->Session().Scene(), fWindow->size());
    }

    // A stroke on a pad that has drawn nothing else reaches the window.
    void ExpectAStrokeStillDraws()
    {
        const QJsonObject stroke = Input(PointerStroke("mouse", {{0.2, 0.3}, {0.7, 0.5}}));
        Settle();
        std::vector<TSceneAction> expected = OpeningPen();
        expected.push_back(Stroke(SeenPoints(stroke)));
        ExpectWindowShows(expected);
    }

    // The desktop's window shows exactly `expected`, drawn on the default background.
    void ExpectWindowShows(const std::vector<TSceneAction>& expected)
    {
        TScene scene;
        for (const TSceneAction& action : expected)
            scene.AddAction(action);
        const QImage shown = fWindow->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage wanted = RenderedScene(scene, fWindow->size());
        // The surface below the strip shows the drawing from its own origin, cut short.
        const int visible = shown.height() - TfrmMain::ControlHeight;
        const int differing =
            DifferingPixels(shown.copy(0, TfrmMain::ControlHeight, shown.width(), visible),
                            wanted.copy(0, 0, shown.width(), visible));
        EXPECT_EQ(differing, 0);
        if (differing != 0) {
            const QString stem = QDir::temp().filePath(
                QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name())
                    .replace(QLatin1Char('/'), QLatin1Char('-')));
            shown.save(stem + QStringLiteral("-shown.png"));
            wanted.save(stem + QStringLiteral("-wanted.png"));
            ADD_FAILURE() << "pictures: " << qPrintable(stem) << "-{shown,wanted}.png";
        }
    }

    int StoredStrokes() const
    {
        int strokes = 0;
        for (std::uint32_t i = 0; i < fWindow->Scene()->ActionCount(); ++i)
            strokes += fWindow->Scene()->Action(i).Action == saFreehand;
        return strokes;
    }

    // Restarts the server without a token of its own: the one kept in a new identity folder.
    void RestartWithKeptToken()
    {
        fServer.reset();
        fToken.clear();
        fTokenFile = WebPadToken::FileIn(fIdentity.filePath(QStringLiteral("identity")));
        StartServer();
    }

    // The page's refusal, once it has been refused; `page` counts from 0 in the order opened.
    QString Refusal(int page)
    {
        return fBrowser.Command({{"cmd", "wait"}, {"state", "refused"}, {"page", page}})
            .value("message")
            .toString();
    }

    quint16 fPort = 0;
    QString fToken = Token;
    QTemporaryDir fIdentity;
    QString fTokenFile;
    bool fNewToken = false;
    std::optional<TLinkCertificate> fTls; // set: the pad is served over TLS with it
    std::unique_ptr<TDesktopApp> fDesktop;
    TfrmMain* fWindow = nullptr; // fDesktop's
    std::unique_ptr<TWebPadServer> fServer;
    std::vector<TSceneAction> fApplied;
    TPadBrowser fBrowser;
};

// Each kind of pointer draws a freehand stroke (the pen with a fixed width) that starts where it
// went down and ends where it went up, with and without coalesced events; the window shows the
// same pixels as the strokes drawn whole.
class WebPadPointers : public WebPad, public ::testing::WithParamInterface<bool>
{};

TEST_P(WebPadPointers, StrokesFromPenMouseAndTouchAreDrawnWhole)
{
    OpenPad(GetParam());
    FixWidth();
    std::vector<TSceneAction> expected;
    SetPen(Red, 16);
    expected.push_back(Control(saStrokeColor, Red));
    expected.push_back(Control(saPenWidth, 16));
    expected.push_back(Stroke(SeenPoints(
        Input(PointerStroke("pen", {{0.1, 0.2}, {0.2, 0.25}, {0.3, 0.3}, {0.45, 0.3}})))));
    expected.push_back(
        Stroke(SeenPoints(Input(PointerStroke("mouse", {{0.1, 0.5}, {0.3, 0.55}, {0.5, 0.5}})))));
    SetPen(Blue, 2);
    expected.push_back(Control(saStrokeColor, Blue));
    expected.push_back(Control(saPenWidth, 2));
    const QJsonObject touch =
        Input({TouchStep("start", {{0.6, 0.7}}), TouchStep("move", {{0.7, 0.75}}),
               TouchStep("move", {{0.8, 0.7}}), TouchStep("end", {})});
    const QJsonArray seen = touch.value("seen").toArray();
    expected.push_back(
        Stroke({{float(seen[0][0][0].toDouble()), float(seen[0][0][1].toDouble())},
                {float(seen[1][0][0].toDouble()), float(seen[1][0][1].toDouble())},
                {float(seen[2][0][0].toDouble()), float(seen[2][0][1].toDouble())}}));
    Settle();

    // Live: the pen's stroke came as more than one action, each starting where the last ended.
    std::vector<TSceneAction> penSegments;
    for (const TSceneAction& action : fApplied)
        if (action.Action == saFreehand && penSegments.size() < 3)
            penSegments.push_back(action);
    ASSERT_EQ(penSegments.size(), 3u);
    EXPECT_EQ(penSegments[1].Points.front(), penSegments[0].Points.back());
    EXPECT_EQ(penSegments.front().Points.front(), expected[2].Points.front());
    EXPECT_GT(StoredStrokes(), 3);
    ExpectWindowShows(expected);
}

INSTANTIATE_TEST_SUITE_P(Coalesced, WebPadPointers, ::testing::Bool(), [](const auto& info) {
    return info.param ? "WithCoalescedEvents" : "EveryPointerMove";
});

// A palm resting while the pen draws leaves nothing; a cancelled touch stroke leaves nothing;
// two fingers at once draw two strokes.
TEST_F(WebPad, PalmRejectionCancelAndTwoFingers)
{
    OpenPad();
    FixWidth();
    std::vector<TSceneAction> expected = OpeningPen();
    const QJsonObject palm = Input({
        PenStep("down", 0.1, 0.3),
        TouchStep("start", {{0.7, 0.8}}),
        PenStep("move", 0.3, 0.35),
        TouchStep("move", {{0.8, 0.9}}),
        PenStep("up", 0.4, 0.3),
        TouchStep("end", {}),
    });
    const QJsonArray seen = palm.value("seen").toArray();
    const auto at = [](const QJsonValue& v) {
        return TPointF{float(v[0].toDouble()), float(v[1].toDouble())};
    };
    expected.push_back(Stroke({at(seen[0]), at(seen[2]), at(seen[4])}));

    Input({TouchStep("start", {{0.2, 0.6}}), TouchStep("move", {{0.4, 0.65}}),
           TouchStep("cancel", {})});

    const QJsonObject fingers =
        Input({TouchStep("start", {{0.5, 0.2}, {0.5, 0.6}}),
               TouchStep("move", {{0.7, 0.25}, {0.7, 0.65}}),
               TouchStep("move", {{0.9, 0.2}, {0.9, 0.6}}), TouchStep("end", {})});
    const QJsonArray two = fingers.value("seen").toArray();
    for (int finger = 0; finger < 2; ++finger)
        expected.push_back(Stroke({at(two[0][finger]), at(two[1][finger]), at(two[2][finger])}));
    Settle();
    ExpectWindowShows(expected);
}

// Undo removes every action a live stroke became, and only those.
TEST_F(WebPad, UndoRemovesAWholeLiveStroke)
{
    OpenPad();
    const QJsonObject first = Input(PointerStroke("mouse", {{0.1, 0.3}, {0.5, 0.35}}));
    Settle();
    const int before = fWindow->Scene()->ActionCount();
    std::vector<std::pair<double, double>> path;
    for (int i = 0; i <= 20; ++i)
        path.emplace_back(0.1 + 0.04 * i, 0.6 + 0.01 * (i % 5));
    Input(PointerStroke("mouse", path));
    Settle();
    ASSERT_GT(fWindow->Scene()->ActionCount(), before + 5);
    fBrowser.Command({{"cmd", "click"}, {"selector", "#undo"}});
    Settle();
    EXPECT_EQ(fWindow->Scene()->ActionCount(), before);
    std::vector<TSceneAction> expected = OpeningPen();
    expected.push_back(Stroke(SeenPoints(first)));
    ExpectWindowShows(expected);
}

// A pen stroke from left to right at height `y`, its pressure at each point given by `force`.
QJsonArray PressureStroke(const char* pointer, double y, int points,
                          const std::function<double(double)>& force)
{
    QJsonArray steps;
    for (int i = 0; i < points; ++i) {
        const double along = double(i) / (points - 1);
        const char* type = i == 0 ? "down" : i + 1 == points ? "up" : "move";
        steps.append(QJsonObject{{"pointer", pointer},
                                 {"type", type},
                                 {"at", Point(0.1 + 0.8 * along, y)},
                                 {"force", force(along)}});
    }
    return steps;
}

// Pressure rising from light to full at the middle and falling again.
double Swell(double along)
{
    return 0.05 + 0.95 * (1 - std::abs(2 * along - 1));
}

// The actions of `type` among those applied, in order.
std::vector<TSceneAction> OfType(const std::vector<TSceneAction>& actions, TSceneActionType type)
{
    std::vector<TSceneAction> found;
    std::copy_if(actions.begin(), actions.end(), std::back_inserter(found),
                 [type](const TSceneAction& action) { return action.Action == type; });
    return found;
}

// How many pixels of the column at `x` from row `top` to `bottom` are close to `color`.
int ColumnRun(const QImage& image, int x, int top, int bottom, QRgb color)
{
    int run = 0;
    for (int y = top; y < bottom; ++y) {
        const QRgb p = image.pixel(x, y);
        run += std::abs(qRed(p) - qRed(color)) < 40 && std::abs(qGreen(p) - qGreen(color)) < 40 &&
               std::abs(qBlue(p) - qBlue(color)) < 40;
    }
    return run;
}

// How many pixels within 12 of `center` are a laser's red.
int RedAround(const QImage& image, QPoint center)
{
    int red = 0;
    for (int y = center.y() - 12; y <= center.y() + 12; ++y)
        for (int x = center.x() - 12; x <= center.x() + 12; ++x) {
            const QRgb p = image.pixel(x, y);
            red += qRed(p) > 200 && qGreen(p) < 120 && qBlue(p) < 120;
        }
    return red;
}

// A pen sends its stroke as ink pieces while it draws, with the pressure of each point: the
// first piece begins the stroke, each later one starts with the last two points of the one
// before, the last one ends it; the bytes are those of docs/protocol.md.
TEST_F(WebPad, APenSendsInkPiecesWithItsPressure)
{
    OpenPad();
    fApplied.clear();
    const QJsonObject stroke = Input(PressureStroke("pen", 0.4, 9, Swell));
    Settle();
    const std::vector<TPointF> seen = SeenPoints(stroke);
    const std::vector<TSceneAction> pieces = OfType(fApplied, saInk);
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_TRUE(OfType(fApplied, saFreehand).empty());
    std::vector<TPointF> points;
    std::vector<float> pressures;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const TSceneAction& piece = pieces[i];
        const std::uint64_t flags = (i == 0 ? std::uint64_t(ifBegins) : 0) |
                                    (i + 1 == pieces.size() ? std::uint64_t(ifEnds) : 0);
        EXPECT_EQ(piece.Data, flags) << i;
        ASSERT_EQ(piece.Pressures.size(), piece.PointCount) << i;
        const std::size_t carried = i == 0 ? 0 : 2;
        if (i > 0) {
            const TSceneAction& before = pieces[i - 1];
            ASSERT_GE(before.PointCount, 2u);
            for (std::size_t k = 0; k < 2; ++k) {
                EXPECT_EQ(piece.Points[k], before.Points[before.PointCount - 2 + k]) << i;
                EXPECT_EQ(piece.Pressures[k], before.Pressures[before.PointCount - 2 + k]) << i;
            }
        }
        points.insert(points.end(), piece.Points.begin() + carried,
                      piece.Points.begin() + piece.PointCount);
        pressures.insert(pressures.end(), piece.Pressures.begin() + carried, piece.Pressures.end());
    }
    // Every point once, each with the pen's force; the last, where the pen went up without
    // pressure, keeps the one before it.
    ASSERT_EQ(points.size(), seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NEAR(points[i].X, seen[i].X, 1e-6) << i;
        EXPECT_NEAR(points[i].Y, seen[i].Y, 1e-6) << i;
        const double along = double(std::min(i, seen.size() - 2)) / (seen.size() - 1);
        EXPECT_FLOAT_EQ(pressures[i], float(Swell(along))) << i;
    }

    // Undo takes the whole stroke: every piece, and the pen sent for it.
    ASSERT_EQ(fWindow->Scene()->ActionCount(), pieces.size() + OpeningPen().size());
    fBrowser.Command({{"cmd", "click"}, {"selector", "#undo"}});
    Settle();
    EXPECT_EQ(fWindow->Scene()->ActionCount(), 0u);

    // The page's bytes, laid out as documented: type, flags, count, then X, Y, pressure.
    const QJsonObject bytes = fBrowser.Command(
        {{"cmd", "eval"},
         {"expression", "Array.from(encodeAction(7, 3, [[0.25, 0.5, 1], [0.75, 0.5, 0.5]]), "
                        "(b) => b.toString(16).padStart(2, '0')).join('')"}});
    EXPECT_EQ(bytes.value("value").toString(), QStringLiteral("07000000"
                                                              "03000000"
                                                              "02000000"
                                                              "0000803e"
                                                              "0000003f"
                                                              "0000803f"
                                                              "0000403f"
                                                              "0000003f"
                                                              "0000003f"));
}

// The page smooths an ink piece as the desktop does: the same samples, with their radii, for
// each part of the piece in the published vector.
TEST_F(WebPad, ThePageSmoothsInkAsTheDesktopDoes)
{
    OpenPad();
    QFile file(QStringLiteral(QUENDEL_WEBPAD_TESTS "/../scene/ink-vector.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(file.fileName());
    const QJsonObject vector = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonArray canvas = vector.value("canvas").toArray();
    const QString expression =
        QStringLiteral("InkShape.of(%1, %2, %3, { width: %4, height: %5 })"
                       ".map((part) => part.map(({ x, y, r }) => [x, y, r]))")
            .arg(QString::fromUtf8(QJsonDocument(vector.value("points").toArray()).toJson()))
            .arg(vector.value("flags").toInt())
            .arg(vector.value("penWidth").toDouble())
            .arg(canvas[0].toDouble())
            .arg(canvas[1].toDouble());
    const QJsonArray got =
        fBrowser.Command({{"cmd", "eval"}, {"expression", expression}}).value("value").toArray();
    const QJsonArray wanted = vector.value("parts").toArray();
    const double tolerance = vector.value("tolerance").toDouble();
    ASSERT_EQ(got.size(), wanted.size());
    for (int part = 0; part < wanted.size(); ++part) {
        const QJsonArray gotSamples = got[part].toArray();
        const QJsonArray wantedSamples = wanted[part].toArray();
        ASSERT_EQ(gotSamples.size(), wantedSamples.size()) << "part " << part;
        for (int sample = 0; sample < wantedSamples.size(); ++sample)
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(gotSamples[sample][i].toDouble(), wantedSamples[sample][i].toDouble(),
                            tolerance)
                    << "part " << part << ", sample " << sample << ", number " << i;
    }
}

// The width follows the pen's pressure along one stroke, on the desktop and on the page; with
// the switch for a fixed width it does not.
TEST_F(WebPad, TheWidthFollowsThePensPressure)
{
    OpenPad();
    SetPen(Red, 32);
    Input(PressureStroke("pen", 0.3, 17, Swell));
    FixWidth();
    Input(PressureStroke("pen", 0.7, 17, Swell));
    Settle();
    const QImage shown = fWindow->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QTemporaryDir pictures;
    const QImage page = Shot(pictures.filePath(QStringLiteral("pad.png")), QStringLiteral("#pad"));
    ASSERT_FALSE(page.isNull());
    // Widths across the stroke near its start, in its middle and near its end, in the window's
    // pixels and the page's: the pressed stroke swells, the fixed one does not.
    const auto widths = [](const QImage& image, int top, double y) {
        std::vector<int> runs;
        const int band = image.height() - top;
        for (double x : {0.15, 0.5, 0.85})
            runs.push_back(ColumnRun(image, int(x * image.width()), top + int((y - 0.15) * band),
                                     top + int((y + 0.15) * band), Red));
        return runs;
    };
    const int top = TfrmMain::ControlHeight;
    const int fullHeight = fWindow->height();
    const auto window = [&](double y) {
        // The canvas is as high as the window; its bottom rows are under the window's edge.
        QImage canvas(shown.width(), fullHeight, QImage::Format_RGB32);
        canvas.fill(Qt::black);
        QPainter(&canvas).drawImage(0, 0, shown.copy(0, top, shown.width(), shown.height() - top));
        return widths(canvas, 0, y);
    };
    for (const auto& [name, pressed, fixed] :
         {std::tuple{"desktop", window(0.3), window(0.7)},
          std::tuple{"page", widths(page, 0, 0.3), widths(page, 0, 0.7)}}) {
        SCOPED_TRACE(name);
        EXPECT_GT(pressed[1], 2 * pressed[0]);
        EXPECT_GT(pressed[1], 2 * pressed[2]);
        EXPECT_GT(pressed[0], 0);
        EXPECT_LE(std::abs(fixed[1] - fixed[0]), 2);
        EXPECT_LE(std::abs(fixed[1] - fixed[2]), 2);
    }
}

// The Eraser tool, and a pen's eraser end, take ink away where they pass: the background shows
// there, on the desktop and on the page; undo brings the ink back. Each erasure is preceded by
// the eraser's width.
TEST_F(WebPad, TheEraserShowsTheBackgroundAndUndoBringsTheInkBack)
{
    OpenPad();
    const struct
    {
        const char* Name;
        const char* Pointer;
        const char* Tool;
        float Pressure;
    } cases[] = {{"eraser tool", "mouse", "#toolEraser", 1.0f},
                 {"eraser end", "eraser", "#toolPen", 0.5f}};
    Input(PressureStroke("pen", 0.5, 5, [](double) { return 1.0; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Settle();
        fApplied.clear();
        fBrowser.Command({{"cmd", "click"}, {"selector", c.Tool}});
        Input(PointerStroke(c.Pointer, {{0.5, 0.3}, {0.5, 0.4}, {0.5, 0.6}, {0.5, 0.7}}));
        Settle();
        const std::vector<TSceneAction> erased = OfType(fApplied, saEraser);
        ASSERT_FALSE(erased.empty());
        ASSERT_GE(fApplied.size(), 2u);
        EXPECT_EQ(fApplied.front().Action, saPenWidth);
        EXPECT_EQ(fApplied.front().Data, 32u) << "4 times the pen's 8";
        EXPECT_EQ(erased.front().Data & ifBegins, ifBegins);
        EXPECT_EQ(erased.back().Data & ifEnds, ifEnds);
        for (const TSceneAction& piece : erased)
            EXPECT_EQ(piece.Pressures, std::vector<float>(piece.PointCount, c.Pressure));

        QTemporaryDir pictures;
        const QPointF crossing(0.5, 0.5), beside(0.3, 0.5);
        const auto colours = [&] {
            const QImage window = fWindow->grab().toImage();
            const QImage page =
                Shot(pictures.filePath(QStringLiteral("pad.png")), QStringLiteral("#pad"));
            const auto onWindow = [&](QPointF at) {
                return window.pixel(int(at.x() * window.width()),
                                    TfrmMain::ControlHeight + int(at.y() * fWindow->height()));
            };
            const auto onPage = [&](QPointF at) {
                return page.pixel(int(at.x() * page.width()), int(at.y() * page.height()));
            };
            return std::vector<QRgb>{onWindow(crossing) | 0xff000000u,
                                     onWindow(beside) | 0xff000000u, onPage(crossing),
                                     onPage(beside)};
        };
        const QRgb green = qRgb(0, 128, 0);
        EXPECT_EQ(colours(), (std::vector<QRgb>{green, Red, green, Red}));
        fBrowser.Command({{"cmd", "click"}, {"selector", "#undo"}});
        Settle();
        EXPECT_EQ(colours(), (std::vector<QRgb>{Red, Red, Red, Red}));
    }
}

// The laser points without drawing: each move sends where it went, the pen's lifting says so,
// nothing goes before it and nothing of it is stored; its dot shows on the desktop and on the
// page and is gone 1.5 s after the pen stops; undo and the exported picture never see it.
TEST_F(WebPad, TheLaserShowsADotForAMomentAndDrawsNothing)
{
    OpenPad();
    const std::vector<TSceneAction> drawing = {
        Control(saStrokeColor, Red), Control(saPenWidth, 8),
        Stroke(SeenPoints(Input(PointerStroke("mouse", {{0.1, 0.2}, {0.4, 0.2}}))))};
    Settle();
    const std::uint32_t stored = fWindow->Scene()->ActionCount();
    // The actions the page sends from here on, as bytes, and how: each as a plain
    // "SceneUpdate", which is neither numbered nor logged.
    const int logged = Eval(0, QStringLiteral("log.entries.length")).toInt();
    Eval(0, QStringLiteral("window.sent = []; const sendAlone = sendResource; "
                           "sendResource = (hint, value, entry) => { if (hint.endsWith('Update')) "
                           "sent.push(hint === 'SceneUpdate' ? Array.from(value) : hint); "
                           "sendAlone(hint, value, entry); }; 0"));
    fBrowser.Command({{"cmd", "click"}, {"selector", "#toolLaser"}});
    // It goes up where it last went: its lifting carries no point.
    std::vector<TPointF> seen =
        SeenPoints(Input(PointerStroke("pen", {{0.3, 0.5}, {0.4, 0.55}, {0.6, 0.6}, {0.6, 0.6}})));
    seen.pop_back();

    // The dot, at the last place the laser went: red around it on the desktop and on the page's
    // layer over its drawing. Both fade a second after the pen stops, so each is read as soon as
    // it shows: the desktop's without waiting for the page to hear back, which a busy browser
    // may take longer than that to do.
    const QPointF last(seen.back().X, seen.back().Y);
    const auto pageDot = [&] {
        const QString page = QStringLiteral(R"((() => {
            const layer = document.getElementById('laser');
            const near = layer.getContext('2d').getImageData(
                Math.round(%1 * layer.width) - 12, Math.round(%2 * layer.height) - 12, 25, 25).data;
            let red = 0;
            for (let i = 0; i < near.length; i += 4)
                red += near[i + 3] > 128 && near[i] > 200 && near[i + 1] < 120;
            return red;
        })())")
                                 .arg(last.x())
                                 .arg(last.y());
        return fBrowser.Command({{"cmd", "eval"}, {"expression", page}}).value("value").toInt();
    };
    const auto desktopDot = [&] {
        const QImage window = fWindow->grab().toImage();
        return RedAround(window,
                         QPoint(int(last.x() * window.width()),
                                TfrmMain::ControlHeight + int(last.y() * fWindow->height())));
    };
    EXPECT_GT(pageDot(), 20);
    EXPECT_TRUE(WaitUntil([&] { return desktopDot() > 20; }));
    Settle();

    const QJsonArray sent =
        fBrowser.Command({{"cmd", "eval"}, {"expression", "sent"}}).value("value").toArray();
    ASSERT_EQ(sent.size(), 4) << "down, two moves, up";
    EXPECT_EQ(Eval(0, QStringLiteral("log.entries.length")).toInt(), logged);
    std::vector<TPointF> went;
    for (int i = 0; i < sent.size(); ++i) {
        ASSERT_TRUE(sent[i].isArray()) << "sent as " << qPrintable(sent[i].toString());
        QByteArray bytes;
        for (const QJsonValue& byte : sent[i].toArray())
            bytes += char(byte.toInt());
        TSceneAction action;
        TMemoryStream stream(bytes);
        TScene::ActionFromStream(action, stream);
        EXPECT_EQ(action.Action, saLaser) << i;
        EXPECT_EQ(action.Data, i + 1 == sent.size() ? 2u : 0u) << i;
        EXPECT_EQ(action.PointCount, i + 1 == sent.size() ? 0u : 1u) << i;
        EXPECT_EQ(bytes.size(), 12 + 8 * qsizetype(action.PointCount)) << i;
        went.insert(went.end(), action.Points.begin(), action.Points.begin() + action.PointCount);
    }
    EXPECT_EQ(went, seen);
    EXPECT_EQ(fWindow->Scene()->ActionCount(), stored);
    EXPECT_EQ(
        fBrowser.Command({{"cmd", "eval"}, {"expression", "stored.length"}}).value("value").toInt(),
        3);

    // The exported picture is the drawing alone.
    QTemporaryDir pictures;
    QString error;
    const QString path = pictures.filePath(QStringLiteral("drawing.png"));
    ASSERT_TRUE(SaveScenePicture(*fWindow->Scene(), fWindow->size(), path, error))
        << qPrintable(error);
    TScene scene;
    for (const TSceneAction& action : drawing)
        scene.AddAction(action);
    EXPECT_EQ(DifferingPixels(QImage(path).convertToFormat(QImage::Format_RGB32),
                              RenderedScene(scene, fWindow->size())),
              0);

    QTest::qWait(1500);
    EXPECT_EQ(desktopDot(), 0);
    EXPECT_EQ(pageDot(), 0);
    ExpectWindowShows(drawing);

    // Undo takes the stroke before it, with its pen.
    fBrowser.Command({{"cmd", "click"}, {"selector", "#undo"}});
    Settle();
    EXPECT_EQ(fWindow->Scene()->ActionCount(), 0u);
}

// The page's codec reproduces the worked example of docs/protocol.md, as the desktop's does.
TEST_F(WebPad, PageCodecReproducesTheDocumentedExample)
{
    OpenPad();
    using namespace SealVector;
    const QString expression =
        QStringLiteral(R"((() => {
            const bytes = (hex) => Uint8Array.from(hex.match(/../g), (b) => parseInt(b, 16));
            const hex = (b) => b ? Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('') : '';
            const keys = PadSeal.keys('%1', bytes('%2'), bytes('%3'));
            const session = PadSeal.join('%1', bytes('%2'), bytes('%3'));
            return [hex(session.answer), hex(keys.padToDesktop), hex(keys.desktopToPad),
                    hex(session.send.seal(bytes('%4'))), hex(session.send.seal(bytes('%4'))),
                    hex(session.receive.open(bytes('%5'))), hex(session.receive.open(bytes('%5')))];
        })())")
            .arg(SealVector::Token, QString::fromLatin1(Challenge.toHex()),
                 QString::fromLatin1(PadNonce.toHex()), QString::fromLatin1(ClearFrame.toHex()),
                 QString::fromLatin1(AckSealed0.toHex()));
    const QJsonArray got =
        fBrowser.Command({{"cmd", "eval"}, {"expression", expression}}).value("value").toArray();
    const QByteArray wanted[] = {
        PadNonce + Proof, PadToDesktop, DesktopToPad, ClearSealed0, ClearSealed1, AckFrame, {}};
    ASSERT_EQ(got.size(), std::size(wanted));
    for (std::size_t i = 0; i < std::size(wanted); ++i)
        EXPECT_EQ(got[int(i)].toString().toStdString(), wanted[i].toHex().toStdString()) << i;
}

// The page's codec of the session's messages against the vectors the desktop's codec is checked
// against: what the page sends comes out as their bytes, what it reads as their values, and what
// it reads malformed is refused.
TEST_F(WebPad, PageCodecOfTheSessionReproducesTheVectors)
{
    fBrowser.Command({{"cmd", "open"}, {"url", Address()}});
    Until(QStringLiteral("typeof PadWire === 'object'"));
    QFile file(QStringLiteral(QUENDEL_WEBPAD_TESTS "/../session/session-vectors.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(file.fileName());
    const QByteArray json = file.readAll();
    const QJsonObject vectors = QJsonDocument::fromJson(json).object();
    const QString expression = QStringLiteral(R"(((v) => {
        const bytes = (hex) => Uint8Array.from(hex.match(/../g) || [], (b) => parseInt(b, 16));
        const { Session, hex } = PadWire;
        const told = (t) => t && { ...t, held: String(t.held), cleared: String(t.cleared) };
        const mirrored = (m) => m && { index: m.index, number: String(m.number),
            action: hex(PadWire.encodeAction(m.action.type, m.action.data, m.action.points)) };
        return {
            session: v.session.map((c) => told(Session.decodeSession(bytes(c.bytes)))),
            join: v.join.map((c) => hex(Session.encodeJoin(c.presented))),
            numberedUpdate: v.numberedUpdate.map((c) =>
                hex(Session.encodeNumberedUpdate(BigInt(c.number), bytes(c.action)))),
            follow: v.follow.map(() => hex(Session.encodeFollow())),
            mirror: v.mirror.map((c) => mirrored(Session.decodeMirror(bytes(c.bytes)))),
            refused: v.refused.map((c) => c.hint === 'Session' ? told(Session.decodeSession(bytes(c.bytes)))
                : c.hint === 'Mirror' ? mirrored(Session.decodeMirror(bytes(c.bytes))) : 'not read'),
        };
    })(%1))")
                                   .arg(QString::fromUtf8(json));
    const QJsonObject got =
        fBrowser.Command({{"cmd", "eval"}, {"expression", expression}}).value("value").toObject();
    const auto number = [](const QJsonValue& value) {
        return QString::number(qint64(value.toDouble()));
    };

    const QJsonArray sessions = vectors.value("session").toArray();
    ASSERT_FALSE(sessions.isEmpty());
    ASSERT_EQ(got.value("session").toArray().size(), sessions.size());
    for (int i = 0; i < sessions.size(); ++i) {
        const QJsonObject wanted = sessions[i].toObject();
        const QJsonObject decoded = got.value("session")[i].toObject();
        EXPECT_EQ(decoded.value("drawing"), wanted.value("drawingId")) << i;
        EXPECT_EQ(decoded.value("index").toInteger(), wanted.value("senderIndex").toInteger()) << i;
        EXPECT_EQ(decoded.value("held").toString(), number(wanted.value("held"))) << i;
        EXPECT_EQ(decoded.value("cleared").toString(), number(wanted.value("cleared"))) << i;
    }
    for (const char* kind : {"join", "numberedUpdate", "follow"}) {
        const QJsonArray cases = vectors.value(kind).toArray();
        ASSERT_FALSE(cases.isEmpty()) << kind;
        ASSERT_EQ(got.value(kind).toArray().size(), cases.size()) << kind;
        for (int i = 0; i < cases.size(); ++i)
            EXPECT_EQ(got.value(kind)[i], cases[i].toObject().value("bytes")) << kind << " " << i;
    }
    const QJsonArray mirrors = vectors.value("mirror").toArray();
    ASSERT_FALSE(mirrors.isEmpty());
    ASSERT_EQ(got.value("mirror").toArray().size(), mirrors.size());
    for (int i = 0; i < mirrors.size(); ++i) {
        const QJsonObject wanted = mirrors[i].toObject();
        const QJsonObject decoded = got.value("mirror")[i].toObject();
        EXPECT_EQ(decoded.value("index").toInteger(), wanted.value("senderIndex").toInteger()) << i;
        EXPECT_EQ(decoded.value("number").toString(), number(wanted.value("number"))) << i;
        EXPECT_EQ(decoded.value("action"), wanted.value("action")) << i;
    }
    // The page reads "Session" and "Mirror" only; what it sends it never reads.
    const QJsonArray refused = vectors.value("refused").toArray();
    ASSERT_EQ(got.value("refused").toArray().size(), refused.size());
    int read = 0;
    for (int i = 0; i < refused.size(); ++i) {
        const QString hint = refused[i].toObject().value("hint").toString();
        if (hint != QLatin1String("Session") && hint != QLatin1String("Mirror"))
            continue;
        ++read;
        EXPECT_TRUE(got.value("refused")[i].isNull()) << i << " " << qPrintable(hint);
    }
    EXPECT_GT(read, 0);
}

// Someone who captures a whole session of a pad, joining, strokes, undo and clear, sees neither
// the token nor any action; the client's bytes sent again draw nothing.
TEST_F(WebPad, ACapturedSessionShowsNothingAndReplaysToNothing)
{
    fToken = WebPadToken::New(); // hex, so that its raw bytes can be looked for too
    fServer.reset();
    StartServer();
    TRecordingProxy proxy;
    ASSERT_TRUE(proxy.Listen(fPort));
    OpenPad(Address(fToken, proxy.Port()));
    Input(PointerStroke("mouse", {{0.1, 0.3}, {0.4, 0.35}, {0.6, 0.3}}));
    Input(PointerStroke("mouse", {{0.2, 0.6}, {0.7, 0.65}}));
    fBrowser.Command({{"cmd", "click"}, {"selector", "#undo"}});
    fBrowser.Command({{"cmd", "click"}, {"selector", "#clear"}});
    const QJsonObject last = Input(PointerStroke("mouse", {{0.3, 0.2}, {0.8, 0.7}}));
    Settle();
    const std::set<TSceneActionType> kinds = [&] {
        std::set<TSceneActionType> kinds;
        for (const TSceneAction& action : fApplied)
            kinds.insert(action.Action);
        return kinds;
    }();
    ASSERT_EQ(kinds, (std::set{saFreehand, saStrokeColor, saPenWidth, saClear, saUndo}));

    // The page's own files name the hint; the WebSocket must not.
    int webSockets = 0;
    for (const auto& record : proxy.Records()) {
        const bool webSocket = record->FromClient.startsWith("GET /link HTTP/1.1\r\n");
        webSockets += webSocket;
        for (const QByteArray* stream : {&record->FromClient, &record->FromServer}) {
            EXPECT_FALSE(stream->contains(fToken.toLatin1()));
            EXPECT_FALSE(stream->contains(QByteArray::fromHex(fToken.toLatin1())));
            if (!webSocket)
                continue;
            for (const char* hint : {"SceneUpdate", "NumberedUpdate", "Join", "Mirror"})
                EXPECT_FALSE(stream->contains(hint)) << hint;
            for (const TSceneAction& action : fApplied)
                ASSERT_FALSE(stream->contains(EncodeAction(action))) << int(action.Action);
        }
    }
    ASSERT_EQ(webSockets, 1);

    const std::size_t applied = fApplied.size();
    const std::uint32_t actions = fWindow->Scene()->ActionCount();
    std::vector<TSceneAction> expected = OpeningPen();
    expected.push_back(Stroke(SeenPoints(last)));
    ExpectWindowShows(expected);
    TWebPadLog log;
    for (const auto& record : proxy.Records()) {
        if (!record->FromClient.startsWith("GET /link "))
            continue;
        // The upgrade, then, once the desktop's challenge has come, all that followed it.
        const qsizetype upgrade = record->FromClient.indexOf("\r\n\r\n") + 4;
        QTcpSocket replay;
        QByteArray received;
        QObject::connect(&replay, &QTcpSocket::readyRead, [&] { received += replay.readAll(); });
        replay.connectToHost(QHostAddress::LocalHost, fPort);
        replay.write(record->FromClient.left(upgrade));
        ASSERT_TRUE(WaitUntil([&] {
            const qsizetype end = received.indexOf("\r\n\r\n");
            return end >= 0 && received.size() >= end + 4 + 2 + WebPadSeal::ChallengeSize;
        }));
        replay.write(record->FromClient.mid(upgrade));
        ASSERT_TRUE(
            WaitUntil([&] { return replay.state() == QAbstractSocket::UnconnectedState; }, 30s));
    }
    EXPECT_EQ(log.Lines().filter(QStringLiteral("refused: wrong token")).size(), 1)
        << qPrintable(log.Lines().join('\n'));
    // Whatever the server had queued for this thread was queued before this.
    bool barrier = false;
    QMetaObject::invokeMethod(
        qApp, [&] { barrier = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(WaitUntil([&] { return barrier; }));
    EXPECT_EQ(fApplied.size(), applied);
    EXPECT_EQ(fWindow->Scene()->ActionCount(), actions);
    ExpectWindowShows(expected);
}

// With the link's certificate, the page and its WebSocket come over TLS: the address printed
// is https, and the pad draws over wss (the browser told to take the self-signed certificate).
TEST_F(WebPad, DrawsOverTlsWithTheLinksCertificate)
{
    QString error;
    fTls = TLinkCertificate::CreateTransient(error);
    ASSERT_TRUE(fTls) << qPrintable(error);
    fServer.reset();
    StartServer();
    EXPECT_TRUE(fServer->Addresses().value(0).startsWith(QStringLiteral("https://")))
        << qPrintable(fServer->Addresses().value(0));
    OpenPad();
    EXPECT_EQ(
        fBrowser.Command({{"cmd", "eval"}, {"expression", "socket.url"}}).value("value").toString(),
        QStringLiteral("wss://127.0.0.1:%1/link").arg(fPort));
    ExpectAStrokeStillDraws();
}

// With the token kept beside the desktop's identity, a page that joined before a restart is
// still let in after it, on its own, with the address it was opened with.
TEST_F(WebPad, APageStaysLetInAcrossARestart)
{
    RestartWithKeptToken();
    const QString kept = fServer->Token();
    OpenPad(Address(kept));
    fServer.reset();
    fBrowser.Command({{"cmd", "wait"}, {"state", "disconnected"}});
    StartServer();
    EXPECT_EQ(fServer->Token(), kept);
    ExpectAStrokeStillDraws();
}

// "New address" on the strip's panel: the page open with the old token is closed and told the
// address changed, as is a page opened with it again; the panel shows the new address at once,
// and a page opened with it draws.
TEST_F(WebPad, NewAddressShutsOutTheOldPagesAndLetsInTheNew)
{
    RestartWithKeptToken();
    const QString old = fServer->Token();
    OpenPad(Address(old));
    auto* button = new TWebPadButton(fServer.get());
    fWindow->AddStripButton(button);
    button->click();
    ASSERT_TRUE(WaitUntil([&] { return button->Panel() && button->Panel()->isVisible(); }));
    const QString shownBefore = button->Panel()->Address();
    auto* renew = button->Panel()->findChild<QPushButton*>(QStringLiteral("webPadNewAddress"));
    ASSERT_NE(renew, nullptr);
    renew->click();

    const QString token = fServer->Token();
    EXPECT_NE(token, old);
    EXPECT_EQ(button->Panel()->Address(), fServer->Addresses().value(0));
    EXPECT_EQ(button->Panel()->Address(), QString(shownBefore).replace(old, token));
    QString kept, error;
    ASSERT_TRUE(WebPadToken::Read(fTokenFile, kept, error)) << qPrintable(error);
    EXPECT_EQ(kept, token);

    EXPECT_TRUE(Refusal(0).contains(TWebPadServer::AddressChangedText)) << qPrintable(Refusal(0));
    fBrowser.Command({{"cmd", "open"}, {"url", Address(old)}});
    EXPECT_TRUE(Refusal(1).contains(TWebPadServer::AddressChangedText)) << qPrintable(Refusal(1));
    OpenPad(Address(token));
    ExpectAStrokeStillDraws();
    EXPECT_TRUE(WaitUntil([&] { return fServer->ConnectedPads() == 1; }));
}

// A new token asked for at start (--new-web-token) replaces the one kept: a page opened with that
// one is told the address changed when it comes back, and a page with the new one draws.
TEST_F(WebPad, ANewTokenAtStartShutsOutThePagesOfTheOneKept)
{
    RestartWithKeptToken();
    const QString old = fServer->Token();
    OpenPad(Address(old));
    fServer.reset();
    fBrowser.Command({{"cmd", "wait"}, {"state", "disconnected"}});
    fNewToken = true;
    StartServer();
    const QString token = fServer->Token();
    EXPECT_NE(token, old);
    QString kept, error;
    ASSERT_TRUE(WebPadToken::Read(fTokenFile, kept, error)) << qPrintable(error);
    EXPECT_EQ(kept, token);
    EXPECT_TRUE(Refusal(0).contains(TWebPadServer::AddressChangedText)) << qPrintable(Refusal(0));
    OpenPad(Address(token));
    ExpectAStrokeStillDraws();
}

// The token kept in a data folder of the test's own, through servers that start and stop.
class WebPadTokenFile : public ::testing::Test
{
protected:
    // A server started with the kept token, or with `token` when one is given; null when it does
    // not start, with why in fError.
    std::unique_ptr<TWebPadServer> Start(bool newToken = false, const QString& token = {})
    {
        TWebPadSettings settings;
        settings.Port = 0;
        settings.Token = token;
        settings.TokenFile = fFile;
        settings.NewToken = newToken;
        auto server = std::make_unique<TWebPadServer>(std::move(settings), &fSession);
        fError.clear();
        if (!server->Start(fError))
            return nullptr;
        return server;
    }
    // The file's permission bits, as stat gives them (of a link, its own); -1 without a file.
    static int Mode(const QString& path)
    {
        struct stat status;
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0
                   ? int(status.st_mode & 07777)
                   : -1;
    }
    static QByteArray Bytes(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir fHome;
    QString fFolder = fHome.filePath(QStringLiteral("identity"));
    QString fFile = WebPadToken::FileIn(fFolder);
    QString fError;
    TSceneReceiver fReceiver; // goes after the servers, which each test ends
    TDrawingSession fSession{fReceiver};
};

// The first start makes a token and keeps it, in a file and a folder only their owner may read;
// the next start takes it again. A new one asked for replaces it.
TEST_F(WebPadTokenFile, TheTokenIsKeptAcrossStartsForItsOwnerOnly)
{
    auto first = Start();
    ASSERT_TRUE(first) << qPrintable(fError);
    const QString token = first->Token();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(token).hasMatch());
    EXPECT_EQ(Mode(fFile), 0600);
    EXPECT_EQ(Mode(fFolder), 0700);
    EXPECT_EQ(Bytes(fFile), token.toLatin1() + '\n');
    first.reset();

    auto second = Start();
    ASSERT_TRUE(second) << qPrintable(fError);
    EXPECT_EQ(second->Token(), token);
    second.reset();

    auto renewed = Start(true);
    ASSERT_TRUE(renewed) << qPrintable(fError);
    EXPECT_NE(renewed->Token(), token);
    EXPECT_EQ(Bytes(fFile), renewed->Token().toLatin1() + '\n');
    EXPECT_EQ(Mode(fFile), 0600);
}

// A token given (--web-token, QUENDEL_WEB_TOKEN) is used for that run and kept nowhere: the kept
// one is there again at the next start.
TEST_F(WebPadTokenFile, ATokenGivenIsUsedButNotKept)
{
    auto given = Start(false, Token);
    ASSERT_TRUE(given) << qPrintable(fError);
    EXPECT_EQ(given->Token(), Token);
    EXPECT_FALSE(QFileInfo::exists(fFile));
    given.reset();

    const QString kept = Start()->Token();
    auto again = Start(false, Token);
    ASSERT_TRUE(again) << qPrintable(fError);
    EXPECT_EQ(again->Token(), Token);
    EXPECT_EQ(Bytes(fFile), kept.toLatin1() + '\n');
}

// A kept token that others could read is made private again, with a warning, and used, as the
// link identity's key is.
TEST_F(WebPadTokenFile, AFileOthersCouldReadIsMadePrivateAsTheIdentitysKeyIs)
{
    QString error;
    ASSERT_TRUE(TLinkCertificate::LoadOrCreate(fFolder, error)) << qPrintable(error);
    const QString key = QDir(fFolder).filePath(QLatin1String(TLinkCertificate::KeyFile));
    const QString kept = Start()->Token();
    for (const QString& path : {key, fFile})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);

    ASSERT_TRUE(TLinkCertificate::LoadOrCreate(fFolder, error)) << qPrintable(error);
    auto server = Start();
    ASSERT_TRUE(server) << qPrintable(fError);
    EXPECT_EQ(server->Token(), kept);
    EXPECT_EQ(Mode(key), 0600);
    EXPECT_EQ(Mode(fFile), 0600);
}

// What is not a file holding a token is refused, and kept; a new token asked for
// replaces it with a file of its own (a symbolic link itself, not what it points to).
TEST_F(WebPadTokenFile, WhatIsNotAKeptTokenIsRefusedUntilANewOneIsAsked)
{
    const QString elsewhere = fHome.filePath(QStringLiteral("elsewhere"));
    const struct
    {
        const char* What;
        std::function<bool()> Make;
        const char* Says;
    } cases[] = {
        {"a symbolic link", [&] { return QFile::link(elsewhere, fFile); }, "symbolic link"},
        {"not a token",
         [&] {
             QFile file(fFile);
             return file.open(QIODevice::WriteOnly) && file.write("not a token!\n") > 0;
         },
         "holds no web pad token"},
        {"a folder", [&] { return QDir().mkpath(fFile); }, "not a regular file"},
    };
    QFile target(elsewhere);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly) && target.write("0123456789abcdef\n") > 0);
    target.close();
    for (const auto& c : cases) {
        QDir(fFolder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(fFolder) && c.Make()) << c.What;
        const QByteArray held = Bytes(fFile);
        EXPECT_FALSE(Start()) << c.What;
        EXPECT_TRUE(fError.contains(QLatin1String(c.Says))) << qPrintable(fError);
        EXPECT_EQ(Bytes(fFile), held) << c.What;

        if (QFileInfo(fFile).isDir())
            continue; // a folder is not replaced by a file
        auto renewed = Start(true);
        ASSERT_TRUE(renewed) << c.What << ": " << qPrintable(fError);
        EXPECT_FALSE(QFileInfo(fFile).isSymLink()) << c.What;
        EXPECT_EQ(Bytes(fFile), renewed->Token().toLatin1() + '\n') << c.What;
        EXPECT_EQ(Mode(fFile), 0600) << c.What;
    }
    EXPECT_EQ(Bytes(elsewhere), "0123456789abcdef\n") << "a link's target is never written";
}

// Destroying the server while a pad floods it: once the destructor has returned, no action of it
// is applied any more, however many were on their way.
TEST_F(WebPad, NothingOfTheServerRunsOnceItIsDestroyed)
{
    OpenPad();
    fApplied.clear();
    // Fill colour changes, which draw nothing, sent without end: the flood is still under way
    // when the server goes, however fast this side applies them.
    fBrowser.Command({{"cmd", "eval"},
                      {"expression", "setInterval(() => { for (let i = 0; i < 20; ++i) "
                                     "sendResource('SceneUpdate', encodeAction(2, i, [])); }, "
                                     "1); 0"}});
    ASSERT_TRUE(WaitUntil([&] { return fApplied.size() > 100; }));
    fServer.reset();
    const std::size_t applied = fApplied.size();
    // Whatever the server had queued for this thread was queued before this.
    bool barrier = false;
    QMetaObject::invokeMethod(
        qApp, [&] { barrier = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(WaitUntil([&] { return barrier; }));
    EXPECT_EQ(fApplied.size(), applied);
}

// Only the pad's own files are served, each as what it is.
TEST_F(WebPad, ServesThePadFilesOnly)
{
    OpenPad();
    const struct
    {
        const char* Path;
        int Status;
        const char* Type;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/pad.js", 200, "text/javascript; charset=utf-8"},
        {"/pad.css", 200, "text/css; charset=utf-8"},
        {"/index.html", 404, nullptr},
        {"/../../etc/passwd", 404, nullptr},
        {"/webpad/", 404, nullptr},
    };
    for (const auto& c : cases) {
        const QJsonObject answer =
            fBrowser.Command({{"cmd", "fetch"}, {"url", QString::fromLatin1(c.Path)}});
        const QJsonObject value = answer.value("value").toObject();
        EXPECT_EQ(value.value("status").toInt(), c.Status) << c.Path;
        if (c.Type) {
            EXPECT_EQ(value.value("type").toString(), QString::fromLatin1(c.Type)) << c.Path;
        }
    }
}

// The pad's drawing area keeps the shape of the desktop's canvas as the window is resized and
// goes full screen, and fills the page's area in one direction.
TEST_F(WebPad, DrawingAreaFollowsTheDesktopsCanvas)
{
    OpenPad();
    const auto waitForShape = [&](QSize canvas) {
        // Until the canvas has the desktop's shape, to the pixel its size is rounded to.
        const QString fits = QStringLiteral(R"(new Promise((resolve) => {
            const check = () => {
                const c = document.getElementById('pad').getBoundingClientRect();
                const a = document.getElementById('area').getBoundingClientRect();
                if (Math.abs(c.width * %2 - c.height * %1) <= Math.max(%1, %2))
                    resolve([c.width, c.height, a.width, a.height]);
                else
                    requestAnimationFrame(check);
            };
            check();
        }))")
                                 .arg(canvas.width())
                                 .arg(canvas.height());
        const QJsonArray sizes =
            fBrowser.Command({{"cmd", "eval"}, {"expression", fits}}).value("value").toArray();
        ASSERT_EQ(sizes.size(), 4) << canvas.width() << "x" << canvas.height();
        const double width = sizes[0].toDouble(), height = sizes[1].toDouble();
        const double areaWidth = sizes[2].toDouble(), areaHeight = sizes[3].toDouble();
        EXPECT_LE(width, areaWidth);
        EXPECT_LE(height, areaHeight);
        EXPECT_TRUE(areaWidth - width < 1 || areaHeight - height < 1)
            << width << "x" << height << " in " << areaWidth << "x" << areaHeight;
    };
    waitForShape(fWindow->size());
    for (const QSize size : {QSize(900, 300), QSize(300, 700)}) {
        fWindow->resize(size);
        ASSERT_TRUE(WaitUntil([&] { return fWindow->size() == size; }));
        waitForShape(size);
    }
    fWindow->btnFullScreen->click();
    ASSERT_TRUE(WaitUntil([&] { return fWindow->geometry() == fWindow->screen()->geometry(); }));
    waitForShape(fWindow->size());
    // A stroke still lands where it was drawn, on the new canvas.
    const QJsonObject stroke = Input(PointerStroke("mouse", {{0.2, 0.3}, {0.7, 0.5}}));
    Settle();
    std::vector<TSceneAction> expected = OpeningPen();
    expected.push_back(Stroke(SeenPoints(stroke)));
    TScene scene;
    for (const TSceneAction& action : expected)
        scene.AddAction(action);
    // The surface, which fills the screen: the way out of full screen may still be said over it.
    EXPECT_EQ(
        DifferingPixels(fWindow->viewport->grab().toImage().convertToFormat(QImage::Format_RGB32),
                        RenderedScene(scene, fWindow->size())),
        0);
}

QRectF RectOf(const QJsonValue& value)
{
    const QJsonObject rect = value.toObject();
    return {rect.value("left").toDouble(), rect.value("top").toDouble(),
            rect.value("width").toDouble(), rect.value("height").toDouble()};
}

// Where the pictures of the pad go: beside the test program, in the build's output.
QString ShotPath(const QString& name)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(name + QStringLiteral(".png"));
}

// A phone held both ways and a tablet, as the browser emulates them (touch, the viewport meta).
struct TScreenSize
{
    const char* Name;
    int Width;
    int Height;
};

void PrintTo(const TScreenSize& size, std::ostream* out)
{
    *out << size.Name << " " << size.Width << "x" << size.Height;
}

class WebPadScreens : public WebPad, public ::testing::WithParamInterface<TScreenSize>
{};

// On a hand-held screen the drawing takes all the room its shape allows, whichever way the
// screen is held; every control is at least 44x44 CSS pixels, beside the drawing and on the
// screen; the desktop's name and the connection's state show, small; the chosen colour and
// width are pressed; axe-core finds nothing serious. The picture stays in the build's output.
TEST_P(WebPadScreens, TheDrawingFillsTheScreenAndTheControlsFitAFinger)
{
    const TScreenSize screen = GetParam();
    fBrowser.Command({{"cmd", "open"},
                      {"url", Address()},
                      {"width", screen.Width},
                      {"height", screen.Height},
                      {"mobile", true}});
    ASSERT_EQ(fBrowser.Command({{"cmd", "wait"}, {"state", "connected"}}).value("desktop"),
              QStringLiteral("Test desk"));
    const QSize desk = fWindow->size();
    // The canvas has the desktop's shape once the band, sent after the size, is shown.
    Until(QStringLiteral("!document.getElementById('band').hidden"));
    const QJsonObject page = Measure();
    const QString path = ShotPath(QStringLiteral("webpad-") + QString::fromLatin1(screen.Name));
    const QImage shot = Shot(path);
    ASSERT_EQ(shot.size(), QSize(screen.Width, screen.Height)) << qPrintable(path);

    const QRectF view(0, 0, screen.Width, screen.Height);
    const QRectF canvas = RectOf(page.value("canvas"));
    std::printf("%s %dx%d: drawing area %gx%g at (%g, %g) for a desktop canvas of %dx%d: %s\n",
                screen.Name, screen.Width, screen.Height, canvas.width(), canvas.height(),
                canvas.left(), canvas.top(), desk.width(), desk.height(), qPrintable(path));
    EXPECT_TRUE(view.contains(canvas)) << canvas.width() << "x" << canvas.height();
    EXPECT_LE(std::abs(canvas.width() * desk.height() - canvas.height() * desk.width()),
              std::max(desk.width(), desk.height()));
    // It fills the screen's width or its height, to the pixel its size is rounded to.
    EXPECT_TRUE(screen.Width - canvas.width() <= 2 || screen.Height - canvas.height() <= 2)
        << canvas.width() << "x" << canvas.height() << " on " << screen.Width << "x"
        << screen.Height;
    const QJsonObject scroll = page.value("scroll").toObject();
    EXPECT_LE(scroll.value("width").toInt(), screen.Width);
    EXPECT_LE(scroll.value("height").toInt(), screen.Height);

    for (const char* label : {"desktop", "state"}) {
        const QRectF rect = RectOf(page.value(QLatin1String(label)));
        EXPECT_FALSE(rect.isEmpty()) << label;
        EXPECT_TRUE(view.contains(rect)) << label;
        EXPECT_LE(rect.height(), 20) << label;
    }

    const QJsonArray controls = page.value("controls").toArray();
    EXPECT_GE(controls.size(), 15);
    std::map<QString, QStringList> pressed;
    for (const QJsonValue& value : controls) {
        const QJsonObject control = value.toObject();
        const QString id = control.value("id").toString();
        const QRectF rect = RectOf(control);
        EXPECT_GE(rect.width(), 44) << qPrintable(id);
        EXPECT_GE(rect.height(), 44) << qPrintable(id);
        EXPECT_TRUE(view.contains(rect)) << qPrintable(id);
        EXPECT_FALSE(rect.intersects(canvas)) << qPrintable(id);
        if (control.value("pressed").toString() == QStringLiteral("true"))
            pressed[control.value("group").toString()].append(id);
    }
    EXPECT_EQ(pressed["Pen colour"], QStringList{QStringLiteral("#ffffff")});
    EXPECT_EQ(pressed["Pen width"], QStringList{QStringLiteral("4")});
    EXPECT_EQ(pressed["Tool"], QStringList{QStringLiteral("toolPen")});

    for (const QJsonValue& value :
         fBrowser.Command({{"cmd", "axe"}}).value("violations").toArray()) {
        const QJsonObject violation = value.toObject();
        const QString impact = violation.value("impact").toString();
        EXPECT_TRUE(impact != QStringLiteral("serious") && impact != QStringLiteral("critical"))
            << qPrintable(violation.value("id").toString()) << " (" << qPrintable(impact)
            << "): " << qPrintable(violation.value("help").toString()) << " at "
            << qPrintable(QJsonDocument(violation.value("targets").toArray()).toJson());
    }
}

INSTANTIATE_TEST_SUITE_P(HandHeld, WebPadScreens,
                         ::testing::Values(TScreenSize{"phone-portrait", 390, 844},
                                           TScreenSize{"phone-landscape", 844, 390},
                                           TScreenSize{"tablet", 820, 1180}),
                         [](const auto& info) {
                             QString name = QString::fromLatin1(info.param.Name);
                             return name.remove(QLatin1Char('-')).toStdString();
                         });

// The chosen colour and width look chosen, and say so: a swatch or a width button looks
// different once tapped and is the only one pressed of its group; a colour from the picker
// leaves no swatch pressed.
TEST_F(WebPad, TheChosenColourAndWidthShowAsChosen)
{
    OpenPad();
    QTemporaryDir pictures;
    const auto pressed = [&](const QString& selector) {
        return fBrowser
            .Command({{"cmd", "eval"},
                      {"expression", QStringLiteral("document.querySelector(\"%1\")"
                                                    ".getAttribute('aria-pressed')")
                                         .arg(selector)}})
            .value("value")
            .toString();
    };
    for (const auto& [selector, other] : {std::pair{SwatchSelector(Blue), SwatchSelector(Red)},
                                          std::pair{WidthSelector(32), WidthSelector(8)}}) {
        EXPECT_EQ(pressed(selector), QStringLiteral("false")) << qPrintable(selector);
        const QImage before = Shot(pictures.filePath(QStringLiteral("before.png")), selector);
        fBrowser.Command({{"cmd", "click"}, {"selector", selector}});
        const QImage after = Shot(pictures.filePath(QStringLiteral("after.png")), selector);
        ASSERT_FALSE(before.isNull()) << qPrintable(selector);
        EXPECT_NE(before, after) << qPrintable(selector);
        EXPECT_EQ(pressed(selector), QStringLiteral("true")) << qPrintable(selector);
        EXPECT_EQ(pressed(other), QStringLiteral("false")) << qPrintable(other);
    }
    fBrowser.Command({{"cmd", "value"}, {"selector", "#penColor"}, {"value", "#123456"}});
    EXPECT_EQ(pressed(SwatchSelector(Blue)), QStringLiteral("false"));
    const QJsonObject stroke = Input(PointerStroke("mouse", {{0.2, 0.3}, {0.7, 0.5}}));
    Settle();
    ExpectWindowShows(
        {Control(saStrokeColor, 0xff123456), Control(saPenWidth, 32), Stroke(SeenPoints(stroke))});
}

// The rows the desktop's strip hides on its windowed screen are shaded on the pad, with a word
// of why, while the strip shows; in full screen there is no band.
TEST_F(WebPad, TheStripBandIsShadedWhileTheDesktopShowsItsStrip)
{
    OpenPad();
    const QString shown = QStringLiteral("!document.getElementById('band').hidden");
    Until(shown);
    const QJsonObject page = Measure();
    const QRectF canvas = RectOf(page.value("canvas"));
    const QRectF band = RectOf(page.value("band"));
    EXPECT_NEAR(band.height(), canvas.height() * TfrmMain::ControlHeight / fWindow->height(), 1);
    EXPECT_NEAR(band.bottom(), canvas.bottom(), 0.5);
    EXPECT_NEAR(band.left(), canvas.left(), 0.5);
    EXPECT_NEAR(band.width(), canvas.width(), 0.5);
    EXPECT_TRUE(page.value("bandText").toString().contains(QStringLiteral("strip")));
    // Shaded: the background shows darker there than just above it.
    QTemporaryDir pictures;
    const QImage shot = Shot(pictures.filePath(QStringLiteral("band.png")));
    const QPoint inBand(int(band.left()) + 2, int(band.center().y()));
    const QPoint above(int(band.left()) + 2, int(band.top()) - 4);
    EXPECT_EQ(shot.pixel(above), qRgb(0, 128, 0));
    EXPECT_LT(qGreen(shot.pixel(inBand)), 100);

    fWindow->btnFullScreen->click();
    ASSERT_TRUE(WaitUntil([&] { return fWindow->geometry() == fWindow->screen()->geometry(); }));
    Until(QStringLiteral("document.getElementById('band').hidden"));
    QTest::keyClick(fWindow, Qt::Key_Escape);
    ASSERT_FALSE(fWindow->FullScreenMode());
    Until(shown);
}

// A page the desktop refuses, or one without a token, shows only what happened and what to do,
// in the middle of the screen; it has nothing to draw on, and strokes across it keep nothing and
// send nothing.
TEST_F(WebPad, ARefusedPageShowsOnlyWhatToDoAndCannotDraw)
{
    const struct
    {
        const char* Token;
        QStringList Says; // the desktop's reason too, when it gave one
    } cases[] = {{"not-the-token", {"no longer valid", "wrong access token", "Scan"}},
                 {"", {"no access token", "Scan"}}};
    for (const auto& c : cases) {
        fBrowser.Command({{"cmd", "open"},
                          {"url", Address(QString::fromLatin1(c.Token))},
                          {"width", 390},
                          {"height", 844},
                          {"mobile", true}});
        const QJsonObject state = fBrowser.Command({{"cmd", "wait"}, {"state", "refused"}});
        const QString message = state.value("message").toString();
        for (const QString& words : c.Says)
            EXPECT_TRUE(message.contains(words)) << qPrintable(message);
        Shot(ShotPath(QStringLiteral("webpad-refused-%1").arg(c.Token[0] ? "token" : "no-token")));
        const QJsonObject page = Measure();
        EXPECT_TRUE(RectOf(page.value("canvas")).isNull()) << c.Token;
        EXPECT_TRUE(page.value("controls").toArray().isEmpty()) << c.Token;
        const QPointF middle = RectOf(page.value("messageText")).center();
        EXPECT_NEAR(middle.x(), 390 / 2, 2) << c.Token;
        EXPECT_NEAR(middle.y(), 844 / 2, 40) << c.Token;

        QJsonArray strokes = PointerStroke("mouse", {{0.2, 0.3}, {0.5, 0.5}, {0.8, 0.6}});
        for (const QJsonValue& step :
             QJsonArray{TouchStep("start", {{0.3, 0.6}}), TouchStep("move", {{0.6, 0.7}}),
                        TouchStep("end", {})})
            strokes.append(step);
        fBrowser.Command({{"cmd", "input"}, {"steps", strokes}, {"of", "page"}});
        EXPECT_EQ(fBrowser.Command({{"cmd", "eval"}, {"expression", "stored.length"}})
                      .value("value")
                      .toInt(),
                  0)
            << c.Token;
    }
    EXPECT_EQ(fServer->ConnectedPads(), 0);
    EXPECT_TRUE(fApplied.empty());
}

// The pad is served while the UI thread is busy: the server does not wait for it.
TEST_F(WebPad, ServesWhileTheUiThreadIsBusy)
{
    // This thread serves no event until the page has come over a socket of another thread.
    auto page = std::async(std::launch::async, [port = fPort] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(30000))
            return QByteArray();
        socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        while (!answer.contains("</html>") && socket.waitForReadyRead(30000))
            answer += socket.readAll();
        return answer;
    });
    ASSERT_EQ(page.wait_for(60s), std::future_status::ready);
    const QByteArray answer = page.get();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(80).constData();
    EXPECT_TRUE(answer.contains("pad.js"));
}

// Bad input through the WebSocket costs only its own connection, with a reason; the pad beside
// it keeps drawing.
TEST_F(WebPad, BadInputCostsOnlyItsConnection)
{
    OpenPad();
    fApplied.clear(); // the pad bringing the desktop level
    // Joined as the page joins; `seal(frame)` seals the probe's next frame.
    const QString probe = QStringLiteral(R"(new Promise((resolve) => {
        const socket = new WebSocket(`ws://${location.host}/link`);
        socket.binaryType = 'arraybuffer';
        let session = null;
        const seal = (frame) => session.send.seal(frame);
        let sent = false;
        socket.onmessage = (message) => {
            if (!session) {
                session = PadSeal.join(token(), new Uint8Array(message.data));
                socket.send(session.answer);
                return;
            }
            session.receive.open(new Uint8Array(message.data));
            if (sent) return;
            sent = true;
            %1
        };
        socket.onclose = (event) => resolve(event.code + ' ' + event.reason);
    }))");
    const struct
    {
        const char* Name;
        const char* Send;
        const char* Code;
    } cases[] = {
        {"text", "socket.send('hello');", "1003"},
        {"oversized", "socket.send(new Uint8Array(16 * 1024 * 1024 + 64));", "1009"},
        {"not a frame", "socket.send(seal(new Uint8Array([0x42, 0, 0, 0, 1])));", "1002"},
        {"not sealed",
         "socket.send(new Uint8Array([5, 0, 0, 0, 7, 1, 5, 79, 116, 104, 101, 114]));",
         "1002 frame rejected: a message of 12 bytes does not open"},
        {"replayed",
         "const sealed = seal(new Uint8Array([5, 0, 0, 0, 7, 1, 5, 79, 116, 104, 101, 114]));"
         "socket.send(sealed); socket.send(sealed);",
         "1002 frame rejected: a message of 28 bytes does not open"},
        {"out of order",
         "const first = seal(new Uint8Array([5, 0, 0, 0, 7, 1, 5, 79, 116, 104, 101, 114]));"
         "socket.send(seal(new Uint8Array([5, 0, 0, 0, 8, 1, 5, 79, 116, 104, 101, 114])));",
         "1002 frame rejected: a message of 28 bytes does not open"},
        // A SceneUpdate whose action claims more points than it carries.
        {"malformed action",
         "const hint = new TextEncoder().encode('SceneUpdate');"
         "const f = new Uint8Array(5 + 2 + hint.length + 12); f[0] = 5; f[4] = 1; f[5] = 1;"
         "f[6] = hint.length; f.set(hint, 7); f[7 + hint.length] = 1;"
         "f[7 + hint.length + 8] = 9; socket.send(seal(f));",
         "1000"},
        // Twenty thousand well-formed fill colour changes at once, which draw nothing; the page
        // closes once all are acknowledged (frames still waiting at a close are dropped).
        {"flood",
         "const hint = new TextEncoder().encode('SceneUpdate');"
         "let acks = 0;"
         "socket.onmessage = (m) => {"
         "  if (session.receive.open(new Uint8Array(m.data))[0] === 0x85 && ++acks === 20000)"
         "    socket.close(); };"
         "for (let i = 1; i <= 20000; ++i) {"
         "  const f = new Uint8Array(5 + 2 + hint.length + 12); f[0] = 5;"
         "  new DataView(f.buffer).setUint32(1, i); f[5] = 1; f[6] = hint.length;"
         "  f.set(hint, 7); f[7 + hint.length] = 2; socket.send(seal(f));"
         "}",
         "1000"},
    };
    for (const auto& c : cases) {
        const QJsonObject answer = fBrowser.Command(
            {{"cmd", "eval"}, {"page", 0}, {"expression", probe.arg(QString::fromLatin1(c.Send))}});
        EXPECT_TRUE(answer.value("value").toString().startsWith(QString::fromLatin1(c.Code)))
            << c.Name << ": " << qPrintable(answer.value("value").toString());
    }
    // Nothing of the bad input was applied; every action of the flood was.
    EXPECT_EQ(fApplied.size(), 20000u);
    EXPECT_TRUE(std::all_of(fApplied.begin(), fApplied.end(),
                            [](const TSceneAction& a) { return a.Action == saFillColor; }));
    ExpectAStrokeStillDraws();
}

} // namespace

namespace {

// A WebSocket opened by hand from a chosen loopback address, as a guesser's would be. Its calls
// block: the server does not need this thread.
class TRawPad
{
public:
    static constexpr int Text = 1, Binary = 2, Close = 8;
    static constexpr int ProtocolError = 1002, PolicyViolated = 1008, TooBig = 1009;

    TRawPad(const char* from, quint16 port)
    {
        fSocket.bind(QHostAddress(QString::fromLatin1(from)));
        fSocket.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(fSocket.waitForConnected(30000)) << from;
        fSocket.write("GET /link HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_TRUE(fSocket.waitForBytesWritten(30000));
    }

    // The server's answer to the upgrade: true when it switched to WebSocket.
    bool Upgraded()
    {
        while (!fBuffer.contains("\r\n\r\n") && fSocket.waitForReadyRead(30000))
            fBuffer += fSocket.readAll();
        const qsizetype end = fBuffer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const bool switched = fBuffer.startsWith("HTTP/1.1 101");
        fBuffer.remove(0, end + 4);
        return switched;
    }
    // Answers the desktop's challenge as a pad that knows `token` would; false when no
    // challenge came.
    bool Answer(const QString& token)
    {
        const std::optional<QByteArray> challenge = Challenge();
        if (!challenge)
            return false;
        fPadNonce = WebPadSeal::Random(WebPadSeal::PadNonceSize);
        fKeys = WebPadSeal::Keys(token, *challenge, fPadNonce);
        SendMasked(Binary, fPadNonce + WebPadSeal::Proof(token, *challenge, fPadNonce));
        return true;
    }
    // Answers the challenge with a message of its own making.
    bool Answer(int opcode, const QByteArray& payload)
    {
        if (!Challenge())
            return false;
        SendMasked(opcode, payload);
        return true;
    }
    // Whether a message has come after the challenge, without waiting for one.
    bool Answered()
    {
        fBuffer += fSocket.readAll();
        return !fBuffer.isEmpty();
    }
    // The first message after the challenge: its opcode and, for a close, its code; for a
    // binary message, whether it opens as the desktop's first sealed one.
    std::pair<int, int> FirstMessage()
    {
        const auto [opcode, payload] = NextMessage();
        if (opcode == Close)
            return {opcode, payload.size() >= 2 ? quint8(payload[0]) << 8 | quint8(payload[1]) : 0};
        if (opcode == Binary)
            return {
                opcode,
                TWebPadSession(fKeys.PadToDesktop, fKeys.DesktopToPad).Open(payload).has_value()};
        return {opcode, 0};
    }

    // Sends `frame` sealed, as the page's next message.
    void SendFrame(const QByteArray& frame)
    {
        if (!fSession)
            fSession.emplace(fKeys.PadToDesktop, fKeys.DesktopToPad);
        SendMasked(Binary, fSession->Seal(frame));
    }
    // The close the server ended with: its code and reason; -1 when something else came.
    std::pair<int, QByteArray> CloseMessage()
    {
        const auto [opcode, payload] = NextMessage();
        if (opcode != Close || payload.size() < 2)
            return {-1, {}};
        return {quint8(payload[0]) << 8 | quint8(payload[1]), payload.mid(2)};
    }

    // The desktop's next sealed message, opened; empty when none came or it did not open.
    QByteArray NextFrame()
    {
        if (!fSession)
            fSession.emplace(fKeys.PadToDesktop, fKeys.DesktopToPad);
        const auto [opcode, payload] = NextMessage();
        if (opcode != Binary)
            return {};
        return fSession->Open(payload).value_or(QByteArray());
    }

private:
    std::optional<QByteArray> Challenge()
    {
        const auto [opcode, challenge] = NextMessage();
        if (opcode != Binary || challenge.size() != WebPadSeal::ChallengeSize)
            return std::nullopt;
        return challenge;
    }
    // The next message of the server, unmasked and whole: its opcode and payload.
    std::pair<int, QByteArray> NextMessage()
    {
        const auto header = [&]() -> qsizetype {
            if (fBuffer.size() < 2)
                return -1;
            const int length = quint8(fBuffer[1]) & 0x7f;
            const qsizetype size = length < 126 ? 2 : length == 126 ? 4 : 10;
            return fBuffer.size() < size ? -1 : size;
        };
        const auto length = [&]() -> qsizetype {
            const int length = quint8(fBuffer[1]) & 0x7f;
            if (length < 126)
                return length;
            if (length == 126)
                return qFromBigEndian<quint16>(fBuffer.constData() + 2);
            return qsizetype(qFromBigEndian<quint64>(fBuffer.constData() + 2));
        };
        while ((header() < 0 || fBuffer.size() < header() + length()) &&
               fSocket.waitForReadyRead(30000))
            fBuffer += fSocket.readAll();
        if (header() < 0 || fBuffer.size() < header() + length())
            return {-1, {}};
        const int opcode = quint8(fBuffer[0]) & 0x0f;
        const QByteArray payload = fBuffer.mid(header(), length());
        fBuffer.remove(0, header() + length());
        return {opcode, payload};
    }
    // One message as a client sends it: masked (125 bytes at most here).
    void SendMasked(int opcode, const QByteArray& payload)
    {
        const QByteArray mask = WebPadSeal::Random(4);
        QByteArray message;
        message += char(0x80 | opcode);
        message += char(0x80 | payload.size());
        message += mask;
        for (qsizetype i = 0; i < payload.size(); ++i)
            message += char(payload[i] ^ mask[i % 4]);
        fSocket.write(message);
        fSocket.waitForBytesWritten(30000);
    }

    QTcpSocket fSocket;
    QByteArray fBuffer;
    QByteArray fPadNonce;
    WebPadSeal::TKeys fKeys;
    std::optional<TWebPadSession> fSession; // for NextFrame
};

// A web pad server on any free port with the test's token, for raw pads to join.
class WebPadToken : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TWebPadSettings settings;
        settings.Port = 0;
        settings.Token = Token;
        server = std::make_unique<TWebPadServer>(std::move(settings), &session);
        QString error;
        ASSERT_TRUE(server->Start(error)) << qPrintable(error);
        receiver.SetScene(&scene);
    }
    // The server goes before the receiver it applies to.
    void TearDown() override { server.reset(); }

    TScene scene;
    TSceneReceiver receiver;
    TDrawingSession session{receiver};
    std::unique_ptr<TWebPadServer> server;
};

// The band the desktop's strip hides comes after the canvas's size, in the bytes
// docs/protocol.md gives, and again each time it changes.
TEST_F(WebPadToken, TheStripBandComesAfterTheCanvasSizeAndWhenItChanges)
{
    server->SetCanvasSize(QSize(640, 480));
    server->SetStripBand(49);
    TRawPad pad("127.0.0.2", server->Port());
    ASSERT_TRUE(pad.Upgraded());
    ASSERT_TRUE(pad.Answer(Token));
    const auto resource = [](quint32 seq, const QByteArray& hint, const QByteArray& value) {
        QByteArray frame(5, char(0x05));
        qToBigEndian(seq, frame.data() + 1);
        return frame + char(0x01) + char(hint.size()) + hint + value;
    };
    EXPECT_TRUE(pad.NextFrame().contains("DesktopName"));
    EXPECT_EQ(pad.NextFrame().toHex(),
              resource(2, "CanvasSize", QByteArray::fromHex("80020000e0010000")).toHex());
    EXPECT_EQ(pad.NextFrame().toHex(),
              resource(3, "StripBand", QByteArray::fromHex("31000000")).toHex());
    server->SetStripBand(0);
    EXPECT_EQ(pad.NextFrame().toHex(),
              resource(4, "StripBand", QByteArray::fromHex("00000000")).toHex());
}

// A frame as the page sends it: a Resource of kind stream, numbered `seq`.
QByteArray PadResource(quint32 seq, const QByteArray& hint, const QByteArray& value)
{
    QByteArray frame(5, char(0x05));
    qToBigEndian(seq, frame.data() + 1);
    return frame + char(0x01) + char(hint.size()) + hint + value;
}

// Joins as a page whose id is `id`: the greeting, then "Join"; what "Session" said, or nothing.
std::optional<SessionMessages::TSessionState> JoinAs(TRawPad& pad, const QByteArray& id)
{
    if (!pad.Upgraded() || !pad.Answer(Token))
        return std::nullopt;
    for (const char* greeting : {"DesktopName", "CanvasSize", "StripBand"})
        if (!pad.NextFrame().contains(greeting))
            return std::nullopt;
    pad.SendFrame(PadResource(1, "Join", id));
    const QByteArray session = pad.NextFrame();
    const QByteArray hint = QByteArrayLiteral("\x07Session");
    if (session.mid(6, hint.size()) != hint || pad.NextFrame() != QByteArray::fromHex("8500000001"))
        return std::nullopt;
    QString error;
    return SessionMessages::DecodeSession(session.mid(6 + hint.size()), error);
}

// A page that joins again with its id is told what the desktop holds of it and sends only
// what is missing; the connection it had before is closed, and a page with another id joins
// beside it without touching its drawing.
TEST_F(WebPadToken, APadThatComesBackSendsOnlyWhatIsMissing)
{
    const QByteArray id = QByteArray::fromHex("101112131415161718191a1b1c1d1e1f");
    const QByteArray red = EncodeAction(Control(saStrokeColor, 0xFFFF0000));
    const QByteArray stroke = EncodeAction(Stroke({{0.1f, 0.1f}, {0.9f, 0.9f}}));
    const auto numbered = [](quint32 seq, std::uint64_t number, const QByteArray& action) {
        return PadResource(seq, "NumberedUpdate",
                           SessionMessages::EncodeNumberedUpdate(number, action));
    };
    const auto ack = [](quint32 seq) {
        QByteArray frame(5, char(0x85));
        qToBigEndian(seq, frame.data() + 1);
        return frame;
    };
    const TDrawingId drawing = session.DrawingId();
    const quint16 port = server->Port();
    OffMainThread([&] {
        TRawPad first("127.0.0.2", port);
        EXPECT_EQ(JoinAs(first, id), (SessionMessages::TSessionState{drawing, 1, 0, 0}));
        first.SendFrame(numbered(2, 1, red));
        EXPECT_EQ(first.NextFrame(), ack(2));
        first.SendFrame(numbered(3, 2, stroke));
        EXPECT_EQ(first.NextFrame(), ack(3));

        // The same page on another connection: the first one goes, the second one is told.
        TRawPad again("127.0.0.2", port);
        EXPECT_EQ(JoinAs(again, id), (SessionMessages::TSessionState{drawing, 1, 2, 0}));
        EXPECT_EQ(first.CloseMessage(), std::make_pair(int(TRawPad::PolicyViolated),
                                                       TWebPadServer::JoinedAgainText.toUtf8()));
        // Sent again anyway: acknowledged, not drawn; then the next one is.
        again.SendFrame(numbered(2, 1, red));
        EXPECT_EQ(again.NextFrame(), ack(2));
        again.SendFrame(numbered(3, 2, stroke));
        EXPECT_EQ(again.NextFrame(), ack(3));
        again.SendFrame(numbered(4, 3, stroke));
        EXPECT_EQ(again.NextFrame(), ack(4));

        TRawPad other("127.0.0.3", port);
        EXPECT_EQ(JoinAs(other, QByteArray(16, 'x')),
                  (SessionMessages::TSessionState{drawing, 2, 0, 0}));

        // A gap is refused, and the connection closed.
        again.SendFrame(numbered(5, 5, stroke));
        EXPECT_TRUE(
            again.NextFrame().contains("action 5 refused: the desktop holds 1..3 of yours"));
        // Before "Join", a numbered action is refused.
        TRawPad stranger("127.0.0.4", port);
        EXPECT_TRUE(stranger.Upgraded() && stranger.Answer(Token));
        for (int i = 0; i < 3; ++i)
            stranger.NextFrame();
        stranger.SendFrame(numbered(1, 1, stroke));
        EXPECT_TRUE(stranger.NextFrame().contains("\"NumberedUpdate\" before \"Join\""));
        return true;
    });
    EXPECT_EQ(session.Duplicates(), 2u);
    EXPECT_EQ(session.TakenNumbered(), 3u);
    EXPECT_EQ(scene.ActionCount(), 3u);
}

// Wrong tokens from one address are answered later and later; the right token from another
// address meanwhile is answered at once. Shown by order: a slowed refusal has not come when a
// later pad, opened after it was refused, has been let in.
TEST_F(WebPadToken, WrongTokensFromOneAddressAreSlowedDown)
{
    constexpr int Close = TRawPad::Close, Binary = TRawPad::Binary;
    constexpr int PolicyViolated = TRawPad::PolicyViolated;

    // The free wrong guesses, then two already slowed: each refused in the end.
    for (int i = 0; i < LinkLimits::FreeWrongProofs + 2; ++i) {
        TRawPad guess("127.0.0.2", server->Port());
        ASSERT_TRUE(guess.Upgraded());
        ASSERT_TRUE(guess.Answer(QStringLiteral("guess%1").arg(i)));
        EXPECT_EQ(guess.FirstMessage(), std::pair(Close, PolicyViolated)) << i;
    }
    TRawPad slowed("127.0.0.2", server->Port());
    ASSERT_TRUE(slowed.Upgraded());
    ASSERT_TRUE(slowed.Answer(QStringLiteral("one-more-guess")));
    TRawPad rightful("127.0.0.1", server->Port());
    ASSERT_TRUE(rightful.Upgraded());
    ASSERT_TRUE(rightful.Answer(Token));
    EXPECT_EQ(rightful.FirstMessage(), std::pair(Binary, 1)) << "the desktop's name, sealed";
    EXPECT_FALSE(slowed.Answered());
    EXPECT_EQ(slowed.FirstMessage(), std::pair(Close, PolicyViolated));
}

// What is not an answer to the challenge costs its connection at once, and draws nothing.
TEST_F(WebPadToken, WhatIsNotAnAnswerIsRefused)
{
    const struct
    {
        const char* Name;
        int Opcode;
        QByteArray Payload;
        int Code;
    } cases[] = {
        {"shorter", TRawPad::Binary, QByteArray(WebPadSeal::AnswerSize - 1, 'x'),
         TRawPad::ProtocolError},
        {"text", TRawPad::Text, QByteArray(WebPadSeal::AnswerSize, 'x'), TRawPad::ProtocolError},
        {"longer", TRawPad::Binary, QByteArray(WebPadSeal::AnswerSize + 1, 'x'), TRawPad::TooBig},
    };
    for (const auto& c : cases) {
        TRawPad pad("127.0.0.3", server->Port());
        ASSERT_TRUE(pad.Upgraded()) << c.Name;
        ASSERT_TRUE(pad.Answer(c.Opcode, c.Payload)) << c.Name;
        EXPECT_EQ(pad.FirstMessage(), std::pair(TRawPad::Close, c.Code)) << c.Name;
    }
    EXPECT_EQ(server->ConnectedPads(), 0);
}

// Wrong proofs from many addresses, one each, so that none is slowed on its own: past the rate
// allowed for all addresses together, they are checked in turn, which the log says; a pad with
// the right token among them still gets in, and every guess is refused.
TEST(WebPadProofRate, WrongProofsFromManyAddressesAreHeldToOneRate)
{
    // Made first, gone last: the server's network thread logs until the server is gone.
    TWebPadLog log;
    TSceneReceiver receiver;
    TDrawingSession session{receiver};
    TWebPadSettings settings;
    settings.Port = 0;
    settings.Token = Token;
    TWebPadServer server(std::move(settings), &session);
    QString error;
    ASSERT_TRUE(server.Start(error)) << qPrintable(error);

    std::vector<std::unique_ptr<TRawPad>> guesses;
    const int count = TWebPadProofGate::WrongProofsPerSecond + 4;
    ASSERT_LT(count, LinkLimits::MaxHandshaking);
    for (int i = 0; i < count; ++i) {
        const QByteArray from = "127.0.1." + QByteArray::number(i + 1);
        guesses.push_back(std::make_unique<TRawPad>(from.constData(), server.Port()));
        ASSERT_TRUE(guesses.back()->Upgraded());
        ASSERT_TRUE(guesses.back()->Answer(QStringLiteral("guess%1").arg(i)));
    }
    TRawPad rightful("127.0.2.1", server.Port());
    ASSERT_TRUE(rightful.Upgraded());
    ASSERT_TRUE(rightful.Answer(Token));
    EXPECT_EQ(rightful.FirstMessage(), std::pair(TRawPad::Binary, 1));
    for (const auto& guess : guesses)
        EXPECT_EQ(guess->FirstMessage(), std::pair(TRawPad::Close, TRawPad::PolicyViolated));
    // Said when answers begin to wait: again if the turn ran dry meanwhile, as on a slow machine.
    const QStringList lines = log.Lines();
    EXPECT_GE(lines.filter(QStringLiteral("wrong proofs a second from all addresses")).size(), 1)
        << qPrintable(lines.join('\n'));
}

} // namespace

namespace {

// An action the desktop refuses is reported on the page, which reconnects and draws on.
// A page that keeps sending while its connection waits for a busy handler: what waits is bounded.
TEST(WebSocketConnection, FramesWaitingWhilePausedAreBounded)
{
    QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QWebSocket page;
    page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())));
    ASSERT_TRUE(WaitUntil([&] { return server.hasPendingConnections(); }));
    auto* connection = new TWebSocketConnection(
        std::unique_ptr<QWebSocket>(server.nextPendingConnection()), &server);
    connection->SetMaxPayload(LinkWire::MaxFramePayload);
    int handedOver = 0;
    std::optional<QString> closed;
    connection->SetHandlers(
        {{}, [&](TFrame&&) { ++handedOver; }, [&](const QString& why) { closed = why; }});
    connection->SetPaused(true);
    ASSERT_TRUE(WaitUntil([&] { return page.state() == QAbstractSocket::ConnectedState; }));

    QByteArray message(TWebSocketConnection::MessageHeaderSize + 1024 * 1024, '\0');
    message[0] = static_cast<char>(TFrameType::Resource);
    const qint64 messages = LinkLimits::MaxWaitingWebSocketBytes / (1024 * 1024) + 1;
    for (qint64 i = 0; i < messages; ++i)
        page.sendBinaryMessage(message);
    ASSERT_TRUE(WaitUntil([&] { return closed.has_value(); }, 60s));
    EXPECT_TRUE(closed->contains(QStringLiteral("wait to be handled"))) << qPrintable(*closed);
    EXPECT_EQ(handedOver, 0);
    ASSERT_TRUE(WaitUntil([&] { return page.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(page.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

TEST_F(WebPad, ARefusedActionIsShownOnThePage)
{
    OpenPad();
    // Nine points announced, none carried: what a faulty pad might send.
    fBrowser.Command({{"cmd", "eval"},
                      {"expression", "sendEntry(log.add({ bytes: new Uint8Array([1, 0, 0, 0, "
                                     "0, 0, 0, 0, 9, 0, 0, 0]), action: { type: 1, data: 0, "
                                     "points: [] } })); document.body.dataset.state"}});
    const QJsonObject refused = fBrowser.Command(
        {{"cmd", "eval"},
         {"expression", "new Promise((resolve) => { const check = () => { const text = "
                        "document.getElementById('message').textContent; if (text) "
                        "resolve(text); else requestAnimationFrame(check); }; check(); })"}});
    EXPECT_TRUE(refused.value("value").toString().startsWith(
        QStringLiteral("The desktop refused an action: action refused:")))
        << qPrintable(refused.value("value").toString());
    // The refusal cost the connection: the stroke goes once the pad is back.
    fBrowser.Command(
        {{"cmd", "eval"},
         {"expression", "new Promise((resolve) => { const check = () => { if "
                        "(document.body.dataset.connections === '2' && "
                        "document.body.dataset.state === 'connected') resolve(true); else "
                        "requestAnimationFrame(check); }; check(); })"}});
    ExpectAStrokeStillDraws();
}

// Each tab of one desktop draws as a sender of its own: its id is random, kept in the page's
// storage under a name that holds no token, taken back by a reload and by the next tab once
// its tab has closed.
TEST_F(WebPad, EachTabHasAnIdOfItsOwnKeptWithoutTheToken)
{
    OpenPad();
    OpenPad();
    const QString first = Eval(0, QStringLiteral("senderId")).toString();
    const QString second = Eval(1, QStringLiteral("senderId")).toString();
    const QRegularExpression id(QStringLiteral("^[0-9a-f]{32}$"));
    EXPECT_TRUE(id.match(first).hasMatch()) << qPrintable(first);
    EXPECT_TRUE(id.match(second).hasMatch()) << qPrintable(second);
    EXPECT_NE(first, second);
    const QString kept = Eval(0, QStringLiteral("JSON.stringify(localStorage)")).toString();
    EXPECT_TRUE(kept.contains(first) && kept.contains(second)) << qPrintable(kept);
    EXPECT_FALSE(kept.contains(fToken)) << qPrintable(kept);
    EXPECT_TRUE(kept.contains(QStringLiteral("127.0.0.1:%1").arg(fPort))) << qPrintable(kept);

    fBrowser.Command({{"cmd", "reload"}, {"page", 0}});
    fBrowser.Command({{"cmd", "wait"}, {"state", "connected"}, {"page", 0}});
    EXPECT_EQ(Eval(0, QStringLiteral("senderId")).toString(), first);
    fBrowser.Command({{"cmd", "close"}, {"page", 1}});
    // The closed tab's id is free, as the other tabs see it once the storage has told them:
    // freed as the tab went, or, where another tab's heartbeat wrote its claim back over that,
    // once the claim has run out.
    fBrowser.Command(
        {{"cmd", "until"},
         {"page", 0},
         {"expression",
          QStringLiteral("Object.values(localStorage).some((ids) => JSON.parse(ids).some("
                         "({ id, at }) => id === '%1' && Date.now() - at > "
                         "PadSender.ClaimLifetimeMs))")
              .arg(second)}});
    OpenPad();
    EXPECT_EQ(Eval(2, QStringLiteral("senderId")).toString(), second);
}

// A tab whose id joins again on another connection is closed by the desktop: it says why, draws
// no more and does not come back, while the tab that took its id draws on.
TEST_F(WebPad, APadWhoseIdJoinsElsewhereStopsAndSaysWhy)
{
    OpenPad();
    OpenPad();
    // The second tab takes the first one's id, as one whose claim ran out would, and joins again.
    Eval(1, QStringLiteral("senderId = '%1'; socket.close(); 0")
                .arg(Eval(0, QStringLiteral("senderId")).toString()));
    const QString said = Refusal(0);
    EXPECT_TRUE(said.contains(QStringLiteral("another tab"))) << qPrintable(said);
    EXPECT_TRUE(said.contains(QStringLiteral("joined again on another connection")))
        << qPrintable(said);
    EXPECT_FALSE(said.contains(QStringLiteral("Scan"))) << qPrintable(said);
    fBrowser.Command({{"cmd", "wait"}, {"state", "connected"}, {"page", 1}});
    ExpectAStrokeStillDraws();
    EXPECT_EQ(Eval(0, QStringLiteral("document.body.dataset.connections")).toString(),
              QStringLiteral("1"));
    EXPECT_EQ(Eval(0, QStringLiteral("document.body.dataset.state")).toString(),
              QStringLiteral("refused"));
}

// A second pad's arrival leaves the first one's drawing on the desktop; then each pad shows the
// whole drawing, the other's strokes with its own, as the desktop does.
TEST_F(WebPad, TheSecondPadLeavesTheFirstsDrawingAndEachShowsTheOthers)
{
    OpenPad();
    std::vector<TSceneAction> expected = OpeningPen();
    expected.push_back(Stroke(SeenPoints(Input(PointerStroke("mouse", {{0.1, 0.2}, {0.8, 0.3}})))));
    Settle();
    OpenPad();
    SetPen(Blue, 16);
    ExpectWindowShows(expected);
    Settle(0);
    ExpectPageShowsTheDesktop(1);

    expected.push_back(Control(saStrokeColor, Blue));
    expected.push_back(Control(saPenWidth, 16));
    expected.push_back(Stroke(SeenPoints(Input(PointerStroke("mouse", {{0.2, 0.8}, {0.7, 0.5}})))));
    Settle();
    ExpectWindowShows(expected);
    Settle(0);
    ExpectPageShowsTheDesktop(0);
    ExpectPageShowsTheDesktop(1);
    EXPECT_TRUE(OfType(fApplied, saClear).empty());
}

// A pad whose connection drops sends, once it is back, what the desktop does not hold, and
// nothing it holds.
TEST_F(WebPad, AReconnectSendsOnlyWhatWasMissing)
{
    OpenPad();
    std::vector<TSceneAction> expected = OpeningPen();
    expected.push_back(Stroke(SeenPoints(Input(PointerStroke("mouse", {{0.1, 0.2}, {0.8, 0.3}})))));
    Settle();
    const std::uint64_t taken = Taken();
    // The page stays away while it draws: its connection drops and it does not reconnect yet.
    Eval(0, QStringLiteral("window.connectLater = connect; connect = () => {}; socket.close(); 0"));
    fBrowser.Command({{"cmd", "wait"}, {"state", "disconnected"}});
    expected.push_back(Stroke(SeenPoints(Input(PointerStroke("mouse", {{0.2, 0.8}, {0.7, 0.5}})))));
    const int missing =
        Eval(0,
             QStringLiteral("log.entries.filter((entry) => entry.number > %1).length").arg(taken))
            .toInt();
    EXPECT_GT(missing, 0);
    Eval(0, QStringLiteral("connect = connectLater; connect(); 0"));
    Settle();
    EXPECT_EQ(Taken() - taken, std::uint64_t(missing));
    EXPECT_EQ(Duplicates(), 0u);
    ExpectWindowShows(expected);
    EXPECT_TRUE(OfType(fApplied, saClear).empty());
}

// The desktop restarts with its kept token: each page comes back without a new scan and sends
// its drawing again, what it drew meanwhile included; nothing is cleared on the way and every
// pad shows the whole drawing again.
TEST_F(WebPad, ADesktopRestartBringsEveryPadsDrawingBack)
{
    RestartWithKeptToken();
    OpenPad(Address(fServer->Token()));
    // Strokes apart, so that the drawing looks the same whichever pad comes back first.
    std::vector<TSceneAction> expected = OpeningPen();
    expected.push_back(
        Stroke(SeenPoints(Input(PointerStroke("mouse", {{0.1, 0.2}, {0.8, 0.25}})))));
    OpenPad(Address(fServer->Token()));
    SetPen(Blue, 16);
    const std::vector<TSceneAction> second = {
        Control(saStrokeColor, Blue), Control(saPenWidth, 16),
        Stroke(SeenPoints(Input(PointerStroke("mouse", {{0.2, 0.8}, {0.7, 0.7}}))))};
    Settle(0);
    Settle(1);

    StopDesktop();
    for (int page : {0, 1})
        fBrowser.Command({{"cmd", "wait"}, {"state", "disconnected"}, {"page", page}});
    expected.push_back(Stroke(SeenPoints(
        fBrowser.Command({{"cmd", "input"},
                          {"page", 0},
                          {"steps", PointerStroke("mouse", {{0.1, 0.4}, {0.5, 0.45}})}}))));
    expected.insert(expected.end(), second.begin(), second.end());
    fApplied.clear();
    StartDesktop();
    Settle(0);
    Settle(1);
    for (int page : {0, 1})
        EXPECT_EQ(Eval(page, QStringLiteral("document.body.dataset.connections")).toString(),
                  QStringLiteral("2"));
    EXPECT_TRUE(OfType(fApplied, saClear).empty());
    EXPECT_EQ(Duplicates(), 0u);
    EXPECT_EQ(StoredStrokes(), 3);
    ExpectWindowShows(expected);
    ExpectPageShowsTheDesktop(0);
    ExpectPageShowsTheDesktop(1);
}

} // namespace
