// The peers against a real desktop: quendel-peer against the real program in a real X server,
// and Quendel Pad, driven by mouse events, against a desktop window in this process.
#include "actionscript.h"
#include "desktopapp.h"
#include "desktopconnection.h"
#include "desktopname.h"
#include "desktopsession.h"
#include "drawingarea.h"
#include "drawingsession.h"
#include "formMain.h"
#include "linktestsupport.h"
#include "networktext.h"
#include "paddriver.h"
#include "padwindow.h"
#include "paintsurface.h"
#include "recordingformat.h"
#include "rendercache.h"
#include "sceneactions.h"
#include "scenepixels.h"
#include "scenereceiver.h"
#include "scenerecorder.h"
#include "xsession.h"

#include <QComboBox>
#include <QImageReader>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabletEvent>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTouchEvent>

#include <gtest/gtest.h>

namespace {

const char* const kDrawing = R"(# colours, widths, a background and an undo
back-color #FF101830
stroke-color #FFFF0000
pen-width 9
freehand 0.1,0.1 0.9,0.1 0.9,0.5
stroke-color #FF00FFFF
pen-width 3
freehand 0.1,0.9 0.5,0.2 0.8,0.8
stroke-color #FFFFFF00
freehand 0.2,0.3 0.7,0.3
undo
freehand 0.05,0.95 0.95,0.95
)";

// The real desktop program in an X session of its own, named E2E-DESK, on a loopback link.
class RealDesktop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!x.Failure().isEmpty())
            GTEST_SKIP() << "no X server for this test: " << x.Failure().toStdString();
        QProcessEnvironment environment = LoopbackEnvironment(x.Environment(), link);
        environment.insert(QStringLiteral("COMPUTERNAME"), QStringLiteral("E2E-DESK"));
        desktop.setProcessEnvironment(environment);
        desktop.setProcessChannelMode(QProcess::ForwardedChannels);
        desktop.start(QStringLiteral(QUENDEL_DESKTOP), {});
        ASSERT_TRUE(desktop.waitForStarted());
        window = x.FindWindow(QStringLiteral("Quendel Desktop"));
        ASSERT_FALSE(window.isEmpty());
    }
    void TearDown() override
    {
        desktop.terminate();
        desktop.waitForFinished(5000);
    }

    // The drawing surface of the 640x480 window (below its strip) once it shows `scene`, or as
    // last seen; then it is saved beside what was expected, as /tmp/NAME-shown.png and
    // /tmp/NAME-expected.png.
    QImage shownOnceItMatches(TScene& scene, const QString& name)
    {
        const QRect client = x.Geometry(window);
        EXPECT_EQ(client.size(), QSize(640, 480));
        const QImage expected = RenderedScene(scene, QSize(640, 480)).copy(0, 0, 640, 431);
        QImage shown;
        const bool same = x.WaitUntilShows(window, {0, 49, 640, 431}, expected, shown);
        if (!same) {
            shown.save(QStringLiteral("/tmp/%1-shown.png").arg(name));
            expected.save(QStringLiteral("/tmp/%1-expected.png").arg(name));
        }
        EXPECT_TRUE(same) << DifferingPixels(shown, expected) << " pixels differ";
        return shown;
    }

    TXSession x;
    const TLinkSettings link = LoopbackSettings(FreeUdpPort());
    QProcess desktop;
    QString window;
};

TEST_F(RealDesktop, DrawingSentByTheCommandLinePeerAppears)
{
    QProcess peer;
    peer.setProcessEnvironment(LoopbackEnvironment(QProcessEnvironment::systemEnvironment(), link));
    peer.start(QStringLiteral(QUENDEL_PEER), {QStringLiteral("send"), QStringLiteral("-")});
    peer.write(kDrawing);
    peer.closeWriteChannel();
    ASSERT_TRUE(peer.waitForFinished(30000));
    const QString said = QString::fromLocal8Bit(peer.readAllStandardOutput());
    EXPECT_EQ(peer.exitCode(), 0) << peer.readAllStandardError().toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("Connected to E2E-DESK"))) << said.toStdString();

    // The same actions on a scene of our own, rendered at the desktop's canvas size.
    TScene scene;
    for (const TScriptedAction& line : ParseActionScript(QString::fromLatin1(kDrawing)).Actions) {
        TMemoryStream stream(line.Stream);
        TSceneAction action;
        TScene::ActionFromStream(action, stream);
        scene.AddAction(action);
    }
    const QImage shown = shownOnceItMatches(scene, QStringLiteral("e2e"));
    EXPECT_EQ(shown.pixel(576, 100), 0xFFFF0000u) << "the red stroke down x = 0.9 x 640";
    EXPECT_EQ(shown.pixel(20, 300), 0xFF101830u) << "the background";
}

// Two peers drawing on the real desktop at once, each with its own link, colour and width, their
// actions taking turns; one undoes a stroke below the other's. Each stroke keeps its sender's pen.
TEST_F(RealDesktop, TwoPeersDrawingAtOnceKeepTheirOwnPens)
{
    TDesktopConnection redPeer(link, QStringLiteral("Red pad"));
    TDesktopConnection bluePeer(link, QStringLiteral("Blue pad"));
    QString error;
    ASSERT_TRUE(redPeer.Open({}, error)) << error.toStdString();
    ASSERT_TRUE(bluePeer.Open({}, error)) << error.toStdString();
    // Strokes far enough apart not to touch, so that their order does not change a pixel.
    const auto row = [](float y) { return Stroke({{0.1f, y}, {0.9f, y}}); };
    const std::pair<TDesktopConnection*, TSceneAction> turns[] = {
        {&redPeer, Control(saStrokeColor, 0xFFFF0000)},
        {&bluePeer, Control(saStrokeColor, 0xFF0000FF)},
        {&redPeer, Control(saPenWidth, 9)},
        {&bluePeer, Control(saPenWidth, 3)},
        {&redPeer, row(0.1f)},
        {&bluePeer, row(0.2f)},
        {&redPeer, row(0.3f)},
        {&bluePeer, row(0.4f)},
        {&redPeer, Control(saUndo)}, // red's stroke at 0.3, below blue's at 0.4
        {&redPeer, row(0.5f)},
        {&bluePeer, row(0.6f)},
    };
    for (const auto& [peer, action] : turns)
        ASSERT_TRUE(peer->Send(EncodeAction(action)));

    TScene scene;
    for (const TSceneAction& action : {Control(saStrokeColor, 0xFFFF0000), Control(saPenWidth, 9),
                                       row(0.1f), row(0.5f), Control(saStrokeColor, 0xFF0000FF),
                                       Control(saPenWidth, 3), row(0.2f), row(0.4f), row(0.6f)})
        scene.AddAction(action);
    const QImage shown = shownOnceItMatches(scene, QStringLiteral("e2e-together"));
    EXPECT_EQ(shown.pixel(320, 48), 0xFFFF0000u) << "red's first stroke, at y = 0.1 x 480";
    EXPECT_EQ(shown.pixel(320, 144), 0xFF008000u) << "red's undone stroke is gone";
    EXPECT_EQ(shown.pixel(320, 288), 0xFF0000FFu) << "blue's last stroke";
}

// quendel-peer run against a desktop window in this process, whose handlers need this thread.
class PeerCommand : public ::testing::Test
{
protected:
    struct Result
    {
        int exitCode = -1;
        QString out;
        QString err;
    };

    // Runs the peer with the desktop's link settings, or with other ones.
    Result run(const QStringList& arguments, const QByteArray& input = {},
               const TLinkSettings* link = nullptr)
    {
        QProcess peer;
        peer.setProcessEnvironment(
            LoopbackEnvironment(QProcessEnvironment::systemEnvironment(), link ? *link : settings));
        peer.start(QStringLiteral(QUENDEL_PEER), arguments);
        peer.write(input);
        peer.closeWriteChannel();
        EXPECT_TRUE(WaitUntil([&] { return peer.state() == QProcess::NotRunning; }, 30s));
        return {peer.exitCode(), QString::fromLocal8Bit(peer.readAllStandardOutput()),
                QString::fromLocal8Bit(peer.readAllStandardError())};
    }

    TLinkSettings settings = [] {
        TLinkSettings link = LoopbackSettings(FreeUdpPort());
        link.Password = QStringLiteral("open sesame");
        return link;
    }();
    TDesktopApp desktop{settings};
};

