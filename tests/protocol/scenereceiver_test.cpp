// What the desktop does with each resource a peer may send, without a window or a link: which ones
// change the drawing, what is logged, and what the receiver tells its listeners.
#include "quendelmessages.h"
#include "sceneactions.h"
#include "scenereceiver.h"
#include "tetheringtypes.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Collects the receiver's log lines while it lives.
class TLogCapture
{
public:
    TLogCapture()
    {
        // Set before the handler is installed, since a message may arrive as soon as it is.
        sLines = &fLines;
        fPrevious = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext& context, const QString& text) {
                // Other categories are dropped here and not passed to the previous handler, so
                // they cannot upset the line counts in the tests.
                if (QLatin1String(context.category) == QLatin1String("quendel.receiver"))
                    sLines->append(text);
            });
    }
    ~TLogCapture()
    {
        // The handler goes first: it writes through sLines, which must stay valid for as long as
        // it is installed.
        qInstallMessageHandler(fPrevious);
        sLines = nullptr;
    }
    const QStringList& Lines() const { return fLines; }

private:
    // Static because Qt takes a plain function as handler, which cannot capture an object. It
    // allows one capture at a time.
    static inline QStringList* sLines = nullptr;
    QStringList fLines;
    QtMessageHandler fPrevious;
};

const TInputSender kSender{TSenderId::OfWebPad("pad"), "Pad"};
const TSceneAction kStroke = Stroke({{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}});

// Marks the resource as a stream or a string from its kind; the sender is the same for each.
TSenderResource Resource(const QString& hint, TResourceKind kind, const QByteArray& bytes)
{
    return {hint, kind == TResourceKind::Stream, bytes, kSender};
}

class SceneReceiver : public ::testing::Test
{
protected:
    // The body runs after all members are built, so the spies and the log capture already watch
    // this call.
    SceneReceiver() { receiver.SetScene(&scene); }

    // Declared before the receiver and so destroyed after it: the receiver holds a pointer to this
    // scene.
    TScene scene;
    TSceneReceiver receiver;
    QSignalSpy applied{&receiver, &TSceneReceiver::ActionApplied};
    QSignalSpy cleared{&receiver, &TSceneReceiver::SceneCleared};
    TLogCapture log;
};

TEST_F(SceneReceiver, AppliesTheFirstActionOfASceneUpdateAndNamesItsSender)
{
    receiver.ResourceReceived(
        Resource(QuendelMessages::SceneUpdate, TResourceKind::Stream, EncodeAction(kStroke)));

    ASSERT_EQ(scene.ActionCount(), 1u);
    EXPECT_EQ(scene.Action(0).PointCount, 3u);
    // Compared exactly: a coordinate must come through encoding and decoding without rounding.
    EXPECT_EQ(scene.Action(0).Points[2].Y, 0.6f);
    ASSERT_EQ(applied.count(), 1);
    EXPECT_EQ(applied[0][1].value<TInputSender>().Id, kSender.Id);
    EXPECT_TRUE(log.Lines().isEmpty()) << log.Lines().join('\n').toStdString();
}

// Two actions without points, 12 bytes each, are sent in one resource. The first is applied and
// the second is reported as the 12 bytes left over.
TEST_F(SceneReceiver, BytesAfterTheActionAreIgnoredAndLogged)
{
    const QByteArray bytes =
        EncodeAction(Control(saStrokeColor, 0xFF0000FF)) + EncodeAction(Control(saPenWidth, 9));

    receiver.ResourceReceived(Resource(QuendelMessages::SceneUpdate, TResourceKind::Stream, bytes));

    ASSERT_EQ(scene.ActionCount(), 1u);
    EXPECT_EQ(scene.Action(0).Action, saStrokeColor);
    ASSERT_EQ(log.Lines().size(), 1);
    EXPECT_TRUE(log.Lines()[0].contains("12 bytes after its action"))
        << log.Lines()[0].toStdString();
}

struct TDropped
{
    const char* Case;
    QString Hint;
    TResourceKind Kind;
    QByteArray Bytes;
    const char* Logged; // a part of the one line that says why
};

// The fixture already derives from testing::Test, so just the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SceneReceiverDrops : public SceneReceiver, public ::testing::WithParamInterface<TDropped>
{};

