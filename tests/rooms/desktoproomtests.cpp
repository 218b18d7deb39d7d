// Desktops in a room, whole: each a desktop session with its link host and its scene, a real
// link peer drawing on one of them, a real mosquitto between them.
#include "brokertest.h"
#include "desktoproom.h"
#include "desktopsession.h"
#include "drawingsession.h"
#include "linktestsupport.h"
#include "scenepixels.h"
#include "scenereceiver.h"
#include "sessionmessages.h"
#include "uScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <memory>

using SessionMessages::TSessionState;

namespace {

const QSize CanvasSize(320, 240);

// A desktop as the program makes it, without its window: the link host, the drawing session,
// the scene they apply to.
struct TDesktop
{
    explicit TDesktop(const TLinkSettings& link)
        : Session(WithIdentity(link), [] { return QStringLiteral("desktop"); })
    {
        Session.Receiver()->SetScene(&Scene);
        EXPECT_TRUE(Session.Start());
    }
    ~TDesktop() { Session.Receiver()->SetScene(nullptr); }

    TLinkSettings WithIdentity(TLinkSettings link)
    {
        link.IdentityFolder = Identity.path();
        return link;
    }
    bool Live() const
    {
        return Session.Room() && Session.Room()->Room().State() == TRoom::EState::Live;
    }
    QImage Render() { return RenderedScene(Scene, CanvasSize); }

    QTemporaryDir Identity;
    TDesktopSession Session;
    TScene Scene;
};

// A link peer, its profile connected to one desktop's at a time.
struct TPeer
{
    explicit TPeer(const TLinkSettings& link)
        : Node(QStringLiteral("QuendelPeer"), QStringLiteral("peer"), link)
    {}
    // Pairs with the desktop, if it has not, and connects to its profile.
    void ConnectTo(TDesktop& desktop)
    {
        const TTetheringManagerInfo where{
            {}, {}, QHostAddress::LocalHost, desktop.Session.Manager()->Port()};
        EXPECT_TRUE(OffMainThread([&] { return Node.Manager.PairManager(where); }));
        for (const TTetheringProfileInfo& profile : Node.Manager.RemoteProfiles())
            if (profile.ProfileIdentifier == desktop.Session.Profile()->Identifier())
                Desktop = profile;
        EXPECT_TRUE(OffMainThread([&] { return Node.Profile.Connect(Desktop); }));
    }
    QByteArray SenderId() const
    {
        return TSenderId::OfLinkPeer(Node.Manager.Identifier(), Node.Profile.Identifier()).Bytes();
    }
    // The "Session" messages the desktop sent.
    QList<TSessionState> Sessions() const
    {
        QList<TSessionState> sessions;
        QString error;
        for (const TReceived& r : Node.Received())
            if (r.Hint == QLatin1String("Session"))
                if (const auto state = SessionMessages::DecodeSession(r.Bytes, error))
                    sessions << *state;
        return sessions;
    }
    // Sends as a plain "SceneUpdate", unnumbered, as an older peer does.
    bool SendPlain(const TSceneAction& action)
    {
        return Node.Send(Desktop, QStringLiteral("SceneUpdate"), EncodeAction(action));
    }
    bool Send(std::uint64_t number, const TSceneAction& action)
    {
        return Node.Send(Desktop, QStringLiteral("NumberedUpdate"),
                         SessionMessages::EncodeNumberedUpdate(number, EncodeAction(action)));
    }

    TTestNode Node;
    TTetheringProfileInfo Desktop;
};

// Colours, widths, a background and an undo: whoever applies them out of order shows otherwise.
const TSceneAction Drawing[] = {
    {saStrokeColor, 0xFFFF0000, {}, 0},
    {saPenWidth, 6, {}, 0},
    {saFreehand, 0, {{0.1f, 0.2f}, {0.5f, 0.8f}, {0.9f, 0.3f}}, 3},
    {saBackColor, 0xFF202060, {}, 0},
    {saFreehand, 0, {{0.2f, 0.9f}, {0.8f, 0.1f}}, 2},
    {saUndo, 0, {}, 0},
    {saFreehand, 0, {{0.3f, 0.3f}, {0.7f, 0.4f}}, 2},
};

// The drawing as one sender's actions leave a scene of its own.
QImage DrawingAlone()
{
    TScene scene;
    for (const TSceneAction& action : Drawing)
        scene.AddAction(action);
    return RenderedScene(scene, CanvasSize);
}

class DesktopRooms : public TBrokerTest
{
protected:
    TRoomSettings Room() const
    {
        TRoomSettings room;
        room.Broker = *TMqttUrl::Parse(Broker.Url());
        room.TrustFile = Broker.CaFile();
        room.Name = QStringLiteral("Room 4 physics");
        room.Secret = Secret;
        room.AnswerWait = 1s;
        return room;
    }
    // A desktop that has joined the room and shows its drawing.
    std::unique_ptr<TDesktop> Member()
    {
        auto desktop = std::make_unique<TDesktop>(Link);
        desktop->Session.JoinRoom(Room());
        EXPECT_TRUE(WaitUntil([&] { return desktop->Live(); }));
        return desktop;
    }
    // The peer, connected to the desktop, draws plainly while the desktop tries to join the room
    // on a broker that is away.
    void DrawWhileJoining(TDesktop& desktop, TPeer& peer)
    {
        peer.ConnectTo(desktop);
        Broker.Stop();
        desktop.Session.JoinRoom(Room());
        for (const TSceneAction& action : Drawing)
            ASSERT_TRUE(peer.SendPlain(action)) << "the desktop takes it while it joins";
        ASSERT_FALSE(desktop.Live());
    }
    // Whether every desktop has applied the sender's inputs up to `number`, as the room holds it.
    static bool Applied(std::initializer_list<const TDesktop*> desktops, const QByteArray& sender,
                        std::uint64_t number)
    {
        return std::all_of(desktops.begin(), desktops.end(), [&](const TDesktop* desktop) {
            return desktop->Live() && desktop->Session.Room()->Room().Held(sender) == number &&
                   !desktop->Session.Receiver()->Busy();
        });
    }

