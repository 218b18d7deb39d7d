// Every kind of sender drawing on one real desktop at once: two browser pads (chromium), Quendel
// Pad and quendel-peer, through a person's clear, a new pad's arrival, each sender's drop and
// reconnect, and a restart of the desktop. What the desktop applied is read back from its
// recording and its log; every pad's view and the desktop's window are compared with it.
#include "drawingarea.h"
#include "formMain.h"
#include "linktestsupport.h"
#include "padbrowser.h"
#include "paddriver.h"
#include "padwindow.h"
#include "recordingformat.h"
#include "rendercache.h"
#include "scenepixels.h"
#include "xsession.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace {

// Colours of the web pad's palette, the one quendel-peer draws with, Quendel Pad's default pen and
// the default background.
constexpr QRgb Red = 0xffe53935;
constexpr QRgb Blue = 0xff1e88e5;
constexpr QRgb Yellow = 0xfffdd835;
constexpr QRgb White = 0xffffffff;
constexpr QRgb Green = 0xff008000;

quint16 FreeTcpPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// What the desktop's session logged of one connection: as it came ("is sender I of this drawing,
// which holds H of its actions") or as it closed ("(sender I) closed: T of its actions taken, D
// duplicates").
struct TSaid
{
    QString Name;
    int Sender = 0;
    quint64 Held = 0;  // as it came
    quint64 Taken = 0; // as it closed
    quint64 Duplicates = 0;
};

std::vector<TSaid> SaidOf(const QStringList& log, const QRegularExpression& line,
                          const std::function<TSaid(const QRegularExpressionMatch&)>& read)
{
    std::vector<TSaid> said;
    for (const QString& text : log)
        if (const QRegularExpressionMatch match = line.match(text); match.hasMatch())
            said.push_back(read(match));
    return said;
}

std::vector<TSaid> Greetings(const QStringList& log)
{
    static const QRegularExpression line(QStringLiteral(
        "^quendel\\.session: (.+) is sender (\\d+) of this drawing, which holds (\\d+) of its "
        "actions$"));
    return SaidOf(log, line, [](const QRegularExpressionMatch& m) {
        return TSaid{m.captured(1), m.captured(2).toInt(), m.captured(3).toULongLong()};
    });
}

std::vector<TSaid> Closings(const QStringList& log)
{
    static const QRegularExpression line(
        QStringLiteral("^quendel\\.session: (.+) \\(sender (\\d+)\\) closed: (\\d+) of its actions "
                       "taken, (\\d+) duplicates$"));
    return SaidOf(log, line, [](const QRegularExpressionMatch& m) {
        return TSaid{m.captured(1), m.captured(2).toInt(), 0, m.captured(3).toULongLong(),
                     m.captured(4).toULongLong()};
    });
}

// Replays a run's recording onto `scene`, as the desktop applied it; how many clears it
// recorded, clear actions and clears an unpairing caused alike.
int Replay(const QString& recording, TScene& scene)
{
    QFile file(recording);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    QString error;
    int clears = 0;
    for (const TRecordedEvent& event :
         ReadRecording(file.readAll(), error).value_or(TRecording{}).Events) {
        clears += event.Kind == TRecordKind::Clear ||
                  (event.Kind == TRecordKind::Action && !event.Action.isEmpty() &&
                   event.Action.front() == char(saClear));
        ApplyRecordedEvent(event, scene);
    }
    return clears;
}