TEST_F(PeerCommand, DiscoversSendsAndUnpairs)
{
    const QString id = desktop.Session().Manager()->Identifier().toString(QUuid::WithoutBraces);
    const auto discovered = [&](const char* mark) {
        const Result found =
            run({QStringLiteral("discover"), QStringLiteral("--timeout"), QStringLiteral("1"),
                 QStringLiteral("--group"), QStringLiteral("Quendel")});
        EXPECT_EQ(found.exitCode, 0) << found.err.toStdString();
        EXPECT_TRUE(found.out.startsWith(QStringLiteral("%1 (127.0.0.1:%2)\t%3\t%4\t"
                                                        "TetheringAppProfile (group Quendel)")
                                             .arg(DesktopName::ComputerName())
                                             .arg(desktop.Session().Manager()->Port())
                                             .arg(QLatin1String(mark), id)))
            << found.out.toStdString();
    };
    discovered("new");
    // Another group lists the managers that publish it, and only those.
    const Result peers =
        run({QStringLiteral("discover"), QStringLiteral("--timeout"), QStringLiteral("1"),
             QStringLiteral("--group"), QStringLiteral("NoSuchGroup")});
    EXPECT_EQ(peers.exitCode, 1);
    EXPECT_TRUE(peers.out.isEmpty()) << peers.out.toStdString();

    const QString to = QStringLiteral("127.0.0.1:%1").arg(desktop.Session().Manager()->Port());
    const Result sent = run({QStringLiteral("send"), QStringLiteral("--to"), to,
                             QStringLiteral("--password"), QStringLiteral("open sesame")},
                            "pen-width 3\nfreehand 0,0 1,1\n");
    EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    EXPECT_EQ(desktop.Session().Scene()->ActionCount(), 2u);

    // The peer pinned the desktop, and both show the pairing's code.
    const QString code = sent.out.section(QStringLiteral("Verification code "), 1).left(6);
    EXPECT_EQ(code.size(), 6) << sent.out.toStdString();
    const auto* pairing = desktop.Window().findChild<QLabel*>(QStringLiteral("lblPairingCode"));
    ASSERT_TRUE(pairing);
    EXPECT_TRUE(WaitUntil([&] { return !pairing->isHidden(); }));
    EXPECT_EQ(pairing->text(), QStringLiteral("Verification code ") + code);
    discovered("pinned");
    const Result again = run({QStringLiteral("send"), QStringLiteral("--to"), to,
                              QStringLiteral("--password"), QStringLiteral("open sesame")},
                             "pen-width 4\n");
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_FALSE(again.out.contains(QStringLiteral("Verification code")))
        << "said when a desktop is new only";
    const Result forgot = run({QStringLiteral("forget"), id});
    EXPECT_EQ(forgot.exitCode, 0) << forgot.err.toStdString();
    discovered("new");

    const Result demo = run({QStringLiteral("demo"), QStringLiteral("--password"),
                             QStringLiteral("open sesame"), QStringLiteral("--unpair")});
    EXPECT_EQ(demo.exitCode, 0) << demo.err.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return desktop.Session().Scene()->ActionCount() == 0; }))
        << "unpairing clears the drawing";
}

// A desktop names itself in discovery and on connecting: a name with a line break, a terminal
// escape and a direction override is printed as one line, its characters made visible, so that it
// can forge neither a line of the listing nor the terminal's state.
TEST_F(PeerCommand, PrintsADesktopsNamesAsOneLineEach)
{
    const QString forged =
        QString::fromUtf16(u"X (127.0.0.1:1)\tpinned\tnone\nE2E\x1b[2J\x1b]0;owned\x07\u202eKSED");
    TTestNode forger(QuendelMessages::Group, QStringLiteral("TetheringAppProfile"),
                     LoopbackSettings(FreeUdpPort()));
    forger.Manager.SetDisplayName(forged);
    forger.SetAfterConnect([&](const TTetheringProfileInfo& peer) {
        forger.Profile.SendString(peer, QuendelMessages::DesktopName, forged);
    });
    TLinkSettings there = forger.Manager.Settings();
    const QString shown = NetworkText::OneLine(forged);
    const auto raw = [](const QString& out) {
        return out.contains(QChar(0x1b)) || out.contains(QChar(0x202e));
    };

    const Result found = run(
        {QStringLiteral("discover"), QStringLiteral("--timeout"), QStringLiteral("1")}, {}, &there);
    EXPECT_EQ(found.exitCode, 0) << found.err.toStdString();
    EXPECT_EQ(found.out.count(QLatin1Char('\n')), 1) << found.out.toStdString();
    EXPECT_TRUE(found.out.startsWith(
        QStringLiteral("%1 (127.0.0.1:%2)\tnew\t").arg(shown).arg(forger.Manager.Port())))
        << found.out.toStdString();
    EXPECT_FALSE(raw(found.out)) << found.out.toStdString();

    const Result sent = run({QStringLiteral("send"), QStringLiteral("--to"),
                             QStringLiteral("127.0.0.1:%1").arg(forger.Manager.Port())},
                            "pen-width 3\n", &there);
    EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    EXPECT_TRUE(sent.out.contains(QStringLiteral("\nConnected to %1\n").arg(shown)))
        << sent.out.toStdString();
    EXPECT_FALSE(raw(sent.out)) << sent.out.toStdString();
}

// What the desktop and the peer log of a pairing, a drawing, an unpairing and a connection that
// fails is in their own words: names read plainly, the link's internal texts (the desktop's
// manager and profile texts) are never shown, and no line leaves out a name it was to give.
TEST_F(PeerCommand, LogsConnectionsInPlainWords)
{
    TLogCapture desktopLog(QStringLiteral("quendel"), false);
    // Straight to its address, the peer knows the desktop by no name.
    const Result demo = run(
        {QStringLiteral("demo"), QStringLiteral("-v"), QStringLiteral("--to"),
         QStringLiteral("127.0.0.1:%1").arg(desktop.Session().Manager()->Port()),
         QStringLiteral("--password"), QStringLiteral("open sesame"), QStringLiteral("--unpair")});
    EXPECT_EQ(demo.exitCode, 0) << demo.err.toStdString();
    const auto logged = [&](const QString& start) {
        const QStringList lines = desktopLog.Lines();
        return std::any_of(lines.cbegin(), lines.cend(),
                           [&](const QString& line) { return line.startsWith(start); });
    };
    EXPECT_TRUE(WaitUntil([&] { return logged(QStringLiteral("unpaired by ")); }))
        << desktopLog.Lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(logged(QStringLiteral("paired with \u201Cquendel-peer\u201D at 127.0.0.1:")))
        << desktopLog.Lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(demo.err.contains(QStringLiteral("paired with 127.0.0.1:%1 (verification code ")
                                      .arg(desktop.Session().Manager()->Port())))
        << demo.err.toStdString();

    // A desktop's port where nothing listens any more.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 nowhere = closed.serverPort();
    closed.close();
    const Result refused =
        run({QStringLiteral("demo"), QStringLiteral("-v"), QStringLiteral("--to"),
             QStringLiteral("127.0.0.1:%1").arg(nowhere)});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("connection with 127.0.0.1 closed")))
        << refused.err.toStdString();

    const QStringList lines = desktopLog.Lines() +
                              demo.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts) +
                              refused.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(QStringLiteral("TetheringManager")) ||
                     line.contains(QStringLiteral("TetheringAppProfile")))
            << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("\\'")) || line.contains(QStringLiteral("\\\"")))
            << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("  ")) || line.endsWith(QLatin1Char(' ')) ||
                     line.contains(QStringLiteral("''")) ||
                     line.contains(QStringLiteral("\u201C\u201D")))
            << "a name left out: " << line.toStdString();
    }
}

// A desktop whose name is empty is said to be unnamed, not left blank.
TEST_F(PeerCommand, SaysADesktopWithAnEmptyNameIsUnnamed)
{
    TTestNode unnamed(QuendelMessages::Group, QStringLiteral("TetheringAppProfile"),
                      LoopbackSettings(FreeUdpPort()));
    unnamed.SetAfterConnect([&](const TTetheringProfileInfo& peer) {
        unnamed.Profile.SendString(peer, QuendelMessages::DesktopName, QString());
    });
    TLinkSettings there = unnamed.Manager.Settings();
    const Result sent = run({QStringLiteral("send"), QStringLiteral("--to"),
                             QStringLiteral("127.0.0.1:%1").arg(unnamed.Manager.Port())},
                            "pen-width 3\n", &there);
    EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    EXPECT_TRUE(sent.out.contains(QStringLiteral("\nConnected to an unnamed desktop\n")))
        << sent.out.toStdString();
}

// A pen width, an ink stroke sent in two pieces (the second begins with the last two points of the
// first), two eraser strokes, two passes of the laser and an ink stroke sent whole.
QByteArray inkEraserAndLaser()
{
    const auto piece = [](TInkFlags flags, std::vector<TPointF> points) {
        return "raw " +
               EncodeAction({saInk, flags, std::move(points), 3, {0.5f, 1, 0.7f}}).toHex() + "\n";
    };
    return "pen-width 6\n" + piece(ifBegins, {{0.1f, 0.1f}, {0.2f, 0.3f}, {0.4f, 0.2f}}) +
           piece(ifEnds, {{0.2f, 0.3f}, {0.4f, 0.2f}, {0.6f, 0.5f}}) +
           "erase 0.1,0.1 0.9,0.9\n"
           "laser 0.5,0.5 0.6,0.6\n"
           "laser 0.7,0.7\n"
           "erase 0.2,0.2,0.5\n"
           "ink 0.5,0.8,0.3 0.9,0.8\n";
}

// What the peer says when it cannot send an action as it is, each kind once.
const char* const kInkAsFreehand = "ink is sent as strokes of the pen's width";
const char* const kNoEraser = "the desktop has no eraser: eraser strokes are left out";
const char* const kNoLaser = "the desktop has no laser pointer: laser actions are left out";

