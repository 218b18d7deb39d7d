// The desktop session's link handlers, with real peers on loopback: the name it sends, what it
// does with each resource, and what unpairing, a drop and a shutdown do to the drawing.
#include "actiondecoder.h"
#include "desktopapp.h"
#include "desktopconnection.h"
#include "desktopname.h"
#include "desktopsession.h"
#include "drawingsession.h"
#include "linktestsupport.h"
#include "sceneactions.h"
#include "scenepixels.h"
#include "scenereceiver.h"
#include "sessionmessages.h"
#include "uScene.h"

#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using SessionMessages::TSessionState;

namespace {

const QByteArray kRed = EncodeAction({saStrokeColor, 0xFFFF0000, {}, 0});
const QByteArray kStroke = EncodeAction({saFreehand, 0, {{0.1f, 0.1f}, {0.9f, 0.9f}}, 2});

class DesktopLink : public ::testing::Test
{
protected:
    DesktopLink()
        : settings(LoopbackSettings(FreeUdpPort())),
          desktop(settings, [] { return DesktopName::Of(); })
    {
        EXPECT_TRUE(desktop.Start());
        // Counts what the session's handler has taken, which a test may wait for without a send.
        const auto handle = desktop.Profile()->OnResourceReceived.Handler();
        desktop.Profile()->OnResourceReceived = [this, handle](QObject* sender,
                                                               const TRemoteResource& resource) {
            handle(sender, resource);
            ++handled;
        };
    }

    // A peer that pairs with the desktop and connects its profile, as a drawing peer does.
    struct Peer
    {
        explicit Peer(DesktopLink& test, const QString& text = QStringLiteral("peer"))
            : test(test), node(QStringLiteral("QuendelPeer"), text, test.settings)
        {
            const TTetheringManagerInfo where{
                {}, {}, QHostAddress::LocalHost, test.desktop.Manager()->Port()};
            EXPECT_TRUE(OffMainThread([&] { return node.Manager.PairManager(where); }));
            for (const TTetheringProfileInfo& profile : node.Manager.RemoteProfiles())
                if (profile.ProfileIdentifier == test.desktop.Profile()->Identifier())
                    desktop = profile;
            EXPECT_EQ(desktop.ProfileGroup, QStringLiteral("Quendel"));
            EXPECT_TRUE(OffMainThread([&] { return node.Profile.Connect(desktop); }));
        }
        // Sends and waits until the session has handled what it sent.
        bool Send(const QString& hint, const QByteArray& bytes)
        {
            const int before = test.handled;
            return node.Send(desktop, hint, bytes) &&
                   WaitUntil([&] { return test.handled > before; });
        }
        // The "Session" messages the desktop sent this peer.
        QList<TSessionState> Sessions() const
        {
            QList<TSessionState> sessions;
            for (const TReceived& r : node.Received()) {
                QString error;
                if (r.Hint == QLatin1String("Session"))
                    if (const auto state = SessionMessages::DecodeSession(r.Bytes, error))
                        sessions << *state;
            }
            return sessions;
        }
        // The names the desktop sent this peer.
        QStringList Names() const
        {
            QStringList names;
            for (const TReceived& r : node.Received())
                if (r.Hint == QLatin1String("DesktopName") && r.Kind == TResourceKind::String)
                    names << QString::fromUtf8(r.Bytes);
            return names;
        }

        DesktopLink& test;
        TTestNode node;
        TTetheringProfileInfo desktop;
    };

    TScene& scene() { return *desktop.Scene(); }
    TDrawingSession& Drawing() { return *desktop.Drawing(); }

