// Desktops in a room, whole: each a desktop session with its link host and its scene, a real
// link peer drawing on one of them, a real mosquitto between them.
#include "desktoproom.h"
#include "desktopsession.h"
#include "drawingsession.h"
#include "linktestsupport.h"
#include "mosquittobroker.h"
#include "scenepixels.h"
#include "scenereceiver.h"
#include "sessionmessages.h"
#include "uScene.h"

#include <gtest/gtest.h>

#include <iostream>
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
    bool Send(std::uint64_t number, const TSceneAction& action)
    {
        return Node.Send(Desktop, QStringLiteral("NumberedUpdate"),
                         SessionMessages::EncodeNumberedUpdate(number, EncodeAction(action)));
    }

    TTestNode Node;
    TTetheringProfileInfo Desktop;
};

class DesktopRooms : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(Broker.IsRunning()) << Broker.Log().toStdString(); }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "The broker's log:\n" << Broker.Log().toStdString();
    }

    TRoomSettings Room() const
    {
        TRoomSettings room;
        room.Broker = *TMqttUrl::Parse(Broker.Url());
        room.TrustFile = Broker.CaFile();
        room.Name = QStringLiteral("Room 4 physics");
        room.Secret = TRoomSettings::NewSecret();
        room.AnswerWait = 1s;
        return room;
    }

    TMosquittoBroker Broker;
    const TLinkSettings Link = LoopbackSettings(FreeUdpPort());
};

} // namespace

TEST_F(DesktopRooms, WhatAPeerDrawsOnOneDesktopEveryDesktopOfTheRoomShows)
{
    const TRoomSettings room = Room();
    TDesktop first(Link);
    first.Session.JoinRoom(room);
    ASSERT_TRUE(WaitUntil([&] { return first.Live(); }));
    TDesktop second(Link);
    second.Session.JoinRoom(room);
    ASSERT_TRUE(WaitUntil([&] { return second.Live(); }));

    TPeer peer(Link);
    peer.ConnectTo(first);
    // What the peer is told is the room's drawing, of which the room holds nothing of it yet.
    ASSERT_TRUE(WaitUntil([&] { return !peer.Sessions().isEmpty(); }));
    EXPECT_EQ(peer.Sessions().last().DrawingId.Bytes(), first.Session.Room()->Room().DrawingId());
    EXPECT_EQ(peer.Sessions().last().Held, 0u);

    const TSceneAction drawing[] = {
        {saStrokeColor, 0xFFFF0000, {}, 0},
        {saPenWidth, 6, {}, 0},
        {saFreehand, 0, {{0.1f, 0.2f}, {0.5f, 0.8f}, {0.9f, 0.3f}}, 3},
        {saBackColor, 0xFF202060, {}, 0},
        {saFreehand, 0, {{0.2f, 0.9f}, {0.8f, 0.1f}}, 2},
        {saUndo, 0, {}, 0},
        {saFreehand, 0, {{0.3f, 0.3f}, {0.7f, 0.4f}}, 2},
    };
    const QImage blank = first.Render();
    std::uint64_t number = 0;
    for (const TSceneAction& action : drawing)
        ASSERT_TRUE(peer.Send(++number, action));

    const QByteArray sender = peer.SenderId();
    const auto applied = [&](TDesktop& desktop) {
        return desktop.Session.Room()->Room().Held(sender) == number &&
               !desktop.Session.Receiver()->Busy();
    };
    ASSERT_TRUE(WaitUntil([&] { return applied(first) && applied(second); }));
    EXPECT_EQ(first.Scene.ActionCount(), second.Scene.ActionCount());
    const QImage shown = first.Render();
    EXPECT_EQ(DifferingPixels(shown, second.Render(), 0), 0);
    EXPECT_GT(DifferingPixels(shown, blank), 1000) << "the drawing is on the screens";

    // The sender comes to the other desktop: that one tells it what the room holds of it.
    const qsizetype told = peer.Sessions().size();
    peer.ConnectTo(second);
    ASSERT_TRUE(WaitUntil([&] { return peer.Sessions().size() > told; }));
    EXPECT_EQ(peer.Sessions().last().DrawingId.Bytes(), second.Session.Room()->Room().DrawingId());
    EXPECT_EQ(peer.Sessions().last().Held, number);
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
