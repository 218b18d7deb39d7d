// Rooms end to end: desktops (each a TRoom and a scene that applies what its room orders) on a real
// mosquitto with TLS and a password file, drawing, joining late, cut off, restarted under, spied
// on and flooded.
#include "brokertest.h"
#include "cutproxy.h"
#include "room.h"
#include "scenepixels.h"
#include "scenereceiver.h"

#include "linktestsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

const QString RoomName = QStringLiteral("Room 4 physics");
const QByteArray Secret = QByteArrayLiteral("a secret of the room, 32 bytes..");
const QSize CanvasSize(240, 180);

QByteArray SenderId(int index)
{
    return QCryptographicHash::hash("test sender " + QByteArray::number(index),
                                    QCryptographicHash::Sha256)
        .left(RoomIdSize);
}

// A desktop of the room: its scene shows, with each sender's pen, what the room orders.
struct TMember
{
    explicit TMember(TRoomSettings settings) : Room(std::move(settings))
    {
        Receiver.SetScene(&Scene);
        QObject::connect(&Room, &TRoom::Ordered, [this](const TRoomInput& input) { Apply(input); });
        QObject::connect(&Room, &TRoom::Replaced, [this](const std::vector<TRoomInput>& inputs) {
            ++Replacements;
            Receiver.Clear();
            for (const TRoomInput& input : inputs)
                Apply(input);
        });
    }
    ~TMember() { QObject::disconnect(&Room, nullptr, nullptr, nullptr); }

    void Apply(const TRoomInput& input)
    {
        ++Applied;
        TDecodedAction decoded = TDecodedAction::Decode(input.Action);
        if (!decoded.Error.isEmpty())
            return;
        TInputSender sender;
        sender.Id = *TSenderId::FromBytes(input.SenderId);
        sender.Number = input.Number;
        Receiver.Apply(std::move(decoded.Action), sender);
    }
    bool WaitLive()
    {
        return WaitUntil([&] { return Room.State() == TRoom::EState::Live; }, 30s);
    }
    QImage Render() { return RenderedScene(Scene, CanvasSize); }

    TRoom Room;
    TScene Scene;
    TSceneReceiver Receiver;
    int Applied = 0;
    int Replacements = 0;
};

// One of the senders drawing on a member: numbers its inputs from 1 and publishes them there.
struct TSender
{
    QByteArray Id;
    TMember* Member;
    std::uint64_t Sent = 0;

    void Send(const TSceneAction& action)
    {
        Member->Room.Publish(Id, ++Sent, EncodeAction(action));
    }
};

// A mixed drawing: strokes, colours, widths, undos and, once, a clear.
std::vector<std::pair<int, TSceneAction>> MixedDrawing(int senders, int steps, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(0.05f, 0.95f);
    std::vector<std::pair<int, TSceneAction>> drawing;
    for (int step = 0; step < steps; ++step) {
        const int sender = int(random() % unsigned(senders));
        if (step == steps * 2 / 5) {
            drawing.push_back({sender, {saClear, 0, {}, 0}});
            continue;
        }
        switch (random() % 8) {
        case 0:
            drawing.push_back(
                {sender, {saStrokeColor, 0xFF000000u | (random() & 0xFFFFFF), {}, 0}});
            break;
        case 1:
            drawing.push_back({sender, {saPenWidth, 1 + random() % 9, {}, 0}});
            break;
        case 2:
            drawing.push_back({sender, {saUndo, 0, {}, 0}});
            break;
        default: {
            std::vector<TPointF> points;
            for (unsigned i = 0, n = 2 + random() % 5; i < n; ++i)
                points.push_back({coordinate(random), coordinate(random)});
            const auto count = std::uint32_t(points.size());
            drawing.push_back({sender, {saFreehand, 0, std::move(points), count}});
        }
        }
    }
    return drawing;
}