// A desktop from before ink names itself without listing the action types it draws. The peer
// sends it ink as freehand of the pen's width, the piece that goes on with a stroke without the
// point the piece before it ended at, leaves out the eraser and the laser, and says so once for
// each kind; an undo that would take back an eraser stroke left out is left out too.
TEST_F(PeerCommand, AnOlderDesktopGetsInkAsFreehandAndNoEraserOrLaser)
{
    TTestNode older(QuendelMessages::Group, QStringLiteral("TetheringAppProfile"),
                    LoopbackSettings(FreeUdpPort()));
    older.SetAfterConnect([&](const TTetheringProfileInfo& peer) {
        older.Profile.SendString(peer, QuendelMessages::DesktopName, QStringLiteral("OLD-DESK"));
    });
    TLinkSettings there = older.Manager.Settings();
    const Result sent = run({QStringLiteral("send"), QStringLiteral("--to"),
                             QStringLiteral("127.0.0.1:%1").arg(older.Manager.Port())},
                            inkEraserAndLaser() + "undo\nundo\nundo\nundo\n", &there);
    EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    EXPECT_TRUE(sent.out.contains(QStringLiteral("Connected to OLD-DESK")))
        << sent.out.toStdString();
    for (const char* said : {kInkAsFreehand, kNoEraser, kNoLaser})
        EXPECT_EQ(sent.err.count(QString::fromLatin1(said)), 1) << said << "\n"
                                                                << sent.err.toStdString();

    const auto freehand = [](std::vector<TPointF> points) {
        const auto count = static_cast<std::uint32_t>(points.size());
        return EncodeAction({saFreehand, 0, std::move(points), count});
    };
    const QList<QByteArray> expected{
        EncodeAction({saPenWidth, 6, {}, 0}),
        freehand({{0.1f, 0.1f}, {0.2f, 0.3f}, {0.4f, 0.2f}}),
        freehand({{0.4f, 0.2f}, {0.6f, 0.5f}}),
        freehand({{0.5f, 0.8f}, {0.9f, 0.8f}}),
        // The undos of the whole stroke and of the first piece; those of the eraser strokes
        // between them are left out.
        EncodeAction({saUndo, 0, {}, 0}),
        EncodeAction({saUndo, 0, {}, 0}),
    };
    QList<QByteArray> received;
    for (const TReceived& resource : older.Received()) {
        EXPECT_EQ(resource.Hint, QuendelMessages::SceneUpdate);
        received << resource.Bytes;
    }
    EXPECT_EQ(received, expected);
}

// The desktop lists the action types it draws before its name: the peer sends it ink, eraser and
// laser actions as they are and says nothing of them.
TEST_F(PeerCommand, TheDesktopGetsInkEraserAndLaserAsTheyAre)
{
    const Result sent =
        run({QStringLiteral("send"), QStringLiteral("--password"), QStringLiteral("open sesame")},
            inkEraserAndLaser());
    EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    for (const char* said : {kInkAsFreehand, kNoEraser, kNoLaser})
        EXPECT_FALSE(sent.err.contains(QString::fromLatin1(said))) << sent.err.toStdString();

    TScene expected;
    for (const TScriptedAction& line : ParseActionScript(inkEraserAndLaser()).Actions)
        ApplyRecordedEvent({TRecordKind::Action, 0, {}, line.Stream}, expected);
    ASSERT_EQ(expected.ActionCount(), 6u) << "a width, three ink pieces and two eraser strokes";
    ASSERT_TRUE(WaitUntil([&] { return desktop.Session().Scene()->ActionCount() == 6; }))
        << desktop.Session().Scene()->ActionCount();
    for (std::uint32_t i = 0; i < expected.ActionCount(); ++i)
        EXPECT_EQ(EncodeAction(desktop.Session().Scene()->Action(i)).toHex().toStdString(),
                  EncodeAction(expected.Action(i)).toHex().toStdString())
            << i;
}

// Each run of quendel-peer numbers on after what the desktop holds of it: a second run continues
// the first's numbering, and nothing of it is taken for a duplicate. The laser goes unnumbered.
TEST_F(PeerCommand, TwoRunsContinueOneNumbering)
{
    const QStringList send{QStringLiteral("send"), QStringLiteral("--password"),
                           QStringLiteral("open sesame")};
    const Result first = run(send, "pen-width 3\nfreehand 0,0 1,1\n");
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    const Result second = run(send, "pen-width 5\nlaser 0.5,0.5\nfreehand 0,1 1,0\n");
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();

    const TDrawingSession& session = *desktop.Session().Drawing();
    EXPECT_EQ(session.TakenNumbered(), 4u);
    EXPECT_EQ(session.Duplicates(), 0u);
    EXPECT_EQ(desktop.Session().Scene()->ActionCount(), 4u);
}

// Peers of one machine (one address) pairing at the same moment: the desktop derives one key
// for an address at a time and turns the others away as busy for that moment. Each peer tries
// again, and every one's drawing arrives.
TEST_F(PeerCommand, PeersOfOneMachineSendingAtOnceAllArrive)
{
    constexpr int PeerCount = 3;
    QTemporaryDir homes[PeerCount];
    QProcess peers[PeerCount];
    for (int i = 0; i < PeerCount; ++i) {
        QProcessEnvironment environment =
            LoopbackEnvironment(QProcessEnvironment::systemEnvironment(), settings);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), homes[i].path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), homes[i].path());
        peers[i].setProcessEnvironment(environment);
        peers[i].start(QStringLiteral(QUENDEL_PEER),
                       {QStringLiteral("send"), QStringLiteral("--password"),
                        QStringLiteral("open sesame"), QStringLiteral("--to"),
                        QStringLiteral("127.0.0.1:%1").arg(desktop.Session().Manager()->Port())});
        peers[i].write(QStringLiteral("pen-width %1\nfreehand 0,0 1,1\n").arg(i + 1).toUtf8());
        peers[i].closeWriteChannel();
    }
    for (QProcess& peer : peers) {
        ASSERT_TRUE(WaitUntil([&] { return peer.state() == QProcess::NotRunning; }, 60s));
        EXPECT_EQ(peer.exitCode(), 0) << peer.readAllStandardError().toStdString();
    }
    EXPECT_EQ(desktop.Session().Drawing()->TakenNumbered(), 2u * PeerCount);
    EXPECT_EQ(desktop.Session().Drawing()->Duplicates(), 0u);
}

TEST_F(PeerCommand, FailsWithOneClearLine)
{
    TLinkSettings nobody = LoopbackSettings(FreeUdpPort());
    const struct
    {
        const char* name;
        QStringList arguments;
        QByteArray input;
        const TLinkSettings* link;
        const char* message;
    } cases[] = {
        {"no desktop", {QStringLiteral("send")}, "clear\n", &nobody, "no desktop found"},
        {"no desktop of that name",
         {QStringLiteral("send"), QStringLiteral("--to"), QStringLiteral("Elsewhere"),
          QStringLiteral("--password"), QStringLiteral("open sesame")},
         "clear\n",
         nullptr,
         "no desktop named \"Elsewhere\""},
        {"wrong password",
         {QStringLiteral("send"), QStringLiteral("--password"), QStringLiteral("guess")},
         "clear\n",
         nullptr,
         "was refused: wrong password"},
        {"no password",
         {QStringLiteral("demo")},
         {},
         nullptr,
         "needs a password to pair, and none was given: give it with --password PW"},
        {"bad script",
         {QStringLiteral("send")},
         "clear\nfreehand 1\n",
         nullptr,
         "line 2: '1' is not a point x,y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = run(c.arguments, c.input, c.link);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.err.contains(QString::fromUtf8(c.message))) << result.err.toStdString();
        EXPECT_EQ(desktop.Session().Scene()->ActionCount(), 0u) << "nothing was sent";
    }
}

// A desktop names itself: the pad's list and its status show the name as one line, whatever
// line breaks and direction overrides it holds.
TEST(PadNames, ADesktopsNameIsShownAsOneLine)
{
    const QString forged = QString::fromUtf16(u"Desk\n\u202eKSED\u200b\u2066 <b>bold</b>");
    TTestNode forger(QuendelMessages::Group, QStringLiteral("TetheringAppProfile"),
                     LoopbackSettings(FreeUdpPort()));
    forger.Manager.SetDisplayName(forged);
    forger.SetAfterConnect([&](const TTetheringProfileInfo& peer) {
        forger.Profile.SendString(peer, QuendelMessages::DesktopName, forged);
    });
    TLinkSettings link = LoopbackSettings(forger.Manager.Settings().DiscoveryPort);
    TPadWindow pad(link);
    pad.show();
    const QString shown = NetworkText::OneLine(forged);

    auto* desktops = pad.findChild<QComboBox*>(QStringLiteral("desktops"));
    ASSERT_TRUE(WaitUntil([&] { return desktops->count() > 0; })) << pad.LinkStatus().toStdString();
    EXPECT_EQ(desktops->itemText(0).toStdString(), QStringLiteral("%1 (127.0.0.1:%2) \u2014 new")
                                                       .arg(shown)
                                                       .arg(forger.Manager.Port())
                                                       .toStdString());
    QTest::mouseClick(pad.findChild<QPushButton*>(QStringLiteral("connect")), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return PadConnected(pad); })) << pad.LinkStatus().toStdString();
    EXPECT_EQ(pad.LinkStatus().toStdString(),
              (QStringLiteral("Connected to ") + shown).toStdString());
    const auto* status = pad.findChild<QLabel*>(QStringLiteral("linkStatus"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->textFormat(), Qt::PlainText) << "a name's markup is shown as it is";
}

