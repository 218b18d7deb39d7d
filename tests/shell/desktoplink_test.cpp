// The viewer's link handlers, with real peers on loopback: the name it sends, what it does with
// each resource, and what unpairing, a drop and a shutdown do to the drawing.
#include "desktopconnection.h"
#include "formMain.h"
#include "linktestsupport.h"
#include "paintsurface.h"
#include "sceneactions.h"
#include "scenereceiver.h"
#include "uScene.h"

#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

const QByteArray kRed = EncodeAction({saStrokeColor, 0xFFFF0000, {}, 0});
const QByteArray kStroke = EncodeAction({saFreehand, 0, {{0.1f, 0.1f}, {0.9f, 0.9f}}, 2});

class DesktopLink : public ::testing::Test
{
protected:
    DesktopLink() : settings(LoopbackSettings(FreeUdpPort())), desktop(settings)
    {
        // Counts what the window's handler has taken, which a test may wait for without a send.
        const auto handle = desktop.TetheringAppProfile->OnResourceReceived.Handler();
        desktop.TetheringAppProfile->OnResourceReceived =
            [this, handle](QObject* sender, const TRemoteResource& resource) {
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
                {}, {}, QHostAddress::LocalHost, test.desktop.TetheringManager->Port()};
            EXPECT_TRUE(OffMainThread([&] { return node.Manager.PairManager(where); }));
            for (const TTetheringProfileInfo& profile : node.Manager.RemoteProfiles())
                if (profile.ProfileIdentifier == test.desktop.TetheringAppProfile->Identifier())
                    desktop = profile;
            EXPECT_EQ(desktop.ProfileGroup, QStringLiteral("Quendel"));
            EXPECT_TRUE(OffMainThread([&] { return node.Profile.Connect(desktop); }));
        }
        // Sends and waits until the window has handled what it sent.
        bool Send(const QString& hint, const QByteArray& bytes)
        {
            const int before = test.handled;
            return node.Send(desktop, hint, bytes) &&
                   WaitUntil([&] { return test.handled > before; });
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

    TLinkSettings settings;
    TfrmMain desktop;
    int handled = 0; // resources the window's handler has returned from, on the UI thread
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
    ASSERT_EQ(received.size(), 2);
    EXPECT_EQ(received[0].Hint, QStringLiteral("ActionTypes"));
    EXPECT_EQ(received[0].Kind, TResourceKind::Stream);
    EXPECT_EQ(received[0].Bytes.toHex().toStdString(), "00010203040506070809");
    EXPECT_EQ(received[1].Hint, QStringLiteral("DesktopName"));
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
    const TTetheringManagerInfo where{
        {}, {}, QHostAddress::LocalHost, desktop.TetheringManager->Port()};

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
    EXPECT_TRUE(WaitUntil([&] { return desktop.TetheringManager->RemoteProfiles().isEmpty(); }));
    QTest::qWait(200);
    EXPECT_EQ(scene().ActionCount(), 1u);
}

TEST_F(DesktopLink, GarbageOnTheWireDoesNotStopTheDesktop)
{
    for (const QByteArray& junk :
         {QByteArray(64 * 1024, '\xff'), QByteArray("GET / HTTP/1.0\r\n\r\n"),
          QByteArray::fromHex("ffffffffffffffff")}) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, desktop.TetheringManager->Port());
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

// The window goes while peers connect, pair, send, unpair and drop, each on a thread of its own:
// nothing of the link may run on it afterwards (AddressSanitizer watches in its build).
TEST(DesktopWindow, ClosesWhilePeersConnectPairSendAndDrop)
{
    const TLinkSettings settings = LoopbackSettings(FreeUdpPort());
    auto desktop = std::make_unique<TfrmMain>(settings);
    const TDesktopTarget target{{}, QHostAddress::LocalHost, desktop->TetheringManager->Port()};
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
    // Until every kind of event has happened a few times, the window serves them.
    EXPECT_TRUE(WaitUntil([&] { return rounds >= 12; }, 60s));
    desktop.reset();
    stop = true;
    for (std::thread& peer : peers)
        peer.join();
}

} // namespace