    const QByteArray Secret = TRoomSettings::NewSecret();
    const TLinkSettings Link = LoopbackSettings(FreeUdpPort());
};

} // namespace

TEST_F(DesktopRooms, WhatAPeerDrawsOnOneDesktopEveryDesktopOfTheRoomShows)
{
    const std::unique_ptr<TDesktop> first = Member();
    const std::unique_ptr<TDesktop> second = Member();

    TPeer peer(Link);
    peer.ConnectTo(*first);
    // What the peer is told is the room's drawing, of which the room holds nothing of it yet.
    ASSERT_TRUE(WaitUntil([&] { return !peer.Sessions().isEmpty(); }));
    EXPECT_EQ(peer.Sessions().last().DrawingId.Bytes(), first->Session.Room()->Room().DrawingId());
    EXPECT_EQ(peer.Sessions().last().Held, 0u);

    std::uint64_t number = 0;
    for (const TSceneAction& action : Drawing)
        ASSERT_TRUE(peer.Send(++number, action));

    ASSERT_TRUE(WaitUntil([&] {
        return Applied({first.get(), second.get()}, peer.SenderId(), number);
    }));
    EXPECT_EQ(first->Scene.ActionCount(), second->Scene.ActionCount());
    EXPECT_EQ(DifferingPixels(first->Render(), DrawingAlone(), 0), 0);
    EXPECT_EQ(DifferingPixels(second->Render(), DrawingAlone(), 0), 0);

    // The sender comes to the other desktop: that one tells it what the room holds of it.
    const qsizetype told = peer.Sessions().size();
    peer.ConnectTo(*second);
    ASSERT_TRUE(WaitUntil([&] { return peer.Sessions().size() > told; }));
    EXPECT_EQ(peer.Sessions().last().DrawingId.Bytes(), second->Session.Room()->Room().DrawingId());
    EXPECT_EQ(peer.Sessions().last().Held, number);
}

// A peer that does not number its actions sends each once: what it draws while its desktop joins
// the room goes to the room, in order, once the desktop has the room's drawing; and stays on the
// desktop if it leaves before.
TEST_F(DesktopRooms, WhatAPlainPeerDrawsWhileItsDesktopJoinsEveryDesktopShows)
{
    const std::unique_ptr<TDesktop> first = Member();
    TDesktop second(Link);
    TPeer peer(Link);
    ASSERT_NO_FATAL_FAILURE(DrawWhileJoining(second, peer));

    ASSERT_TRUE(Broker.Start());
    ASSERT_TRUE(WaitUntil([&] {
        return Applied({first.get(), &second}, peer.SenderId(), std::size(Drawing));
    }));
    EXPECT_EQ(DifferingPixels(first->Render(), DrawingAlone(), 0), 0);
    EXPECT_EQ(DifferingPixels(second.Render(), DrawingAlone(), 0), 0);
}

TEST_F(DesktopRooms, WhatAPlainPeerDrawsWhileItsDesktopJoinsStaysWhenItLeavesFirst)
{
    TDesktop desktop(Link);
    TPeer peer(Link);
    ASSERT_NO_FATAL_FAILURE(DrawWhileJoining(desktop, peer));

    desktop.Session.LeaveRoom();
    ASSERT_TRUE(WaitUntil([&] { return !desktop.Session.Receiver()->Busy(); }));
    EXPECT_EQ(DifferingPixels(desktop.Render(), DrawingAlone(), 0), 0);
}

TEST(RoomJoinLine, HoldsTheBrokerTheRoomAndTheSecretPercentEncoded)
{
    // docs/rooms.md, 7.1.
    TRoomSettings room;
    room.Broker = *TMqttUrl::Parse(QStringLiteral("mqtts://room4:pw@broker.example:8883"));
    room.Name = QStringLiteral("Room 4");
    room.Secret = "abc";
    EXPECT_EQ(room.JoinLine(), QStringLiteral("quendel-room:?broker=mqtts%3A%2F%2Froom4%3Apw%40"
                                              "broker.example%3A8883&room=Room%204&secret=abc"));
    const QByteArray made = TRoomSettings::NewSecret();
    EXPECT_EQ(made.size(), 43);
    EXPECT_EQ(QByteArray::fromBase64(made, QByteArray::Base64UrlEncoding).size(), 32);
    EXPECT_NE(TRoomSettings::NewSecret(), made);
}