    TLinkSettings settings;
    TDesktopSession desktop;
    int handled = 0; // resources the session's handler has returned from, on the UI thread
};

TEST_F(DesktopLink, SendsTheComputerNameToTheProfileThatConnected)
{
    const QByteArray saved = qgetenv("COMPUTERNAME");
    qputenv("COMPUTERNAME", "STUDIO-7");
    Peer first(*this, QStringLiteral("first"));
    ASSERT_TRUE(WaitUntil([&] { return !first.Names().isEmpty(); }));
    qunsetenv("COMPUTERNAME");
    Peer second(*this, QStringLiteral("second"));
    ASSERT_TRUE(WaitUntil([&] { return !second.Names().isEmpty(); }));

    EXPECT_EQ(first.Names(), QStringList{QStringLiteral("STUDIO-7")});
    EXPECT_EQ(second.Names(), QStringList{QSysInfo::machineHostName()})
        << "each peer gets one name, its own, read when it connected";
    if (!saved.isNull())
        qputenv("COMPUTERNAME", saved);
}

// Before its name, the desktop lists the action types it draws, one byte each, so that a peer
// knows it from a desktop that draws fewer.
TEST_F(DesktopLink, ListsTheActionTypesItDrawsBeforeItsName)
{
    Peer peer(*this);
    ASSERT_TRUE(WaitUntil([&] { return !peer.Names().isEmpty(); }));
    const QList<TReceived> received = peer.node.Received();
    ASSERT_EQ(received.size(), 3);
    EXPECT_EQ(received[0].Hint, QStringLiteral("ActionTypes"));
    EXPECT_EQ(received[0].Kind, TResourceKind::Stream);
    EXPECT_EQ(received[0].Bytes.toHex().toStdString(), "00010203040506070809");
    // Between them, what the drawing holds of this peer's actions: nothing yet.
    EXPECT_EQ(received[1].Hint, QStringLiteral("Session"));
    EXPECT_EQ(received[1].Kind, TResourceKind::Stream);
    EXPECT_EQ(peer.Sessions(), (QList<TSessionState>{{Drawing().DrawingId(), 1, 0, 0}}));
    EXPECT_EQ(received[2].Hint, QStringLiteral("DesktopName"));
}

QByteArray Numbered(std::uint64_t number, const QByteArray& action)
{
    return SessionMessages::EncodeNumberedUpdate(number, action);
}

// Numbered actions are taken once each, in order, whoever else draws meanwhile: a sender that
// sends again what the desktop holds changes nothing, one that skips is let go, and one that
// comes back is told what the desktop holds.
TEST_F(DesktopLink, NumberedActionsAreTakenOnceAndInOrder)
{
    Peer first(*this, QStringLiteral("first"));
    const QString numbered = QStringLiteral("NumberedUpdate");
    ASSERT_TRUE(first.Send(numbered, Numbered(1, kRed)));
    ASSERT_TRUE(first.Send(numbered, Numbered(2, kStroke)));
    Peer second(*this, QStringLiteral("second"));
    EXPECT_EQ(scene().ActionCount(), 2u) << "joining leaves the others' strokes";
    ASSERT_TRUE(second.Send(numbered, Numbered(1, kStroke)));
    EXPECT_EQ(second.Sessions().value(0).SenderIndex, 2u);

    // A sender that resends everything: only what is new is applied.
    for (const std::uint64_t number : {1, 2})
        ASSERT_TRUE(first.Send(numbered, Numbered(number, kStroke)));
    EXPECT_EQ(Drawing().Duplicates(), 2u);
    ASSERT_TRUE(first.Send(numbered, Numbered(3, kStroke)));
    const std::uint32_t drawn = scene().ActionCount();

    // Back after a drop: the desktop holds 1..3 of it.
    first.node.Profile.Disconnect(first.desktop);
    ASSERT_TRUE(OffMainThread([&] { return first.node.Profile.Connect(first.desktop); }));
    ASSERT_TRUE(WaitUntil([&] { return first.Sessions().size() == 2; }));
    EXPECT_EQ(first.Sessions()[1], (TSessionState{Drawing().DrawingId(), 1, 3, 0}));

    // A gap is never applied, and costs the connection.
    ASSERT_TRUE(first.Send(numbered, Numbered(5, kStroke)));
    EXPECT_EQ(scene().ActionCount(), drawn);
    EXPECT_TRUE(WaitUntil([&] { return !first.node.Profile.IsConnected(first.desktop); }));
    EXPECT_EQ(Drawing()
                  .StateOf(TSenderId::OfLinkPeer(first.node.Manager.Identifier(),
                                                 first.node.Profile.Identifier()))
                  .Held,
              3u);
}

// A clear tells every sender what is left of its actions.
TEST_F(DesktopLink, AfterAClearEverySenderIsToldWhatWasCleared)
{
    Peer first(*this, QStringLiteral("first"));
    Peer second(*this, QStringLiteral("second"));
    ASSERT_TRUE(first.Send(QStringLiteral("NumberedUpdate"), Numbered(1, kStroke)));
    ASSERT_TRUE(second.Send(QStringLiteral("NumberedUpdate"),
                            Numbered(1, EncodeAction({saClear, 0, {}, 0}))));
    ASSERT_TRUE(WaitUntil([&] { return first.Sessions().size() == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return second.Sessions().size() == 2; }));
    EXPECT_EQ(first.Sessions()[1], (TSessionState{Drawing().DrawingId(), 1, 1, 1}));
    EXPECT_EQ(second.Sessions()[1], (TSessionState{Drawing().DrawingId(), 2, 1, 1}));
}

// A follower gets the drawing as it stands, then every change from anyone: a plain scene fed
// with the mirrors shows what the desktop shows, per-sender pens and undos below others' strokes
// included.
TEST_F(DesktopLink, AFollowerMirrorsTheDesktopsDrawing)
{
    Peer red(*this, QStringLiteral("red"));
    Peer blue(*this, QStringLiteral("blue"));
    const QString plain = QStringLiteral("SceneUpdate");
    ASSERT_TRUE(red.Send(plain, kRed));
    ASSERT_TRUE(red.Send(plain, EncodeAction({saPenWidth, 7, {}, 0})));
    ASSERT_TRUE(red.Send(plain, EncodeAction(Stroke({{0.1f, 0.2f}, {0.9f, 0.2f}}))));
    ASSERT_TRUE(blue.Send(plain, EncodeAction({saBackColor, 0xFF202040, {}, 0})));

    Peer follower(*this, QStringLiteral("follower"));
    ASSERT_TRUE(follower.Send(QStringLiteral("Follow"), {}));
    ASSERT_TRUE(follower.Send(QStringLiteral("Follow"), {})) << "a second is acknowledged";
    const struct
    {
        Peer& From;
        TSceneAction Action;
    } live[] = {
        {blue, Control(saStrokeColor, 0xFF40C0FF)},
        {blue, Stroke({{0.1f, 0.5f}, {0.9f, 0.5f}})},
        {red, Stroke({{0.1f, 0.8f}, {0.9f, 0.8f}})},
        {blue, Control(saUndo)}, // below red's last stroke
        {follower, Stroke({{0.5f, 0.1f}, {0.5f, 0.9f}})},
        {red, Control(saUndo)},
        {red, Stroke({{0.2f, 0.1f}, {0.2f, 0.9f}})},
    };
    std::map<const Peer*, std::uint64_t> numbers;
    for (const auto& step : live)
        ASSERT_TRUE(step.From.Send(QStringLiteral("NumberedUpdate"),
                                   Numbered(++numbers[&step.From], EncodeAction(step.Action))));
    TScene mirrored;
    std::uint32_t applied = 0;
    ASSERT_TRUE(WaitUntil([&] {
        const QList<TReceived> received = follower.node.Received();
        for (const TReceived& r : received.mid(3 + applied)) {
            if (r.Hint != QLatin1String("Mirror"))
                continue;
            QString error;
            const auto mirror = SessionMessages::DecodeMirror(r.Bytes, error);
            EXPECT_TRUE(mirror) << qPrintable(error);
            mirrored.AddAction(TDecodedAction::Decode(mirror->Bytes, mirror->ActionAt).Action);
        }
        applied = std::uint32_t(received.size()) - 3;
        const QSize size(320, 240);
        return DifferingPixels(RenderedScene(mirrored, size), RenderedScene(scene(), size)) == 0 &&
               mirrored.ActionCount() == scene().ActionCount();
    }));
}

TEST_F(DesktopLink, AppliesSceneUpdatesInOrderAndIgnoresTheRest)
{
    Peer peer(*this);
    const struct
    {
        const char* name;
        QString hint;
        QByteArray bytes;
        std::uint32_t countAfter;
    } steps[] = {
        {"colour", QStringLiteral("SceneUpdate"), kRed, 1},
        {"stroke", QStringLiteral("SceneUpdate"), kStroke, 2},
        {"hint in another case", QStringLiteral("sceneupdate"), kStroke, 2},
        {"other hint", QStringLiteral("Scene"), kStroke, 2},
        {"empty stream", QStringLiteral("SceneUpdate"), {}, 2},
        {"truncated action", QStringLiteral("SceneUpdate"), kStroke.left(20), 2},
        {"count of $80000000", QStringLiteral("SceneUpdate"),
         QByteArray::fromHex("010000000000000000000080"), 2},
        {"trailing bytes are ignored", QStringLiteral("SceneUpdate"), kStroke + kRed, 3},
        {"undo", QStringLiteral("SceneUpdate"), EncodeAction({saUndo, 0, {}, 0}), 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(peer.Send(step.hint, step.bytes)) << "every resource is acknowledged";
        EXPECT_EQ(scene().ActionCount(), step.countAfter);
    }
    const int before = handled;
    ASSERT_TRUE(OffMainThread([&] {
        return peer.node.Profile.SendString(peer.desktop, QStringLiteral("SceneUpdate"),
                                            QStringLiteral("not a stream"));
    }));
    ASSERT_TRUE(WaitUntil([&] { return handled > before; }));
    EXPECT_EQ(scene().ActionCount(), 2u);
    EXPECT_EQ(scene().Action(0).Action, saStrokeColor);
    EXPECT_EQ(scene().Action(1).Action, saFreehand);
}

TEST_F(DesktopLink, AStrokeTooLargeToDecodeAtOnceKeepsItsPlaceInTheDrawing)
{
    Peer peer(*this);
    std::vector<TPointF> points(TSceneReceiver::MaxInlineDecodeBytes / TScene::PointSize + 1);
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = {float(i % 1000) / 1000, float(i % 3) / 3};

    ASSERT_TRUE(peer.Send(QStringLiteral("SceneUpdate"), EncodeAction(Stroke(points))));
    ASSERT_TRUE(peer.Send(QStringLiteral("SceneUpdate"), kRed));
    ASSERT_TRUE(peer.Send(QStringLiteral("SceneUpdate"), kStroke));

    ASSERT_TRUE(WaitUntil([&] { return scene().ActionCount() == 3; }));
    EXPECT_EQ(scene().Action(0).Points, points);
    EXPECT_EQ(scene().Action(1).Action, saStrokeColor);
    EXPECT_EQ(scene().Action(2).PointCount, 2u);
}

TEST_F(DesktopLink, UnpairAndRepairClearTheDrawing)
{
    Peer peer(*this);
    ASSERT_TRUE(
        peer.Send(QStringLiteral("SceneUpdate"), EncodeAction({saBackColor, 0xFF000000, {}, 0})));
    ASSERT_TRUE(peer.Send(QStringLiteral("SceneUpdate"), kStroke));
    const TTetheringManagerInfo where{{}, {}, QHostAddress::LocalHost, desktop.Manager()->Port()};

    // Pairing again while paired is an unpairing first.
    ASSERT_TRUE(OffMainThread([&] { return peer.node.Manager.PairManager(where); }));
    ASSERT_TRUE(WaitUntil([&] { return scene().ActionCount() == 0; }));
    EXPECT_EQ(scene().ClearColor(), TScene::DefaultClearColor);

    ASSERT_TRUE(OffMainThread([&] { return peer.node.Profile.Connect(peer.desktop); }));
    ASSERT_TRUE(peer.Send(QStringLiteral("SceneUpdate"), kStroke));
    ASSERT_EQ(scene().ActionCount(), 1u);
    ASSERT_TRUE(OffMainThread([&] {
        return peer.node.Manager.UnPairManager(peer.node.Manager.PairedManagers().value(0));
    }));
    EXPECT_TRUE(WaitUntil([&] { return scene().ActionCount() == 0; }));
}

TEST_F(DesktopLink, ShutdownAndDroppedConnectionsKeepTheDrawing)
{
    {
        Peer peer(*this);
        ASSERT_TRUE(peer.Send(QStringLiteral("SceneUpdate"), kStroke));
        peer.node.Profile.Disconnect(peer.desktop); // a drop, no unpair
        QTest::qWait(200);
        EXPECT_EQ(scene().ActionCount(), 1u);
    } // the peer's manager announces its shutdown as it goes
    EXPECT_TRUE(WaitUntil([&] { return desktop.Manager()->RemoteProfiles().isEmpty(); }));
    QTest::qWait(200);
    EXPECT_EQ(scene().ActionCount(), 1u);
}

TEST_F(DesktopLink, GarbageOnTheWireDoesNotStopTheDesktop)
{
    for (const QByteArray& junk :
         {QByteArray(64 * 1024, '\xff'), QByteArray("GET / HTTP/1.0\r\n\r\n"),
          QByteArray::fromHex("ffffffffffffffff")}) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, desktop.Manager()->Port());
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write(junk);
        socket.waitForBytesWritten(5000);
        EXPECT_TRUE(WaitUntil([&] {
            return socket.state() == QAbstractSocket::UnconnectedState ||
                   !socket.waitForReadyRead(10);
        }));
    }
    Peer peer(*this);
    EXPECT_TRUE(peer.Send(QStringLiteral("SceneUpdate"), kStroke));
    EXPECT_EQ(scene().ActionCount(), 1u);
}

// The desktop, window and all, goes while peers connect, pair, send, unpair and drop, each on a
// thread of its own: nothing of the link may run on it afterwards (AddressSanitizer watches in
// its build).
TEST(DesktopWindow, ClosesWhilePeersConnectPairSendAndDrop)
{
    const TLinkSettings settings = LoopbackSettings(FreeUdpPort());
    auto desktop = std::make_unique<TDesktopApp>(settings);
    const TDesktopTarget target{{}, QHostAddress::LocalHost, desktop->Session().Manager()->Port()};
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < 4; ++i) {
        peers.emplace_back([&, i] {
            while (!stop) {
                TDesktopConnection connection(settings, QStringLiteral("peer %1").arg(i));
                QString error;
                if (!connection.Open(target, error))
                    continue;
                connection.Send(kRed);
                connection.Send(kStroke);
                if (i % 2)
                    connection.UnPair();
                ++rounds;
            } // the others drop: their manager shuts down
        });
    }
    // Until every kind of event has happened a few times, the desktop serves them.
    EXPECT_TRUE(WaitUntil([&] { return rounds >= 12; }, 60s));
    desktop.reset();
    stop = true;
    for (std::thread& peer : peers)
        peer.join();
}

} // namespace