class Rooms : public TBrokerTest
{
protected:
    TRoomSettings Settings(quint16 port = 0) const
    {
        TRoomSettings settings;
        settings.Broker = *TMqttUrl::Parse(Broker.Url());
        if (port != 0)
            settings.Broker.Port = port;
        settings.TrustFile = Broker.CaFile();
        settings.Name = RoomName;
        settings.Secret = Secret;
        settings.AnswerWait = 2s;
        return settings;
    }
    // The first member alone, so that it makes the room's drawing; then the others, at once.
    std::vector<std::unique_ptr<TMember>> Members(int count, const TRoomSettings& settings)
    {
        std::vector<std::unique_ptr<TMember>> members;
        for (int i = 0; i < count; ++i) {
            members.push_back(std::make_unique<TMember>(settings));
            members.back()->Room.Start();
            if (i == 0)
                EXPECT_TRUE(members.back()->WaitLive());
        }
        for (const auto& member : members)
            EXPECT_TRUE(member->WaitLive());
        return members;
    }
    // Until every member holds every input the senders sent.
    static bool AllHold(const std::vector<TMember*>& members, const std::vector<TSender>& senders)
    {
        return WaitUntil(
            [&] {
                for (const TMember* member : members)
                    for (const TSender& sender : senders)
                        if (member->Room.Held(sender.Id) != sender.Sent)
                            return false;
                return true;
            },
            60s);
    }
    // Every member's render, pixel for pixel the first's; which is not an empty drawing.
    static void ExpectSameRenders(const std::vector<TMember*>& members)
    {
        const QImage first = members.front()->Render();
        TScene empty;
        EXPECT_GT(DifferingPixels(first, RenderedScene(empty, CanvasSize), 0), 0);
        for (std::size_t i = 1; i < members.size(); ++i)
            EXPECT_EQ(DifferingPixels(members[i]->Render(), first, 0), 0) << "member " << i;
    }
    static std::vector<TMember*> Pointers(const std::vector<std::unique_ptr<TMember>>& members)
    {
        std::vector<TMember*> pointers;
        for (const auto& member : members)
            pointers.push_back(member.get());
        return pointers;
    }
};

class RoomsConverge : public Rooms, public ::testing::WithParamInterface<int>
{};