// A desktop window and a pad in this process, both on loopback.
class PadAgainstDesktop : public ::testing::Test
{
protected:
    PadAgainstDesktop()
    {
        link.Port = 0;
        desktop = std::make_unique<TDesktopApp>(DesktopLink());
        // A desktop that comes back listens where this one does.
        link.Port = desktop->Session().Manager()->Port();
        pad = std::make_unique<TPadWindow>(PadLink());
        pad->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(pad.get()));
        area = pad->findChild<TDrawingArea*>();
    }

    QString status() const { return pad->LinkStatus(); }

    void connectPad()
    {
        auto* desktops = pad->findChild<QComboBox*>(QStringLiteral("desktops"));
        ASSERT_TRUE(WaitUntil([&] { return desktops->count() > 0; })) << status().toStdString();
        EXPECT_TRUE(desktops->currentText().endsWith(QStringLiteral("new")))
            << "a desktop this pad never paired with: " << desktops->currentText().toStdString();
        ConnectPad(*pad);
    }

    void drawStroke(QPoint from, QPoint to) { DrawStroke(area, from, to); }

    // A stylus (or its eraser end) pressed at `from`, moved in steps to `to` with the pressures
    // after the first, and lifted there, as its tablet reports it: a lifted pen presses with 0.
    void tabletStroke(const QPointingDevice& stylus, QPointF from, QPointF to,
                      const std::vector<qreal>& pressures)
    {
        sendTablet(QEvent::TabletPress, stylus, from, pressures.front());
        const auto steps = qreal(pressures.size() - 1);
        for (std::size_t i = 1; i < pressures.size(); ++i)
            sendTablet(QEvent::TabletMove, stylus, from + (to - from) * qreal(i) / steps,
                       pressures[i]);
        sendTablet(QEvent::TabletRelease, stylus, to, 0);
    }

    void sendTablet(QEvent::Type type, const QPointingDevice& stylus, QPointF at, qreal pressure)
    {
        const Qt::MouseButton button = type == QEvent::TabletMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons buttons =
            type == QEvent::TabletRelease ? Qt::NoButton : Qt::LeftButton;
        QTabletEvent event(type, &stylus, at, area->mapToGlobal(at), pressure, 0, 0, 0, 0, 0,
                           Qt::NoModifier, button, buttons);
        QCoreApplication::sendEvent(area, &event);
    }

    QAction* tool(const char* name) const { return PadTool(*pad, name); }

    // The desktop's stored actions equal the pad's own, one for one: with the pad as the only
    // sender, all it sent is on the desktop, once.
    bool level() const { return same(pad->Scene(), *desktop->Session().Scene()); }
    // The pad's mirror holds the desktop's drawing, everyone's.
    bool mirrored() const { return same(pad->Mirror(), *desktop->Session().Scene()); }

    static bool same(const TScene& mine, const TScene& theirs)
    {
        if (mine.ActionCount() != theirs.ActionCount() || mine.ClearColor() != theirs.ClearColor())
            return false;
        for (std::uint32_t i = 0; i < mine.ActionCount(); ++i) {
            const TSceneAction& a = mine.Action(i);
            const TSceneAction& b = theirs.Action(i);
            if (a.Action != b.Action || std::uint32_t(a.Data) != std::uint32_t(b.Data) ||
                a.Points != b.Points || a.Pressures != b.Pressures)
                return false;
        }
        return true;
    }

    // The desktop drops its connections to the pad, as a failing network would.
    void dropThePad()
    {
        for (const TTetheringProfileInfo& peer : desktop->Session().Manager()->RemoteProfiles()) {
            if (peer.ProfileGroup == TDesktopConnection::PeerGroup)
                desktop->Session().Profile()->Disconnect(peer);
        }
    }

    bool connected() const { return PadConnected(*pad); }

    // Another sender, straight to the desktop, which draws a wide red line across the middle.
    void drawAsAnotherSender()
    {
        TDesktopConnection other(link, QStringLiteral("Other pad"));
        QString error;
        const TDesktopTarget target{{}, QHostAddress(QHostAddress::LocalHost), link.Port, {}};
        ASSERT_TRUE(OffMainThread([&] { return other.Open(target, error); }))
            << error.toStdString();
        for (const TSceneAction& action : otherSendersLine())
            ASSERT_TRUE(OffMainThread([&] { return other.Send(EncodeAction(action)); }));
    }
    static std::vector<TSceneAction> otherSendersLine()
    {
        return {Control(saStrokeColor, 0xFFFF0000), Control(saPenWidth, 12),
                Stroke({{0.05f, 0.5f}, {0.95f, 0.5f}})};
    }

    // The desktop and the pad keep their identities, as the programs do, so that the desktop is
    // the same desktop when it comes back and the pad the same sender when it reconnects.
    TLinkSettings DesktopLink() const { return keeping(desktopHome); }
    TLinkSettings PadLink() const { return keeping(padHome); }
    TLinkSettings keeping(const QTemporaryDir& home) const
    {
        TLinkSettings settings = link;
        settings.IdentityFolder = home.path();
        return settings;
    }

    TLinkSettings link = LoopbackSettings(FreeUdpPort());
    QTemporaryDir desktopHome;
    QTemporaryDir padHome;
    std::unique_ptr<TDesktopApp> desktop;
    std::unique_ptr<TPadWindow> pad;
    TDrawingArea* area = nullptr;
    const QPointingDevice stylus{QStringLiteral("test stylus"),
                                 7001,
                                 QInputDevice::DeviceType::Stylus,
                                 QPointingDevice::PointerType::Pen,
                                 QInputDevice::Capability::Position |
                                     QInputDevice::Capability::Pressure,
                                 1,
                                 2};
    const QPointingDevice stylusEraser{QStringLiteral("test stylus eraser"),
                                       7002,
                                       QInputDevice::DeviceType::Stylus,
                                       QPointingDevice::PointerType::Eraser,
                                       QInputDevice::Capability::Position |
                                           QInputDevice::Capability::Pressure,
                                       1,
                                       2};
};

// Looking for desktops again while connected changes the list only: the status still says
// connected, and the drawing goes on reaching the desktop.
TEST_F(PadAgainstDesktop, ASearchWhileConnectedKeepsTheConnectionShown)
{
    connectPad();
    const QString connected = status();
    auto* desktops = pad->findChild<QComboBox*>(QStringLiteral("desktops"));
    QSignalSpy listed(desktops, &QComboBox::currentIndexChanged);
    pad->findChild<QAction*>(QStringLiteral("refresh"))->trigger();
    EXPECT_EQ(status(), connected);
    ASSERT_TRUE(WaitUntil([&] { return listed.count() >= 2; })) << "cleared, then filled again";
    EXPECT_EQ(status(), connected);
    drawStroke({20, 20}, {200, 120});
    EXPECT_TRUE(WaitUntil([&] { return level(); }));
}

TEST_F(PadAgainstDesktop, MouseDrawingAndToolsReachTheDesktop)
{
    connectPad();
    EXPECT_EQ(status(), QStringLiteral("Connected to %1").arg(DesktopName::ComputerName()));

    drawStroke({20, 20}, {200, 120});
    pad->findChild<QSpinBox*>(QStringLiteral("penWidth"))->setValue(6);
    drawStroke({30, 150}, {250, 40});
    drawStroke({60, 60}, {70, 200});
    auto* tools = pad->findChild<QToolBar*>(QStringLiteral("drawingTools"));
    tools->findChild<QAction*>(QStringLiteral("undo"))->trigger();

    ASSERT_EQ(pad->Scene().ActionCount(), 3u);
    EXPECT_TRUE(WaitUntil([&] { return level(); })) << desktop->Session().Scene()->ActionCount();
    EXPECT_EQ(desktop->Session().Scene()->Action(0).PointCount, 6u) << "press, four moves, release";

    tools->findChild<QAction*>(QStringLiteral("clear"))->trigger();
    EXPECT_TRUE(
        WaitUntil([&] { return level() && desktop->Session().Scene()->ActionCount() == 0; }));
}