TEST_P(SceneReceiverDrops, LeavesTheSceneAloneAndSaysWhy)
{
    const TDropped& c = GetParam();
    // Put in directly, so a count of 1 afterwards shows that the resource neither added to the
    // scene nor cleared it.
    scene.AddAction(Control(saStrokeColor, 0xFF00FF00));

    receiver.ResourceReceived(Resource(c.Hint, c.Kind, c.Bytes));

    EXPECT_EQ(scene.ActionCount(), 1u);
    // A blue background applied by mistake would show up here.
    EXPECT_EQ(scene.ClearColor(), TScene::DefaultClearColor);
    EXPECT_EQ(applied.count(), 0);
    ASSERT_EQ(log.Lines().size(), 1) << log.Lines().join('\n').toStdString();
    EXPECT_TRUE(log.Lines()[0].contains(c.Logged)) << log.Lines()[0].toStdString();
    EXPECT_TRUE(log.Lines()[0].contains("Pad")) << "the line names the sender";
}

// A complete, valid action, so in the two hint cases the hint alone is the reason for dropping it.
const QByteArray kBlueBackground = EncodeAction(Control(saBackColor, 0xFF0000FF));

// The hint must match in case too. The two short cases cut at different places: 11 bytes are one
// less than the 12 of an action without points, and chopping one byte from a stroke leaves its
// last point incomplete.
INSTANTIATE_TEST_SUITE_P(
    Resources, SceneReceiverDrops,
    ::testing::Values(
        TDropped{"OtherHint", "Hello", TResourceKind::Stream, kBlueBackground, "\"Hello\""},
        TDropped{"HintCase", "sceneupdate", TResourceKind::Stream, kBlueBackground, "ignored"},
        TDropped{"String", QuendelMessages::SceneUpdate, TResourceKind::String, "x", "string"},
        TDropped{"Empty", QuendelMessages::SceneUpdate, TResourceKind::Stream, {}, "empty"},
        TDropped{"ShortHeader", QuendelMessages::SceneUpdate, TResourceKind::Stream,
                 kBlueBackground.left(11), "truncated"},
        TDropped{"ShortPoints", QuendelMessages::SceneUpdate, TResourceKind::Stream,
                 EncodeAction(kStroke).chopped(1), "truncated"}),
    [](const auto& info) { return std::string(info.param.Case); });

TEST_F(SceneReceiver, PeerTextsAreLoggedWithTheirControlCharactersEscaped)
{
    TSenderResource resource{"x", true, {}, kSender};
    // Printed raw, the line break would make the rest of the name look like a log line of its own.
    resource.Sender.Name = "Pad\nquendel.link: paired with Mallory";

    receiver.ResourceReceived(resource);

    ASSERT_EQ(log.Lines().size(), 1);
    EXPECT_FALSE(log.Lines()[0].contains('\n')) << log.Lines()[0].toStdString();
}

TEST_F(SceneReceiver, ClearEmptiesTheSceneAndSaysWhichManagerUnpaired)
{
    scene.AddAction(kStroke);
    scene.AddAction(Control(saBackColor, 0xFF0000FF));
    // The id is left at its default, so the announcement below is matched by name.
    const TInputSender manager{{}, "Pad's manager"};

    receiver.Clear(manager);

    EXPECT_EQ(scene.ActionCount(), 0u);
    EXPECT_EQ(scene.ClearColor(), TScene::DefaultClearColor);
    ASSERT_EQ(cleared.count(), 1);
    EXPECT_EQ(cleared[0][0].value<TInputSender>().Name, manager.Name);
}

// Both ways of changing the drawing are tried with no scene set: a valid resource and a clear.
// Neither may emit its signal.
TEST_F(SceneReceiver, WithoutASceneNothingIsAppliedOrAnnounced)
{
    receiver.SetScene(nullptr);

    receiver.ResourceReceived(
        Resource(QuendelMessages::SceneUpdate, TResourceKind::Stream, EncodeAction(kStroke)));
    receiver.Clear();

    EXPECT_EQ(applied.count(), 0);
    EXPECT_EQ(cleared.count(), 0);
}

// A stroke whose stream is too large to be decoded on the UI thread.
TSceneAction LargeStroke()
{
    // The division rounds down and one point is added, so the points alone exceed the limit. With
    // a limit of 100 bytes and 8 per point, it would be 13 points, or 104 bytes.
    std::vector<TPointF> points(TSceneReceiver::MaxInlineDecodeBytes / TScene::PointSize + 1);
    // The two coordinates repeat after 100 and 7 points, so a pair recurs only after 700 points,
    // and swapped or shifted points are noticed.
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = {float(i % 100) / 100, float(i % 7) / 7};
    return Stroke(std::move(points));
}