// Three senders on two of the members draw, undo and clear, interleaved, while the broker is
// restarted under them: every member ends with the same drawing, and nothing is lost.
TEST_P(RoomsConverge, MembersShowTheSameDrawingAcrossABrokerRestart)
{
    const auto members = Members(GetParam(), Settings());
    std::vector<TSender> senders = {{SenderId(0), members[0].get()},
                                    {SenderId(1), members[0].get()},
                                    {SenderId(2), members[1].get()}};
    const auto drawing = MixedDrawing(3, 90, 22);
    for (std::size_t step = 0; step < drawing.size(); ++step) {
        if (step == 50) {
            Broker.Stop();
        } else if (step == 60) {
            ASSERT_TRUE(Broker.Start()) << Broker.Log().toStdString();
        }
        senders[drawing[step].first].Send(drawing[step].second);
        // Some interleaving through the broker, some bursts.
        if (step % 7 == 0)
            WaitUntil([] { return false; }, 20ms);
    }
    ASSERT_TRUE(AllHold(Pointers(members), senders));
    ExpectSameRenders(Pointers(members));
    for (const auto& member : members) {
        // Only the join replaced anything: the broker kept every member's session.
        EXPECT_EQ(member->Replacements, 1);
        EXPECT_EQ(member->Room.DroppedUnopened(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Members, RoomsConverge, ::testing::Values(2, 10),
                         [](const auto& info) { return std::to_string(info.param) + "Members"; });

TEST_F(Rooms, LateJoinerGetsTheDrawingThenTheLiveInputs)
{
    auto members = Members(2, Settings());
    std::vector<TSender> senders = {{SenderId(0), members[0].get()},
                                    {SenderId(1), members[1].get()}};
    const auto drawing = MixedDrawing(2, 60, 7);
    for (std::size_t step = 0; step < 40; ++step)
        senders[drawing[step].first].Send(drawing[step].second);
    ASSERT_TRUE(AllHold(Pointers(members), senders));

    members.push_back(std::make_unique<TMember>(Settings()));
    members.back()->Room.Start();
    ASSERT_TRUE(members.back()->WaitLive());
    EXPECT_EQ(members.back()->Room.DrawingId(), members[0]->Room.DrawingId());
    for (std::size_t step = 40; step < drawing.size(); ++step)
        senders[drawing[step].first].Send(drawing[step].second);
    ASSERT_TRUE(AllHold(Pointers(members), senders));
    ExpectSameRenders(Pointers(members));
}

// Everyone leaves; the next desktop to come finds nobody to ask, and takes the drawing the last
// members left on the broker.
TEST_F(Rooms, DesktopsThatLeaveKeepTheDrawingForTheNext)
{
    auto members = Members(2, Settings());
    std::vector<TSender> senders = {{SenderId(0), members[0].get()},
                                    {SenderId(1), members[1].get()}};
    for (const auto& [sender, action] : MixedDrawing(2, 40, 5))
        senders[sender].Send(action);
    ASSERT_TRUE(AllHold(Pointers(members), senders));
    for (const auto& member : members)
        member->Room.Stop();

    members.push_back(std::make_unique<TMember>(Settings()));
    members.back()->Room.Start();
    ASSERT_TRUE(members.back()->WaitLive());
    EXPECT_EQ(members.back()->Room.DrawingId(), members[0]->Room.DrawingId());
    ExpectSameRenders(Pointers(members));
}

// A member's network goes for 10 s while the others draw. With its session kept on the broker it
// gets what came meanwhile; with its session expired it finds messages missing, asks for the
// drawing and takes it, never a clear. Either way it ends with the others' drawing.
class RoomsCutOff : public Rooms, public ::testing::WithParamInterface<bool>
{};

TEST_P(RoomsCutOff, MemberCutOffForTenSecondsCatchesUp)
{
    const bool sessionKept = GetParam();
    TCutProxy proxy(Broker.Port());
    ASSERT_NE(proxy.Port(), 0);
    auto members = Members(2, Settings());
    TRoomSettings awaySettings = Settings(proxy.Port());
    if (!sessionKept)
        awaySettings.SessionExpiry = 1s;
    members.push_back(std::make_unique<TMember>(awaySettings));
    members.back()->Room.Start();
    ASSERT_TRUE(members.back()->WaitLive());
    TMember& away = *members.back();
    std::vector<TSender> senders = {
        {SenderId(0), members[0].get()}, {SenderId(1), members[1].get()}, {SenderId(2), &away}};
    const auto drawing = MixedDrawing(3, 60, 3);

    proxy.Cut();
    for (std::size_t step = 0; step < drawing.size(); ++step) {
        senders[drawing[step].first].Send(drawing[step].second);
        WaitUntil([] { return false; }, 150ms);
    }
    ASSERT_TRUE(
        AllHold({members[0].get(), members[1].get()}, {{SenderId(0), nullptr, senders[0].Sent},
                                                       {SenderId(1), nullptr, senders[1].Sent}}));
    EXPECT_LT(away.Room.Held(SenderId(0)), senders[0].Sent);
    ASSERT_TRUE(proxy.Open());
    ASSERT_TRUE(AllHold(Pointers(members), senders));
    ExpectSameRenders(Pointers(members));
    EXPECT_EQ(away.Replacements, sessionKept ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Sessions, RoomsCutOff, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "SessionKept" : "SessionExpired");
                         });

// Someone with the broker's password but not the room's secret: a subscriber to everything and a
// desktop with a wrong secret. They read no action, colour, name or id, and what they publish on
// the room's topics changes nothing.
TEST_F(Rooms, WithoutTheSecretNothingIsSeenAndNothingInjected)
{
    TMqttSettings spySettings;
    spySettings.Broker = *TMqttUrl::Parse(Broker.Url());
    spySettings.TrustFile = Broker.CaFile();
    TMqttClient spy(spySettings);
    QList<std::pair<QString, QByteArray>> seen;
    QObject::connect(&spy, &TMqttClient::MessageReceived,
                     [&](const QString& topic, const QByteArray& payload, bool) {
                         seen.append({topic, payload});
                     });
    bool subscribed = false;
    QObject::connect(&spy, &TMqttClient::Subscribed, [&] { subscribed = true; });
    spy.Subscribe(QStringLiteral("#"));
    spy.Start();
    ASSERT_TRUE(WaitUntil([&] { return subscribed; }));

    auto members = Members(2, Settings());
    TRoomSettings wrong = Settings();
    wrong.Secret = QByteArrayLiteral("a guessed secret of the room...");
    TMember outsider(wrong);
    outsider.Room.Start();
    ASSERT_TRUE(outsider.WaitLive());

    std::vector<TSender> senders = {{SenderId(0), members[0].get()},
                                    {SenderId(1), members[1].get()}};
    const auto drawing = MixedDrawing(2, 40, 11);
    QByteArrayList secrets = {RoomName.toUtf8(), SenderId(0), SenderId(1)};
    for (const auto& [sender, action] : drawing) {
        senders[sender].Send(action);
        const QByteArray bytes = EncodeAction(action);
        // Type and data (a colour, a width), and every point.
        secrets.append(bytes.left(8));
        for (qsizetype at = 12; at + 8 <= bytes.size(); at += 8)
            secrets.append(bytes.mid(at, 8));
    }
    TSender intruder{SenderId(9), &outsider};
    intruder.Send({saFreehand, 0, {{0.1f, 0.1f}, {0.9f, 0.9f}}, 2});
    ASSERT_TRUE(AllHold(Pointers(members), senders));
    const QImage before = members[0]->Render();
    const int appliedBefore = members[0]->Applied;
    ASSERT_TRUE(WaitUntil([&] { return outsider.Applied == 1; }));

    // What the spy saw: sealed bytes only.
    ASSERT_TRUE(WaitUntil([&] { return std::size_t(seen.size()) >= drawing.size(); }));
    for (const auto& [topic, payload] : std::as_const(seen)) {
        EXPECT_FALSE(topic.contains(RoomName, Qt::CaseInsensitive)) << topic.toStdString();
        for (const QByteArray& secret : std::as_const(secrets))
            ASSERT_FALSE(payload.contains(secret) || topic.toUtf8().contains(secret))
                << topic.toStdString() << " holds " << secret.toHex().toStdString();
    }
    // The spy writes on the room's topics: replays, forgeries, a snapshot of its own.
    const QString actions = members[0]->Room.ActionTopic();
    const QString snapshots = members[0]->Room.SnapshotTopic();
    int forged = 0;
    for (const auto& [topic, payload] : std::as_const(seen)) {
        if (topic != actions && topic != snapshots)
            continue;
        spy.Publish(topic, payload);
        // A counter not seen yet, so that it is tried, and found not to open.
        QByteArray altered = payload;
        altered[1 + TRoomSeal::SaltSize] = char(altered[1 + TRoomSeal::SaltSize] ^ 0x40);
        spy.Publish(topic, altered);
        ++forged;
    }
    TRoomSeal guessed(wrong.Secret);
    TRoomMessage message;
    message.Name = {SenderId(8), 1};
    message.Input = {SenderId(9), 1, EncodeAction({saClear, 0, {}, 0})};
    spy.Publish(actions, guessed.Seal(actions, message.Encode()));
    ++forged;
    ASSERT_TRUE(WaitUntil([&] {
        return members[0]->Room.DroppedUnopened() >= std::uint64_t(forged) &&
               members[1]->Room.DroppedUnopened() >= std::uint64_t(forged);
    }));
    // And a member's input after them still comes through, on top of an unchanged drawing.
    senders[0].Send({saFreehand, 0, {{0.5f, 0.1f}, {0.5f, 0.9f}}, 2});
    ASSERT_TRUE(AllHold(Pointers(members), senders));
    EXPECT_EQ(members[0]->Applied, appliedBefore + 1);
    EXPECT_EQ(members[1]->Applied, appliedBefore + 1);
    ExpectSameRenders(Pointers(members));
    EXPECT_GT(DifferingPixels(members[0]->Render(), before, 0), 0);
    EXPECT_EQ(outsider.Applied, 1); // its own stroke, nobody else's
    for (const auto& member : members)
        EXPECT_EQ(member->Room.Held(SenderId(9)), 0u);
}

// A sender far over its rate: every member drops the same inputs of it, says so in one line, and
// shows the same drawing; the other senders go on as before.
TEST_F(Rooms, FloodingSenderIsDroppedAlikeEverywhere)
{
    TLogCapture log(QStringLiteral("quendel.room"));
    TRoomSettings settings = Settings();
    settings.InputBurst = 40;
    settings.InputsPerSecond = 20;
    const auto members = Members(3, settings);
    std::vector<TSender> senders = {{SenderId(0), members[0].get()},
                                    {SenderId(1), members[1].get()}};
    const int flood = 300;
    for (int i = 0; i < flood; ++i) {
        const float y = float(i % 100) / 100.0f;
        senders[0].Send({saFreehand, 0, {{0.1f, y}, {0.4f, y}}, 2});
    }
    senders[1].Send({saStrokeColor, 0xFFFF0000, {}, 0});
    senders[1].Send({saFreehand, 0, {{0.6f, 0.2f}, {0.9f, 0.8f}}, 2});
    ASSERT_TRUE(AllHold(Pointers(members), senders));
    ExpectSameRenders(Pointers(members));
    const std::uint64_t dropped = members[0]->Room.DroppedFlooding();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, std::uint64_t(flood));
    for (const auto& member : members) {
        EXPECT_EQ(member->Room.DroppedFlooding(), dropped);
        EXPECT_EQ(member->Applied, members[0]->Applied);
    }
    EXPECT_EQ(log.Lines().filter(QStringLiteral("inputs of senders over their rate")).size(),
              qsizetype(members.size()))
        << log.Lines().join(u'\n').toStdString();
}

} // namespace