// The pen travels with the stroke: undo takes back a stroke with its pen, and neither undo nor
// clear changes the pen chosen on the tool bar.
TEST_F(PadAgainstDesktop, UndoTakesBackAStrokeWithItsPenAndThePenStaysAsChosen)
{
    connectPad();
    auto* width = pad->findChild<QSpinBox*>(QStringLiteral("penWidth"));
    auto* tools = pad->findChild<QToolBar*>(QStringLiteral("drawingTools"));
    width->setValue(6);
    EXPECT_EQ(pad->Scene().ActionCount(), 0u) << "a width alone draws nothing";
    const auto strokeWithPen = [&] {
        drawStroke({20, 20}, {200, 120});
        ASSERT_EQ(pad->Scene().ActionCount(), 2u);
        EXPECT_EQ(pad->Scene().Action(0).Action, saPenWidth);
        EXPECT_EQ(pad->Scene().Action(0).Data, 6u);
        EXPECT_EQ(pad->Scene().Action(1).Action, saFreehand);
    };
    strokeWithPen();
    tools->findChild<QAction*>(QStringLiteral("undo"))->trigger();
    EXPECT_EQ(pad->Scene().ActionCount(), 0u) << "one undo, the stroke and its pen";
    EXPECT_EQ(width->value(), 6);
    strokeWithPen();
    tools->findChild<QAction*>(QStringLiteral("clear"))->trigger();
    EXPECT_EQ(width->value(), 6);
    strokeWithPen();
    EXPECT_TRUE(WaitUntil([&] { return level(); })) << desktop->Session().Scene()->ActionCount();

    // The white pen's swatch has an edge that shows on the tool bar.
    const QImage white = tools->findChild<QToolButton*>(QStringLiteral("strokeColor"))
                             ->icon()
                             .pixmap(20, 20)
                             .toImage();
    EXPECT_NE(white.pixel(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(white.pixel(10, 10), 0xFFFFFFFFu);
}

// A pad whose connection drops sends, once it is back, what the desktop missed meanwhile and
// nothing it had already.
TEST_F(PadAgainstDesktop, PadThatReconnectsSendsOnlyWhatTheDesktopMissed)
{
    connectPad();
    drawStroke({20, 20}, {200, 120});
    pad->findChild<QSpinBox*>(QStringLiteral("penWidth"))->setValue(3);
    drawStroke({30, 150}, {250, 40});
    ASSERT_TRUE(WaitUntil([&] { return level(); }));
    const TDrawingSession& session = *desktop->Session().Drawing();
    const std::uint64_t taken = session.TakenNumbered();
    EXPECT_EQ(taken, pad->Scene().ActionCount()) << "each action numbered";

    // The pad draws on as the connection drops, before it knows: what it draws goes nowhere.
    dropThePad();
    const std::uint32_t before = pad->Scene().ActionCount();
    pad->findChild<QSpinBox*>(QStringLiteral("penWidth"))->setValue(5);
    drawStroke({40, 40}, {100, 220});
    const std::uint32_t drawnMeanwhile = pad->Scene().ActionCount() - before;
    ASSERT_EQ(drawnMeanwhile, 2u) << "the width, the stroke";
    ASSERT_TRUE(WaitUntil([&] { return !connected(); })) << status().toStdString();
    ASSERT_TRUE(WaitUntil([&] { return connected(); }, 20s)) << status().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return level() && mirrored(); }))
        << desktop->Session().Scene()->ActionCount();
    EXPECT_EQ(session.TakenNumbered() - taken, drawnMeanwhile);
    EXPECT_EQ(session.Duplicates(), 0u) << "nothing the desktop held was sent again";
}

// Connect pressed again while connected: what the pad draws while the new connection is made
// reaches the desktop once, on the new connection, though it went first to the one closing.
TEST_F(PadAgainstDesktop, ConnectingAgainWhileDrawingLosesNothing)
{
    connectPad();
    drawStroke({20, 20}, {200, 120});
    ASSERT_TRUE(WaitUntil([&] { return level(); }));
    const TDrawingSession& session = *desktop->Session().Drawing();
    const std::uint64_t taken = session.TakenNumbered();

    // The desktop, on this thread, answers the new connection only once the stroke is drawn.
    QTest::mouseClick(pad->findChild<QPushButton*>(QStringLiteral("connect")), Qt::LeftButton);
    const std::uint32_t before = pad->Scene().ActionCount();
    drawStroke({40, 40}, {100, 220});
    ASSERT_TRUE(WaitUntil([&] { return connected(); }, 20s)) << status().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return level() && mirrored(); }))
        << desktop->Session().Scene()->ActionCount();
    EXPECT_EQ(session.TakenNumbered() - taken, pad->Scene().ActionCount() - before);
    EXPECT_EQ(session.Duplicates(), 0u);
}

// The desktop restarts: the pad's drawing comes back as the pad reconnects, without a clear, so
// that what another sender draws on the new desktop stays, whether it came before the pad or
// after.
TEST_F(PadAgainstDesktop, DrawingComesBackWithoutAClearAfterTheDesktopRestarts)
{
    connectPad();
    drawStroke({20, 20}, {200, 120});
    ASSERT_TRUE(WaitUntil([&] { return level(); }));

    // The desktop goes away and comes back with an empty drawing; the pad draws on meanwhile.
    desktop.reset();
    pad->findChild<QSpinBox*>(QStringLiteral("penWidth"))->setValue(4);
    drawStroke({40, 40}, {100, 120});
    desktop = std::make_unique<TDesktopApp>(DesktopLink());
    QTemporaryDir dir;
    const QString recording = dir.filePath(QStringLiteral("after.qrec"));
    QString error;
    ASSERT_TRUE(desktop->Recorder().Start(recording, false, error)) << error.toStdString();
    drawAsAnotherSender();
    ASSERT_TRUE(WaitUntil([&] { return connected(); }, 20s)) << status().toStdString();

    // Everything once: the other sender's line across the middle, the pad's strokes above it.
    TScene expected;
    for (const TSceneAction& action : otherSendersLine())
        expected.AddAction(action);
    expected.AddAction(Control(saStrokeColor, TAlphaColors::White));
    expected.AddAction(Control(saPenWidth, 1));
    for (std::uint32_t i = 0; i < pad->Scene().ActionCount(); ++i)
        expected.AddAction(pad->Scene().Action(i));
    const QSize size(640, 480);
    const QImage wanted = RenderSceneImage(expected, size);
    EXPECT_TRUE(WaitUntil([&] {
        return mirrored() &&
               DifferingPixels(RenderSceneImage(*desktop->Session().Scene(), size), wanted, 0) == 0;
    })) << desktop->Session().Scene()->ActionCount()
        << " actions";
    EXPECT_EQ(desktop->Session().Drawing()->Duplicates(), 0u);

    desktop->Recorder().Stop();
    QFile file(recording);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::optional<TRecording> recorded = ReadRecording(file.readAll(), error);
    ASSERT_TRUE(recorded) << error.toStdString();
    EXPECT_EQ(std::count_if(recorded->Events.begin(), recorded->Events.end(),
                            [](const TRecordedEvent& e) { return e.Kind == TRecordKind::Clear; }),
              0);
}

// The pad shows the whole drawing, everyone's: another sender's line under the pad's own stroke,
// pixel for pixel as the desktop draws it.
TEST_F(PadAgainstDesktop, PadShowsEveryonesStrokes)
{
    connectPad();
    drawAsAnotherSender();
    pad->findChild<QSpinBox*>(QStringLiteral("penWidth"))->setValue(6);
    drawStroke({20, 20}, {200, 120});
    ASSERT_TRUE(WaitUntil([&] {
        return mirrored() && desktop->Session().Scene()->ActionCount() > 3;
    })) << desktop->Session().Scene()->ActionCount();

    const QImage expected = RenderSceneImage(*desktop->Session().Scene(), area->size())
                                .convertToFormat(QImage::Format_RGB32);
    QImage shown;
    EXPECT_TRUE(WaitUntil([&] {
        shown = area->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return DifferingPixels(shown, expected) == 0;
    })) << DifferingPixels(shown, expected)
        << " pixels differ";
    EXPECT_EQ(shown.pixel(area->width() / 2, area->height() / 2), 0xFFFF0000u)
        << "the other sender's line";
    EXPECT_EQ(shown.pixel(110, 70), 0xFFFFFFFFu) << "the pad's own white stroke";
}