// The real desktop program in an X session of its own. Its link and its web pad keep their
// loopback ports, and its identity and token their folder, across its runs, so that every sender
// finds it again; each run records what it applies to a file of its own. What it logs is kept.
class TDesktopProcess
{
public:
    TDesktopProcess(const TXSession& x, const TLinkSettings& link)
    {
        QProcessEnvironment environment = LoopbackEnvironment(x.Environment(), link);
        environment.insert(QStringLiteral("COMPUTERNAME"), QStringLiteral("SCENARIO-DESK"));
        environment.insert(QStringLiteral("QUENDEL_WEB_PORT"), QString::number(FreeTcpPort()));
        fProcess.setProcessEnvironment(environment);
        fProcess.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&fProcess, &QProcess::readyReadStandardOutput, [this] { Read(); });
    }
    ~TDesktopProcess() { Stop(); }

    // A run that records to `recording`, once it serves the web pad.
    void Start(const QString& recording)
    {
        fRunLog.clear();
        fProcess.start(QStringLiteral(QUENDEL_DESKTOP), {QStringLiteral("--record"), recording});
        ASSERT_TRUE(fProcess.waitForStarted());
        ASSERT_TRUE(WaitUntil([&] { return !WebPadAddress().isEmpty(); }, 30s))
            << fRunLog.toStdString();
    }
    // Ends the run as a logout does, serving this thread's events until it has closed.
    void Stop()
    {
        if (fProcess.state() == QProcess::NotRunning)
            return;
        fProcess.terminate();
        if (!WaitUntil([&] { return fProcess.state() == QProcess::NotRunning; }, 30s)) {
            ADD_FAILURE() << "the desktop did not close";
            fProcess.kill();
            fProcess.waitForFinished();
        }
        Read();
    }

    // What this run logged, line by line.
    QStringList RunLog() const { return fRunLog.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    // The web pad's address on loopback, with the token the run printed.
    QString WebPadAddress() const
    {
        static const QRegularExpression line(
            QStringLiteral("^web pad: http://[^/]+:(\\d+)/#(\\S+)$"),
            QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match = line.match(fRunLog);
        if (!match.hasMatch())
            return {};
        return QStringLiteral("http://127.0.0.1:%1/#%2").arg(match.captured(1), match.captured(2));
    }

private:
    // Kept, and passed on to the test's output for whoever reads a failure.
    void Read()
    {
        const QByteArray bytes = fProcess.readAllStandardOutput();
        std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
        fRunLog += QString::fromLocal8Bit(bytes);
    }

    QProcess fProcess;
    QString fRunLog;
};

// Where each sender draws: a column of its own, one stroke a row, far enough apart that the
// order in which senders come back changes no pixel.
enum TColumn
{
    FirstPage,
    SecondPage,
    QtPad,
    Peer
};
constexpr double Left[] = {0.05, 0.30, 0.55, 0.80};
constexpr double Right[] = {0.22, 0.47, 0.72, 0.95};
constexpr double Rows[] = {0.10, 0.25, 0.40, 0.55};

// An action script for quendel-peer: its yellow pen, then a stroke on each row given.
QByteArray PeerScript(std::initializer_list<int> rows)
{
    QByteArray script = "stroke-color #FFFDD835\npen-width 16\n";
    for (int row : rows)
        script += QStringLiteral("freehand %1,%2 %3,%2\n")
                      .arg(Left[Peer])
                      .arg(Rows[row])
                      .arg(Right[Peer])
                      .toLatin1();
    return script;
}

class AllSenders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!x.Failure().isEmpty())
            GTEST_SKIP() << "no X server for this test: " << x.Failure().toStdString();
        if (const QString missing = TPadBrowser::Missing(); !missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        QString why;
        ASSERT_TRUE(browser.Start(why)) << why.toStdString();
    }

    // Quendel Pad, which looks for desktops as it opens, connected to the one it finds, with its
    // own identity and a pen 12 wide.
    void OpenQtPad()
    {
        TLinkSettings padLink = link;
        padLink.IdentityFolder = padHome.path();
        pad = std::make_unique<TPadWindow>(padLink);
        pad->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pad.get()));
        area = pad->findChild<TDrawingArea*>();
        pad->findChild<QSpinBox*>(QStringLiteral("penWidth"))->setValue(12);
        ConnectPad(*pad);
    }

    QString Recording(int run) const
    {
        return folder.filePath(QStringLiteral("run%1.qrec").arg(run));
    }
    int Replay(int run, TScene& scene) const { return ::Replay(Recording(run), scene); }
    int Clears(int run) const
    {
        TScene scene;
        return Replay(run, scene);
    }
    std::uint32_t Actions(int run) const
    {
        TScene scene;
        Replay(run, scene);
        return scene.ActionCount();
    }

    // A browser pad opened on the desktop, with its pen chosen; its number.
    int OpenPage(QRgb color, int width)
    {
        browser.Command({{"cmd", "open"}, {"url", desktop.WebPadAddress()}});
        const int page = pages++;
        Settle(page);
        for (const QString& selector : {SwatchSelector(color), WidthSelector(width)})
            browser.Command({{"cmd", "click"}, {"page", page}, {"selector", selector}});
        return page;
    }
    // Connected, every action it sent acknowledged and come back through the mirror.
    void Settle(int page)
    {
        browser.Command({{"cmd", "wait"}, {"state", "connected"}, {"page", page}});
    }
    void PageStroke(int page, TColumn column, int row)
    {
        browser.Command({{"cmd", "input"},
                         {"page", page},
                         {"steps", PointerStroke("mouse", {{Left[column], Rows[row]},
                                                           {Right[column], Rows[row]}})}});
    }
    QJsonValue Eval(int page, const QString& expression)
    {
        return browser.Command({{"cmd", "eval"}, {"page", page}, {"expression", expression}})
            .value("value");
    }
    // The highest number the page gave an action of its log.
    quint64 LastNumber(int page)
    {
        return quint64(
            Eval(page, QStringLiteral("log.entries.length ? "
                                      "Number(log.entries[log.entries.length - 1].number) : 0"))
                .toDouble());
    }

    QPoint PadPoint(double x, double y) const
    {
        return {int(x * area->width()), int(y * area->height())};
    }
    void PadStroke(int row)
    {
        DrawStroke(area, PadPoint(Left[QtPad], Rows[row]), PadPoint(Right[QtPad], Rows[row]));
    }

    // quendel-peer sends `script` to the desktop it finds, as one run.
    void RunPeer(const QByteArray& script)
    {
        QProcess peer;
        peer.setProcessEnvironment(
            LoopbackEnvironment(QProcessEnvironment::systemEnvironment(), link));
        peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer.start(QStringLiteral(QUENDEL_PEER), {QStringLiteral("send"), QStringLiteral("-")});
        peer.write(script);
        peer.closeWriteChannel();
        ASSERT_TRUE(WaitUntil([&] { return peer.state() == QProcess::NotRunning; }, 60s));
        ASSERT_EQ(peer.exitCode(), 0) << peer.readAllStandardOutput().toStdString();
    }

    // The desktop's drawing as it renders at the size of its canvas, its window's client area.
    QImage Rendered(TScene& scene) { return RenderedScene(scene, Canvas()); }
    QSize Canvas() { return x.Geometry(x.FindWindow(QStringLiteral("Quendel Desktop"))).size(); }

    // Quendel Pad shows what the desktop's run has drawn, pixel for pixel.
    bool PadShowsTheDesktop(int run)
    {
        TScene scene;
        Replay(run, scene);
        const QImage expected =
            RenderSceneImage(scene, area->size()).convertToFormat(QImage::Format_RGB32);
        return DifferingPixels(area->grab().toImage().convertToFormat(QImage::Format_RGB32),
                               expected) == 0;
    }
    // Every page has the drawing's actions the run recorded, and shows them as the desktop does.
    void ExpectPagesShowTheDesktop(int run)
    {
        TScene scene;
        Replay(run, scene);
        for (int page = 0; page < pages; ++page) {
            browser.Command(
                {{"cmd", "until"},
                 {"page", page},
                 {"expression",
                  QStringLiteral("mirror.actions.length === %1").arg(scene.ActionCount())}});
            ExpectPageShows(browser, page, scene, Canvas());
        }
    }
    // The window shows the run's drawing below its strip, as the drawing's own origin, cut short.
    void ExpectWindowShowsTheDesktop(int run)
    {
        TScene scene;
        Replay(run, scene);
        const QString window = x.FindWindow(QStringLiteral("Quendel Desktop"));
        const QRect client = x.Geometry(window);
        const QRect below(0, TfrmMain::ControlHeight, client.width(),
                          client.height() - TfrmMain::ControlHeight);
        const QImage expected = Rendered(scene).copy(below.translated(0, -below.top()));
        QImage shown;
        EXPECT_TRUE(x.WaitUntilShows(window, below, expected, shown))
            << DifferingPixels(shown, expected) << " pixels differ";
    }

    // The colour the run's drawing has in the middle of a sender's stroke, as the desktop renders
    // it.
    QRgb ColourOf(int run, TColumn column, int row)
    {
        TScene scene;
        Replay(run, scene);
        const QImage image = Rendered(scene);
        // Quendel Pad draws at whole pixels of its own area.
        const QPointF middle =
            column == QtPad
                ? QPointF(PadPoint(Left[QtPad], Rows[row]) + PadPoint(Right[QtPad], Rows[row])) / 2
                : QPointF((Left[column] + Right[column]) / 2, Rows[row]);
        const QSizeF of = column == QtPad ? QSizeF(area->size()) : QSizeF(1, 1);
        return image.pixel(int(middle.x() / of.width() * image.width()),
                           int(middle.y() / of.height() * image.height()));
    }

    TXSession x;
    TLinkSettings link = [] {
        TLinkSettings settings = LoopbackSettings(FreeUdpPort());
        settings.Port = FreeTcpPort();
        return settings;
    }();
    QTemporaryDir folder;
    QTemporaryDir padHome;
    TDesktopProcess desktop{x, link};
    TPadBrowser browser;
    int pages = 0;
    std::unique_ptr<TPadWindow> pad;
    TDrawingArea* area = nullptr;
};