TSenderResource SceneUpdate(const QByteArray& bytes)
{
    return Resource(QuendelMessages::SceneUpdate, TResourceKind::Stream, bytes);
}

// Waits, turning the event loop, until the receiver has applied everything it was given.
bool Settled(const TSceneReceiver& receiver)
{
    // Gives up after 60 seconds and returns false, so callers assert on the result.
    return QTest::qWaitFor([&] { return !receiver.Busy(); }, 60000);
}

// What the receiver tells its listeners, one line each: "action TYPE/POINTS" or "clear".
class TEventLog
{
public:
    explicit TEventLog(TSceneReceiver& receiver)
    {
        // The handler writes to this object and is not disconnected when it goes, so the receiver
        // must not emit afterwards. The tests wait for Settled while the log is still alive.
        QObject::connect(
            &receiver, &TSceneReceiver::ActionApplied,
            [this](const TSceneAction& action, const TInputSender&) {
                fLines << QStringLiteral("action %1/%2").arg(action.Action).arg(action.PointCount);
            });
        QObject::connect(&receiver, &TSceneReceiver::SceneCleared,
                         [this](const TInputSender&) { fLines << "clear"; });
    }
    const QStringList& Lines() const { return fLines; }

private:
    QStringList fLines;
};

TEST_F(SceneReceiver, ALargeActionIsDecodedOffTheCallAndEverythingIsAppliedInArrivalOrder)
{
    const TSceneAction large = LargeStroke();
    const TEventLog events(receiver);

    receiver.ResourceReceived(SceneUpdate(EncodeAction(large)));
    // Nothing has changed yet: the stroke is being decoded, and what follows waits behind it.
    EXPECT_EQ(scene.ActionCount(), 0u);
    EXPECT_TRUE(receiver.Busy());
    // Small enough to be decoded at once, yet it has to wait: applied now, it would overtake the
    // stroke sent before it.
    receiver.ResourceReceived(SceneUpdate(EncodeAction(Control(saStrokeColor, 0xFFFF0000))));
    receiver.ResourceReceived(SceneUpdate(EncodeAction(large)));
    // A clear queues like an action. Run at once, it would find an empty scene and leave the first
    // three actions in place later.
    receiver.Clear();
    // Apply takes an action that needs no decoding, and it waits in the same queue.
    receiver.Apply(Control(saPenWidth, 4));
    receiver.ResourceReceived(SceneUpdate(EncodeAction(large)));
    receiver.ResourceReceived(SceneUpdate(EncodeAction(kStroke)));
    EXPECT_EQ(scene.ActionCount(), 0u);

    ASSERT_TRUE(Settled(receiver));
    const QString largeLine = QStringLiteral("action 1/%1").arg(large.PointCount);
    // All seven calls in the order they were made; type 1 is a stroke, 3 the stroke colour and 6
    // the pen width.
    EXPECT_EQ(events.Lines(), QStringList({largeLine, "action 3/0", largeLine, "clear",
                                           "action 6/0", largeLine, "action 1/3"}));
    // The clear removed the first three actions, which leaves the pen width, the large stroke and
    // the small one.
    ASSERT_EQ(scene.ActionCount(), 3u);
    EXPECT_EQ(scene.Action(1).Points, large.Points);
    EXPECT_EQ(scene.Action(2).Points, kStroke.Points);
    EXPECT_TRUE(log.Lines().isEmpty()) << log.Lines().join('\n').toStdString();
}

TEST_F(SceneReceiver, ALaserIsHandedOnAtOnceAndNeverReachesTheScene)
{
    const TEventLog events(receiver);
    QSignalSpy changed(&receiver, &TSceneReceiver::SceneChanged);
    QSignalSpy lasers(&receiver, &TSceneReceiver::LaserReceived);
    TSceneAction laser = Stroke({{0.5f, 0.5f}, {0.6f, 0.5f}});
    // A laser carries points like a stroke; the action type alone sets it apart.
    laser.Action = saLaser;

    // Behind a stroke still being decoded, a laser does not wait; from a pad it is the same.
    receiver.ResourceReceived(SceneUpdate(EncodeAction(LargeStroke())));
    receiver.ResourceReceived(SceneUpdate(EncodeAction(laser)));
    receiver.Apply(laser, kSender);
    // Checked before the event loop has turned, so both lasers were handed on within their calls.
    ASSERT_EQ(lasers.count(), 2);
    EXPECT_TRUE(receiver.Busy()) << "the stroke is still being decoded";
    for (const QList<QVariant>& arguments : lasers) {
        EXPECT_EQ(arguments[0].value<TSceneAction>().Points, laser.Points);
        EXPECT_EQ(arguments[1].value<TInputSender>().Id, kSender.Id);
    }

    ASSERT_TRUE(Settled(receiver));
    // Just the stroke is listed: a laser is not announced through ActionApplied.
    EXPECT_EQ(events.Lines(),
              QStringList({QStringLiteral("action 1/%1").arg(LargeStroke().PointCount)}));
    EXPECT_EQ(scene.ActionCount(), 1u);
    EXPECT_EQ(changed.count(), 1) << "a laser is no change to the drawing";
}