// A stroke shows on the desktop while the mouse is still down, stored there in pieces that
// paint what the whole stroke would; Undo takes back all of its pieces, and a cancelled stroke
// takes back those already sent.
TEST_F(PadAgainstDesktop, StrokeReachesTheDesktopWhileItIsDrawn)
{
    connectPad();
    pad->findChild<QSpinBox*>(QStringLiteral("penWidth"))->setValue(5);
    const TScene& theirs = *desktop->Session().Scene();

    std::vector<QPoint> path;
    QTest::mousePress(area, Qt::LeftButton, {}, {20, 30});
    for (int piece = 1; piece <= 3; ++piece) {
        for (int i = 1; i <= 4; ++i) {
            path.push_back(QPoint(20 + 15 * (4 * (piece - 1) + i), 30 + 7 * (i % 3)));
            QTest::mouseMove(area, path.back());
        }
        ASSERT_TRUE(WaitUntil([&] { return theirs.ActionCount() >= std::uint32_t(1 + piece); }))
            << "piece " << piece << " not shown while the button is down";
    }
    QTest::mouseRelease(area, Qt::LeftButton, {}, path.back());
    ASSERT_TRUE(WaitUntil([&] { return level(); })) << theirs.ActionCount();
    ASSERT_GE(theirs.ActionCount(), 4u) << "the width, then the stroke in pieces";

    // The pieces join end to end and paint the stroke drawn whole.
    TScene whole;
    whole.AddAction(theirs.Action(0));
    TSceneAction stroke{saFreehand, 0, {}, 0};
    for (std::uint32_t i = 1; i < theirs.ActionCount(); ++i) {
        const TSceneAction& piece = theirs.Action(i);
        ASSERT_EQ(piece.Action, saFreehand);
        if (i > 1) {
            EXPECT_EQ(piece.Points[0], stroke.Points.back()) << "piece " << i;
        }
        stroke.Points.insert(stroke.Points.end(), piece.Points.begin() + (i > 1 ? 1 : 0),
                             piece.Points.end());
    }
    stroke.PointCount = std::uint32_t(stroke.Points.size());
    EXPECT_EQ(stroke.PointCount, 1 + path.size() + 1) << "press, every move, release";
    whole.AddAction(stroke);
    const QSize size(400, 300);
    EXPECT_EQ(DifferingPixels(RenderedScene(*desktop->Session().Scene(), size),
                              RenderedScene(whole, size), 0),
              0);

    auto* tools = pad->findChild<QToolBar*>(QStringLiteral("drawingTools"));
    tools->findChild<QAction*>(QStringLiteral("undo"))->trigger();
    EXPECT_TRUE(WaitUntil([&] { return level() && theirs.ActionCount() == 0; }))
        << "every piece went, and the width that came with them: " << theirs.ActionCount();

    QTest::mousePress(area, Qt::LeftButton, {}, {50, 50});
    QTest::mouseMove(area, {80, 90});
    ASSERT_TRUE(WaitUntil([&] { return theirs.ActionCount() == 2; })) << "the width, a piece";
    QTouchEvent cancel(QEvent::TouchCancel);
    QCoreApplication::sendEvent(area, &cancel);
    QTest::mouseRelease(area, Qt::LeftButton, {}, {90, 90});
    EXPECT_TRUE(WaitUntil([&] { return level() && theirs.ActionCount() == 0; }))
        << theirs.ActionCount();
}