TEST_F(AllSenders, DrawOnOneDesktopThroughDropsAndARestart)
{
    // The first run: a page, Quendel Pad and quendel-peer draw; a person clears on the page.
    desktop.Start(Recording(1));
    const int first = OpenPage(Red, 16);
    OpenQtPad();
    PageStroke(first, FirstPage, 0);
    PadStroke(0);
    RunPeer(PeerScript({0}));
    Settle(first);
    ASSERT_TRUE(WaitUntil([&] { return PadShowsTheDesktop(1); }));
    browser.Command({{"cmd", "click"}, {"page", first}, {"selector", "#clear"}});
    Settle(first);
    ASSERT_TRUE(WaitUntil([&] { return Actions(1) == 0; }));

    // Each draws again; the peer's second run goes on from what the desktop holds of it.
    PageStroke(first, FirstPage, 1);
    PadStroke(1);
    RunPeer(PeerScript({1, 2}));
    Settle(first);
    ASSERT_TRUE(WaitUntil([&] { return PadShowsTheDesktop(1); }));

    // A second page arrives: what the others drew stays, and it shows it.
    TScene before;
    Replay(1, before);
    const QImage drawn = Rendered(before);
    const int second = OpenPage(Blue, 32);
    Settle(first);
    TScene after;
    EXPECT_EQ(Replay(1, after), 1) << "the person's only";
    EXPECT_EQ(DifferingPixels(Rendered(after), drawn, 0), 0);
    ExpectPagesShowTheDesktop(1);
    PageStroke(second, SecondPage, 1);
    Settle(second);

    // Each page drops, draws while away and comes back; Quendel Pad connects again as it draws.
    std::map<int, std::pair<quint64, int>> awayOfPage; // page: held when it left, drawn meanwhile
    for (const int page : {first, second}) {
        const quint64 held = LastNumber(page);
        Eval(page, QStringLiteral("window.connectLater = connect; connect = () => {}; "
                                  "socket.close(); 0"));
        browser.Command({{"cmd", "wait"}, {"state", "disconnected"}, {"page", page}});
        PageStroke(page, page == first ? FirstPage : SecondPage, 2);
        awayOfPage[page] = {
            held, Eval(page, QStringLiteral("log.entries.filter((entry) => entry.number > %1)"
                                            ".length")
                                 .arg(held))
                      .toInt()};
        EXPECT_GT(awayOfPage[page].second, 0);
        Eval(page, QStringLiteral("connect = connectLater; connect(); 0"));
        Settle(page);
    }
    const std::uint32_t padBefore = pad->Scene().ActionCount();
    QTest::mouseClick(pad->findChild<QPushButton*>(QStringLiteral("connect")), Qt::LeftButton);
    PadStroke(2);
    const std::uint32_t padMeanwhile = pad->Scene().ActionCount() - padBefore;
    ASSERT_TRUE(WaitUntil([&] { return PadConnected(*pad); })) << pad->LinkStatus().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return PadShowsTheDesktop(1); }, 30s));
    for (const int page : {first, second})
        Settle(page);
    ExpectPagesShowTheDesktop(1);
    ExpectWindowShowsTheDesktop(1);

    // The desktop stops. What it took of each sender was all it missed, and nothing twice.
    const int pageIndex[] = {Eval(first, QStringLiteral("ownIndex")).toInt(),
                             Eval(second, QStringLiteral("ownIndex")).toInt()};
    desktop.Stop();
    const QStringList run1 = desktop.RunLog();
    std::map<QString, int> indexOf;
    for (const TSaid& greeting : Greetings(run1))
        indexOf[greeting.Name] = greeting.Sender;
    const int padIndex = indexOf[QStringLiteral("Quendel Pad")];
    const int peerIndex = indexOf[QStringLiteral("quendel-peer")];
    ASSERT_GT(padIndex, 0) << run1.join(QLatin1Char('\n')).toStdString();
    ASSERT_GT(peerIndex, 0) << run1.join(QLatin1Char('\n')).toStdString();
    std::map<int, std::vector<TSaid>> closedOf;
    for (const TSaid& closing : Closings(run1)) {
        EXPECT_EQ(closing.Duplicates, 0u) << closing.Name.toStdString();
        closedOf[closing.Sender].push_back(closing);
    }
    std::map<int, std::vector<TSaid>> greetedOf;
    for (const TSaid& greeting : Greetings(run1))
        greetedOf[greeting.Sender].push_back(greeting);
    for (const int page : {first, second}) {
        SCOPED_TRACE(page);
        const int index = pageIndex[page];
        ASSERT_EQ(closedOf[index].size(), 2u)
            << "the connection it dropped, the one it came back on";
        EXPECT_EQ(greetedOf[index].back().Held, awayOfPage[page].first);
        EXPECT_EQ(closedOf[index].back().Taken, quint64(awayOfPage[page].second));
    }
    ASSERT_EQ(closedOf[padIndex].size(), 2u);
    EXPECT_EQ(closedOf[padIndex].back().Taken, padMeanwhile);
    ASSERT_EQ(closedOf[peerIndex].size(), 2u) << "a connection a run";
    EXPECT_EQ(greetedOf[peerIndex].back().Held, 3u) << "the first run's pen and stroke";
    EXPECT_EQ(closedOf[peerIndex].back().Taken, 4u) << "the second run's pen and two strokes";

    // While the desktop is down, the first page and Quendel Pad draw on.
    for (const int page : {first, second})
        browser.Command({{"cmd", "wait"}, {"state", "disconnected"}, {"page", page}});
    ASSERT_TRUE(WaitUntil([&] { return !PadConnected(*pad); }));
    const QJsonObject away = browser.Command(
        {{"cmd", "input"},
         {"page", first},
         {"steps",
          PointerStroke("mouse", {{Left[FirstPage], Rows[3]}, {Right[FirstPage], Rows[3]}})}});
    const std::uint32_t padDrawn = pad->Scene().ActionCount();
    PadStroke(3);

    // The second run: everyone comes back, the peer's person sends its drawing again, and the
    // whole drawing shows again with what was drawn meanwhile, each sender's in its own pen.
    desktop.Start(Recording(2));
    RunPeer(PeerScript({1, 2}));
    ASSERT_TRUE(WaitUntil([&] { return PadConnected(*pad); }, 30s))
        << pad->LinkStatus().toStdString();
    for (const int page : {first, second})
        Settle(page);
    EXPECT_TRUE(WaitUntil([&] { return PadShowsTheDesktop(2); }, 30s));
    TScene expected;
    Replay(1, expected);
    expected.AddAction({saStrokeColor, Red, {}, 0});
    expected.AddAction({saPenWidth, 16, {}, 0});
    expected.AddAction({saFreehand, 0, SeenPoints(away), 2});
    expected.AddAction({saStrokeColor, White, {}, 0});
    expected.AddAction({saPenWidth, 12, {}, 0});
    for (std::uint32_t i = padDrawn; i < pad->Scene().ActionCount(); ++i)
        expected.AddAction(pad->Scene().Action(i));
    TScene restarted;
    EXPECT_EQ(Replay(2, restarted), 0);
    EXPECT_EQ(DifferingPixels(Rendered(restarted), Rendered(expected)), 0);

    // An undo from the second page, Quendel Pad and the peer takes back each one's own last
    // stroke, and nobody else's.
    browser.Command({{"cmd", "click"}, {"page", second}, {"selector", "#undo"}});
    PadTool(*pad, "undo")->trigger();
    RunPeer("undo\n");
    Settle(second);
    EXPECT_TRUE(WaitUntil([&] { return PadShowsTheDesktop(2); }, 30s));
    const struct
    {
        TColumn column;
        int row;
        QRgb colour;
    } strokes[] = {
        {FirstPage, 1, Red},    {FirstPage, 2, Red}, {FirstPage, 3, Red},   {SecondPage, 1, Blue},
        {SecondPage, 2, Green}, {QtPad, 1, White},   {QtPad, 2, White},     {QtPad, 3, Green},
        {Peer, 1, Yellow},      {Peer, 2, Green},    {FirstPage, 0, Green}, {QtPad, 0, Green},
    };
    for (const auto& stroke : strokes)
        EXPECT_EQ(ColourOf(2, stroke.column, stroke.row), stroke.colour)
            << "column " << stroke.column << ", row " << stroke.row;

    // Every pad and the window show the drawing as the desktop has it; the only clear recorded
    // is the person's.
    ExpectPagesShowTheDesktop(2);
    ExpectWindowShowsTheDesktop(2);
    EXPECT_EQ(Clears(1), 1);
    EXPECT_EQ(Clears(2), 0);
    desktop.Stop();
    for (const TSaid& closing : Closings(desktop.RunLog()))
        EXPECT_EQ(closing.Duplicates, 0u) << closing.Name.toStdString();
}

} // namespace