TEST_F(SceneReceiver, WhatIsWrongWithALargeStreamIsLoggedWhenItsTurnComes)
{
    const TEventLog events(receiver);
    const QByteArray large = EncodeAction(LargeStroke());

    // One byte less still exceeds the inline limit, so this failure is found by the decoding in
    // the background.
    receiver.ResourceReceived(SceneUpdate(large.chopped(1)));
    // Its fault could be reported at once, but the line has to come after that of the large stream
    // before it.
    receiver.ResourceReceived(SceneUpdate(EncodeAction(kStroke).chopped(1)));
    receiver.ResourceReceived(SceneUpdate(large + EncodeAction(kStroke)));
    receiver.ResourceReceived(SceneUpdate(EncodeAction(kStroke)));

    ASSERT_TRUE(Settled(receiver));
    ASSERT_EQ(log.Lines().size(), 3) << log.Lines().join('\n').toStdString();
    EXPECT_TRUE(log.Lines()[0].contains("truncated")) << log.Lines()[0].toStdString();
    EXPECT_TRUE(log.Lines()[1].contains("truncated")) << log.Lines()[1].toStdString();
    EXPECT_TRUE(log.Lines()[2].contains(
        QStringLiteral("%1 bytes after its action").arg(EncodeAction(kStroke).size())))
        << log.Lines()[2].toStdString();
    // A truncated stream gives no action, while one with extra bytes still gives its first. So the
    // third and fourth resources are applied.
    EXPECT_EQ(
        events.Lines(),
        QStringList({QStringLiteral("action 1/%1").arg(LargeStroke().PointCount), "action 1/3"}));
}

TEST_F(SceneReceiver, ANewSceneDropsWhatWaitedForTheOldOne)
{
    receiver.ResourceReceived(SceneUpdate(EncodeAction(LargeStroke())));
    receiver.ResourceReceived(SceneUpdate(EncodeAction(kStroke)));
    // Taking the scene away discards both waiting strokes; they must not turn up in the scene set
    // next.
    receiver.SetScene(nullptr);
    TScene next;
    receiver.SetScene(&next);
    receiver.ResourceReceived(SceneUpdate(EncodeAction(Control(saPenWidth, 3))));

    // The decoding under way has ended with SetScene: whatever it posted has nothing to apply.
    QCoreApplication::processEvents();
    // With the old queue gone, the small action for the new scene did not have to wait.
    EXPECT_FALSE(receiver.Busy());
    EXPECT_EQ(scene.ActionCount(), 0u);
    ASSERT_EQ(next.ActionCount(), 1u);
    EXPECT_EQ(next.Action(0).Action, saPenWidth);
    // Only the pen width was announced, and neither of the dropped strokes.
    EXPECT_EQ(applied.count(), 1);
}

TEST(SceneReceiverLifetime, NothingIsDecodedOrAppliedAfterTheReceiverIsGone)
{
    TScene scene;
    // Held by pointer so that the test can destroy it midway, while the scene it draws on lives
    // on.
    auto receiver = std::make_unique<TSceneReceiver>();
    receiver->SetScene(&scene);
    int applied = 0;
    QObject::connect(receiver.get(), &TSceneReceiver::ActionApplied, [&] { ++applied; });
    // Several large strokes: one under way when the receiver goes, the others still waiting.
    for (int i = 0; i < 3; ++i)
        receiver->ResourceReceived(SceneUpdate(EncodeAction(LargeStroke())));

    // Destroyed without waiting for Settled, so the strokes are still pending at this point.
    receiver.reset();
    // Delivers whatever the decoding may have posted before the end; without this turn of the loop
    // a late result would go unnoticed.
    QCoreApplication::processEvents();

    EXPECT_EQ(applied, 0);
    EXPECT_EQ(scene.ActionCount(), 0u);
}

} // namespace