// What a stroke stores and sends, by pointer, tool and the fixed-width switch: ink and eraser
// strokes carry a stylus's pressure and say they begin and end the stroke, a mouse erases at full
// pressure, and an eraser first sets its own width.
TEST_F(PadAgainstDesktop, EachPointerAndToolSendsItsKindOfStroke)
{
    connectPad();
    pad->findChild<QSpinBox*>(QStringLiteral("penWidth"))->setValue(6);
    const std::vector<qreal> pressures{0.25, 0.5, 0.75, 1.0};
    enum class Pointer
    {
        Mouse,
        Stylus,
        StylusEraser
    };
    const struct
    {
        const char* name;
        Pointer pointer;
        const char* tool;
        bool fixedWidth;
        TSceneActionType drawn;
        std::uint64_t width;
        std::vector<float> pressures; // of the points stored, none for freehand
    } cases[] = {
        {"stylus", Pointer::Stylus, "pen", false, saInk, 6, {0.25f, 0.5f, 0.75f, 1, 1}},
        {"stylus at a fixed width", Pointer::Stylus, "pen", true, saFreehand, 6, {}},
        {"mouse", Pointer::Mouse, "pen", false, saFreehand, 6, {}},
        {"the stylus's eraser end",
         Pointer::StylusEraser,
         "pen",
         false,
         saEraser,
         24,
         {0.25f, 0.5f, 0.75f, 1, 1}},
        {"mouse with the eraser",
         Pointer::Mouse,
         "eraser",
         false,
         saEraser,
         24,
         {1, 1, 1, 1, 1, 1}},
        {"stylus with the eraser at a fixed width",
         Pointer::Stylus,
         "eraser",
         true,
         saEraser,
         24,
         {1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool("clear")->trigger();
        tool(c.tool)->trigger();
        tool("fixedWidth")->setChecked(c.fixedWidth);
        if (c.pointer == Pointer::Mouse)
            drawStroke({20, 20}, {200, 120});
        else
            tabletStroke(c.pointer == Pointer::Stylus ? stylus : stylusEraser, {20, 20}, {200, 120},
                         pressures);
        ASSERT_TRUE(WaitUntil([&] { return level(); }))
            << desktop->Session().Scene()->ActionCount();
        const TScene& theirs = *desktop->Session().Scene();
        ASSERT_EQ(theirs.ActionCount(), 2u) << "the width, then the stroke";
        EXPECT_EQ(theirs.Action(0).Action, saPenWidth);
        EXPECT_EQ(theirs.Action(0).Data, c.width);
        const TSceneAction& stroke = theirs.Action(1);
        EXPECT_EQ(stroke.Action, c.drawn);
        EXPECT_EQ(stroke.Data, c.drawn == saFreehand ? 0u : std::uint64_t(ifBegins | ifEnds));
        EXPECT_EQ(stroke.Pressures, c.pressures);
        if (c.drawn != saFreehand) {
            EXPECT_EQ(stroke.PointCount, c.pressures.size());
        }
    }
}

// A stylus's stroke shows on the desktop while the pen is down, as ink pieces each of which
// begins with the last two points of the one before, every point with the pressure it was drawn
// with; the last piece ends the stroke.
TEST_F(PadAgainstDesktop, StylusStrokeReachesTheDesktopInPiecesThatOverlapByTwoPoints)
{
    connectPad();
    const TScene& theirs = *desktop->Session().Scene();

    std::vector<TPointF> path{{20, 30}};
    std::vector<float> pressures{0.1f};
    sendTablet(QEvent::TabletPress, stylus, {20, 30}, 0.1);
    for (int piece = 1; piece <= 3; ++piece) {
        for (int i = 1; i <= 4; ++i) {
            path.push_back({20.0f + 15 * float(4 * (piece - 1) + i), 30.0f + 7 * float(i % 3)});
            pressures.push_back(0.1f + 0.07f * float(path.size()));
            sendTablet(QEvent::TabletMove, stylus, {path.back().X, path.back().Y},
                       pressures.back());
        }
        ASSERT_TRUE(WaitUntil([&] { return theirs.ActionCount() >= std::uint32_t(piece); }))
            << "piece " << piece << " not shown while the pen is down";
    }
    sendTablet(QEvent::TabletRelease, stylus, {path.back().X, path.back().Y}, 0);
    path.push_back(path.back());
    pressures.push_back(pressures.back()); // a lifting pen keeps its last pressure
    ASSERT_TRUE(WaitUntil([&] { return level(); })) << theirs.ActionCount();
    ASSERT_GE(theirs.ActionCount(), 3u);

    std::vector<TPointF> points;
    std::vector<float> pressed;
    for (std::uint32_t i = 0; i < theirs.ActionCount(); ++i) {
        SCOPED_TRACE(i);
        const TSceneAction& piece = theirs.Action(i);
        ASSERT_EQ(piece.Action, saInk);
        const bool last = i + 1 == theirs.ActionCount();
        EXPECT_EQ(piece.Data, (i == 0 ? ifBegins : 0u) | (last ? ifEnds : 0u));
        ASSERT_EQ(piece.Pressures.size(), piece.PointCount);
        const std::uint32_t carried = i == 0 ? 0 : 2;
        if (i > 0) {
            ASSERT_GE(piece.PointCount, 2u);
            const TSceneAction& before = theirs.Action(i - 1);
            const std::uint32_t n = before.PointCount;
            EXPECT_EQ(piece.Points[0], before.Points[n - 2]);
            EXPECT_EQ(piece.Points[1], before.Points[n - 1]);
            EXPECT_EQ(piece.Pressures[0], before.Pressures[n - 2]);
            EXPECT_EQ(piece.Pressures[1], before.Pressures[n - 1]);
        }
        points.insert(points.end(), piece.Points.begin() + carried,
                      piece.Points.begin() + piece.PointCount);
        pressed.insert(pressed.end(), piece.Pressures.begin() + carried, piece.Pressures.end());
    }
    EXPECT_EQ(pressed, pressures) << "press, every move, release";
    ASSERT_EQ(points.size(), path.size());
    const QSize size = area->size();
    for (std::size_t i = 0; i < path.size(); ++i) {
        EXPECT_NEAR(points[i].X * float(size.width()), path[i].X, 0.01) << i;
        EXPECT_NEAR(points[i].Y * float(size.height()), path[i].Y, 0.01) << i;
    }

    tool("undo")->trigger();
    EXPECT_TRUE(WaitUntil([&] { return level() && theirs.ActionCount() == 0; }))
        << "every piece went: " << theirs.ActionCount();
}

// The laser reaches the desktop on every move, the lift said with its last point, and is stored
// nowhere: an undo after it takes back the stroke drawn before it. The pad shows its own dot,
// which fades away.
TEST_F(PadAgainstDesktop, LaserReachesTheDesktopOnEveryMoveAndIsNeverStored)
{
    connectPad();
    std::vector<TSceneAction> lasers;
    QObject::connect(
        desktop->Session().Receiver(), &TSceneReceiver::LaserReceived, area,
        [&](const TSceneAction& action, const TInputSender&) { lasers.push_back(action); });
    drawStroke({20, 20}, {200, 120});
    tool("laser")->trigger();
    drawStroke({40, 200}, {240, 100});
    ASSERT_TRUE(WaitUntil([&] { return lasers.size() == 6; })) << lasers.size();
    EXPECT_EQ(pad->Scene().ActionCount(), 1u);
    EXPECT_TRUE(level());
    const QSize size = area->size();
    for (std::size_t i = 0; i < lasers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lasers[i].Data, i + 1 == lasers.size() ? std::uint64_t(lfLifted) : 0u);
        ASSERT_EQ(lasers[i].PointCount, 1u) << "the point since the last";
        const QPoint at =
            QPoint(40, 200) + (QPoint(240, 100) - QPoint(40, 200)) * std::min<int>(int(i), 4) / 4;
        EXPECT_NEAR(lasers[i].Points[0].X * float(size.width()), at.x(), 0.01);
        EXPECT_NEAR(lasers[i].Points[0].Y * float(size.height()), at.y(), 0.01);
    }
    const QColor dot = area->grab().toImage().pixelColor(243, 100); // beside its light core
    EXPECT_GT(dot.red(), dot.green() + 100) << "the pad's own dot, red over the green drawing";
    EXPECT_TRUE(WaitUntil([&] { return area->grab().toImage().pixel(240, 100) == 0xFF008000u; }))
        << "the dot faded away";

    tool("undo")->trigger();
    EXPECT_EQ(pad->Scene().ActionCount(), 0u);
    EXPECT_TRUE(
        WaitUntil([&] { return level() && desktop->Session().Scene()->ActionCount() == 0; }));
}

// The drawing a script describes, applied to a desktop as its link would apply it.
void drawOn(TDesktopApp& desktop, const char* script)
{
    for (const TScriptedAction& line : ParseActionScript(QString::fromLatin1(script)).Actions) {
        TMemoryStream stream(line.Stream);
        TSceneAction action;
        TScene::ActionFromStream(action, stream);
        desktop.Session().Receiver()->Apply(action);
    }
}

QImage surfaceOf(TDesktopApp& desktop)
{
    TfrmMain& window = desktop.Window();
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    return window.viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return file.fileName();
}

// On the desktop's pixels: a stylus's ink is as wide as its pressure makes it, an eraser stroke
// across it shows the background there, and undo brings the ink back.
TEST_F(PadAgainstDesktop, InkFollowsThePressureAndTheEraserTakesItAwayUntilUndone)
{
    connectPad();
    pad->findChild<QSpinBox*>(QStringLiteral("penWidth"))->setValue(20);
    // White ink straight across the middle, its pressure rising from 0.1 to 1.
    const QSizeF padSize = area->size();
    std::vector<qreal> pressures;
    for (int i = 0; i <= 10; ++i)
        pressures.push_back(0.1 + 0.09 * i);
    tabletStroke(stylus, {padSize.width() * 0.1, padSize.height() * 0.5},
                 {padSize.width() * 0.9, padSize.height() * 0.5}, pressures);
    ASSERT_TRUE(WaitUntil([&] { return level(); }));

    // How much ink a column of the desktop's drawing holds, across the stroke: white counts 1 a
    // pixel, the green background 0. The canvas spans the whole window.
    QImage shown;
    const int y = desktop->Window().height() / 2;
    const auto inkAcross = [&](qreal along) {
        const int x = int(desktop->Window().width() * along);
        qreal ink = 0;
        for (int row = y - 40; row <= y + 40; ++row)
            ink += qBlue(shown.pixel(x, row)) / 255.0;
        return ink;
    };
    const auto showing = [&](const std::function<bool()>& done) {
        return WaitUntil([&] {
            shown = surfaceOf(*desktop);
            return done();
        });
    };
    // At a quarter of the way the pressure is 0.325, at three quarters 0.775.
    const qreal light = 20 * (0.2 + 0.8 * 0.325);
    const qreal heavy = 20 * (0.2 + 0.8 * 0.775);
    ASSERT_TRUE(showing([&] { return inkAcross(0.5) > 5; }));
    EXPECT_NEAR(inkAcross(0.25), light, 1.5);
    EXPECT_NEAR(inkAcross(0.75), heavy, 1.5);

    // The eraser is 80 wide: four times the pen.
    tool("eraser")->trigger();
    drawStroke({int(padSize.width() * 0.5), int(padSize.height() * 0.3)},
               {int(padSize.width() * 0.5), int(padSize.height() * 0.7)});
    ASSERT_TRUE(WaitUntil([&] { return level(); }));
    EXPECT_EQ(
        desktop->Session().Scene()->Action(desktop->Session().Scene()->ActionCount() - 2).Data,
        80u);
    EXPECT_TRUE(showing([&] { return inkAcross(0.5) == 0; })) << inkAcross(0.5);
    EXPECT_EQ(shown.pixel(desktop->Window().width() / 2, y), 0xFF008000u);
    EXPECT_NEAR(inkAcross(0.75), heavy, 1.5) << "beyond the eraser the ink stays";

    tool("undo")->trigger();
    ASSERT_TRUE(WaitUntil([&] { return level(); }));
    EXPECT_EQ(desktop->Session().Scene()->ActionCount(), 2u) << "the width and the ink";
    EXPECT_TRUE(showing([&] { return inkAcross(0.5) > 5; })) << "the ink is back";
    EXPECT_EQ(shown.pixel(desktop->Window().width() / 2, y), 0xFFFFFFFFu);
}

TEST_F(PeerCommand, RenderGivesTheWindowsPixels)
{
    QTemporaryDir dir;
    const QString script = writeFile(dir, QStringLiteral("drawing.txt"), kDrawing);
    const QString picture = dir.filePath(QStringLiteral("drawing.png"));
    const Result rendered = run({QStringLiteral("render"), script, QStringLiteral("-o"), picture});
    ASSERT_EQ(rendered.exitCode, 0) << rendered.err.toStdString();

    drawOn(desktop, kDrawing);
    const QImage shown = surfaceOf(desktop);
    const QImage saved = QImage(picture).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(saved.size(), desktop.Window().size());
    // Antialiased edges where a stroke leaves the surface round a little differently.
    EXPECT_EQ(DifferingPixels(saved.copy(QRect(QPoint(0, 0), shown.size())), shown), 0);
}

// Ink whose width follows the pressure, whole, as a tap and in two pieces; an eraser stroke, and
// one taken back with undo; a laser pass; and a background changed after the erasing, which shows
// through where the eraser went.
QByteArray inkDrawing()
{
    const auto piece = [](TInkFlags flags, std::vector<TPointF> points) {
        return "raw " +
               EncodeAction({saInk, flags, std::move(points), 3, {0.3f, 1, 0.6f}}).toHex() + "\n";
    };
    return "back-color #FF101830\n"
           "stroke-color #FFFFFF00\n"
           "pen-width 14\n"
           "ink 0.1,0.2,0.1 0.3,0.1,0.5 0.5,0.3,1 0.7,0.15,0.6 0.9,0.25,0.2\n"
           "ink 0.2,0.6,1\n"
           "stroke-color #C030C0FF\n"
           "pen-width 10\n" +
           piece(ifBegins, {{0.1f, 0.7f}, {0.3f, 0.85f}, {0.5f, 0.7f}}) +
           piece(ifEnds, {{0.3f, 0.85f}, {0.5f, 0.7f}, {0.85f, 0.8f}}) +
           "pen-width 24\n"
           "erase 0.5,0.05,0.2 0.5,0.5,0.6 0.55,0.9\n"
           "erase 0.2,0.15 0.3,0.3\n"
           "undo\n"
           "laser 0.3,0.3 0.6,0.6\n"
           "back-color #FF204020\n";
}

// What the desktop shows once its laser pointer has faded is what render paints.
TEST_F(PeerCommand, RenderGivesTheWindowsPixelsOfInkEraserAndLaser)
{
    QTemporaryDir dir;
    const QString script = writeFile(dir, QStringLiteral("ink.txt"), inkDrawing());
    const QString picture = dir.filePath(QStringLiteral("ink.png"));
    const Result rendered = run({QStringLiteral("render"), script, QStringLiteral("-o"), picture});
    ASSERT_EQ(rendered.exitCode, 0) << rendered.err.toStdString();
    const QImage saved = QImage(picture).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(saved.size(), desktop.Window().size());

    const Result sent =
        run({QStringLiteral("send"), QStringLiteral("--password"), QStringLiteral("open sesame")},
            inkDrawing());
    ASSERT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    QImage shown;
    const auto same = [&] {
        shown = surfaceOf(desktop);
        return DifferingPixels(saved.copy(QRect(QPoint(0, 0), shown.size())), shown) == 0;
    };
    EXPECT_TRUE(WaitUntil(same)) << DifferingPixels(saved.copy(QRect(QPoint(0, 0), shown.size())),
                                                    shown)
                                 << " pixels differ";
    // Where the eraser cut the yellow stroke, the background set after it shows; where the
    // stroke taken back with undo cut it, the ink is back.
    const auto at = [&](double x, double y) {
        return shown.pixel(int(x * desktop.Window().width()), int(y * desktop.Window().height()));
    };
    EXPECT_EQ(at(0.5, 0.3), 0xFF204020u);
    EXPECT_EQ(at(0.2, 0.15), 0xFFFFFF00u);
}

TEST_F(PeerCommand, RenderWritesTheKindOfPictureItsNameEndsIn)
{
    QTemporaryDir dir;
    const QString script = writeFile(dir, QStringLiteral("drawing.txt"), kDrawing);
    const struct
    {
        const char* name;
        QByteArray format;
    } kinds[] = {{"drawing.jpg", "jpeg"}, {"drawing.BMP", "bmp"}, {"drawing.svg", "svg"}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const QString picture = dir.filePath(QString::fromLatin1(kind.name));
        const Result rendered =
            run({QStringLiteral("render"), script, QStringLiteral("-o"), picture});
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err.toStdString();
        EXPECT_EQ(QImageReader(picture).format(), kind.format);
    }
    const QString text = dir.filePath(QStringLiteral("drawing.txt.out"));
    const Result refused = run({QStringLiteral("render"), script, QStringLiteral("-o"), text});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("png, ")) &&
                refused.err.contains(QStringLiteral("svg")))
        << refused.err.toStdString();
    EXPECT_FALSE(QFile::exists(text));
}

TEST_F(PeerCommand, SaysResultsAndErrorsAndWhatTheLinkDoesOnlyWhenAsked)
{
    TLinkSettings nobody = LoopbackSettings(FreeUdpPort());
    const QStringList discover{QStringLiteral("discover"), QStringLiteral("--timeout"),
                               QStringLiteral("1")};
    const Result quiet = run(discover, {}, &nobody);
    EXPECT_EQ(quiet.err, QStringLiteral("quendel-peer: no desktop found on the local network\n"));
    const Result verbose = run(discover + QStringList{QStringLiteral("-v")}, {}, &nobody);
    EXPECT_TRUE(verbose.err.contains(QStringLiteral("listening"))) << verbose.err.toStdString();

    const Result unknown = run({QStringLiteral("frobnicate")});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(
        unknown.err.startsWith(QStringLiteral("quendel-peer: unknown command \"frobnicate\"")))
        << unknown.err.toStdString();
    const Result extra = run({QStringLiteral("demo"), QStringLiteral("now")});
    EXPECT_EQ(extra.exitCode, 2);
    EXPECT_TRUE(extra.err.contains(QStringLiteral("\"demo\""))) << extra.err.toStdString();
}

TEST_F(PeerCommand, ARecordingReplayedIntoAFreshDesktopPaintsTheSamePixels)
{
    QTemporaryDir dir;
    const QString recordingPath = dir.filePath(QStringLiteral("lesson.qrec"));
    QString error;
    ASSERT_TRUE(desktop.Recorder().Start(recordingPath, false, error)) << error.toStdString();
    const QString to = QStringLiteral("127.0.0.1:%1").arg(desktop.Session().Manager()->Port());
    const QStringList send = {QStringLiteral("send"), QStringLiteral("--to"), to,
                              QStringLiteral("--password"), QStringLiteral("open sesame")};
    // A first drawing that the unpairing clears, then the one that stays.
    const Result first = run(send + QStringList{QStringLiteral("--unpair")},
                             "back-color #FF0000FF\npen-width 30\nfreehand 0,0.5 1,0.5\n");
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    ASSERT_TRUE(WaitUntil([&] { return desktop.Session().Scene()->ActionCount() == 0; }));
    const Result second = run(send, kDrawing);
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    desktop.Recorder().Stop();
    const QImage original = surfaceOf(desktop);

    QFile file(recordingPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::optional<TRecording> recording = ReadRecording(file.readAll(), error);
    ASSERT_TRUE(recording) << error.toStdString();
    EXPECT_TRUE(recording->Warning.isEmpty()) << recording->Warning.toStdString();
    const auto clears =
        std::count_if(recording->Events.begin(), recording->Events.end(),
                      [](const TRecordedEvent& e) { return e.Kind == TRecordKind::Clear; });
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(recording->Events.size(), 3 + 1 + ParseActionScript(kDrawing).Actions.size());
    EXPECT_EQ(recording->Events.front().Sender, QStringLiteral("quendel-peer"));

    TDesktopApp fresh(LoopbackSettings(FreeUdpPort()));
    const Result replayed =
        run({QStringLiteral("replay"), recordingPath, QStringLiteral("--instant"),
             QStringLiteral("--to"),
             QStringLiteral("127.0.0.1:%1").arg(fresh.Session().Manager()->Port())});
    ASSERT_EQ(replayed.exitCode, 0) << replayed.err.toStdString();
    EXPECT_EQ(DifferingPixels(surfaceOf(fresh), original, 0), 0);

    // And rendered without a display, the recording gives the same pixels.
    const QString picture = dir.filePath(QStringLiteral("lesson.png"));
    const Result rendered =
        run({QStringLiteral("render"), recordingPath, QStringLiteral("-o"), picture});
    ASSERT_EQ(rendered.exitCode, 0) << rendered.err.toStdString();
    EXPECT_EQ(DifferingPixels(QImage(picture)
                                  .convertToFormat(QImage::Format_RGB32)
                                  .copy(QRect(QPoint(0, 0), original.size())),
                              original),
              0);
}

// The kind of each record and the bytes of its action.
QList<std::pair<TRecordKind, QByteArray>> recordsOf(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QString error;
    const std::optional<TRecording> recording = ReadRecording(file.readAll(), error);
    EXPECT_TRUE(recording) << error.toStdString();
    QList<std::pair<TRecordKind, QByteArray>> records;
    for (const TRecordedEvent& event : recording.value_or(TRecording{}).Events)
        records.append({event.Kind, event.Action});
    return records;
}

// The laser's moves are recorded as records of their own, in their place among the actions.
// Replayed, they reach a desktop as laser moves again; rendered, they leave the drawing as it is.
TEST_F(PeerCommand, ARecordingKeepsTheLaserForReplayAndRenderLeavesItOut)
{
    const QByteArray drawing = "pen-width 6\n"
                               "freehand 0.1,0.1 0.9,0.1\n"
                               "laser 0.2,0.2 0.5,0.5\n"
                               "ink 0.1,0.5,0.3 0.5,0.6,1 0.9,0.5,0.6\n"
                               "laser 0.8,0.8\n";
    const TActionScript script = ParseActionScript(QString::fromLatin1(drawing));
    QList<std::pair<TRecordKind, QByteArray>> expected;
    for (const TScriptedAction& line : script.Actions)
        expected.append({line.Stream.startsWith('\x09') ? TRecordKind::Laser : TRecordKind::Action,
                         line.Stream});

    QTemporaryDir dir;
    const QString recordingPath = dir.filePath(QStringLiteral("laser.qrec"));
    QString error;
    ASSERT_TRUE(desktop.Recorder().Start(recordingPath, false, error)) << error.toStdString();
    const Result sent =
        run({QStringLiteral("send"), QStringLiteral("--password"), QStringLiteral("open sesame")},
            drawing);
    ASSERT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    desktop.Recorder().Stop();
    EXPECT_EQ(recordsOf(recordingPath), expected);

    TDesktopApp fresh(LoopbackSettings(FreeUdpPort()));
    const QString replayPath = dir.filePath(QStringLiteral("replayed.qrec"));
    ASSERT_TRUE(fresh.Recorder().Start(replayPath, false, error)) << error.toStdString();
    const Result replayed =
        run({QStringLiteral("replay"), recordingPath, QStringLiteral("--instant"),
             QStringLiteral("--to"),
             QStringLiteral("127.0.0.1:%1").arg(fresh.Session().Manager()->Port())});
    ASSERT_EQ(replayed.exitCode, 0) << replayed.err.toStdString();
    fresh.Recorder().Stop();
    EXPECT_EQ(recordsOf(replayPath), expected);

    // The recording paints what the script without its laser lines paints, and a record of a kind
    // that a later version may write is left out with a word.
    {
        QFile file(recordingPath);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(EncodeRecord({TRecordKind(9), 99999, QStringLiteral("later"), "what it holds"}));
    }
    const QString withoutLaser = writeFile(dir, QStringLiteral("drawing.txt"),
                                           "pen-width 6\n"
                                           "freehand 0.1,0.1 0.9,0.1\n"
                                           "ink 0.1,0.5,0.3 0.5,0.6,1 0.9,0.5,0.6\n");
    QImage pictures[2];
    for (int i = 0; i < 2; ++i) {
        const QString picture = dir.filePath(QStringLiteral("%1.png").arg(i));
        const Result rendered =
            run({QStringLiteral("render"), i == 0 ? recordingPath : withoutLaser,
                 QStringLiteral("-o"), picture});
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err.toStdString();
        EXPECT_EQ(rendered.err.contains(
                      QStringLiteral("records of kinds this version does not know, left out: 1")),
                  i == 0)
            << rendered.err.toStdString();
        pictures[i] = QImage(picture);
    }
    EXPECT_EQ(DifferingPixels(pictures[0], pictures[1], 0), 0);
}

} // namespace
