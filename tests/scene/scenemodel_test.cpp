// What AddAction and the point-by-point construction do to the scene.
#include "sceneactions.h"
#include "uScene.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Records every action the scene reports.
struct SceneWithLog : ::testing::Test
{
    SceneWithLog()
    {
        // The callback takes its action by value, so each record belongs to the test and can still
        // be read after the scene has stored, undone or cleared something else.
        scene.SetOnAction([this](TSceneAction action) { reported.push_back(std::move(action)); });
    }
    TScene scene;
    std::vector<TSceneAction> reported;
};

TEST(SceneModel, StartsEmptyGreenAndIdle)
{
    TScene scene;
    EXPECT_EQ(scene.ActionCount(), 0u);
    EXPECT_EQ(scene.Capacity(), TScene::GrowthStep);
    EXPECT_EQ(scene.ClearColor(), 0xFF008000u);
    EXPECT_FALSE(scene.Constructing());
    EXPECT_FALSE(scene.OnAction());
}

// A control action either changes the scene at once or becomes a list entry. Background, undo and
// clear do the first, while the stroke colour is stored because rendering replays it in list
// order.
TEST_F(SceneWithLog, ControlActionsApplyWithoutBeingStored)
{
    scene.AddAction(Control(saStrokeColor, 0xFFFF0000));
    // The high half is set on purpose: 0xFFFFFFFF00112233 must come out as 0x00112233, with no
    // trace of the upper bits in the alpha.
    scene.AddAction(Control(saBackColor, 0xFFFFFFFF'00112233));
    EXPECT_EQ(scene.ClearColor(), 0x00112233u) << "only the low 32 bits are a colour";
    // The single entry is the stroke colour. The background never enters the list, so no undo can
    // bring the former one back.
    EXPECT_EQ(scene.ActionCount(), 1u);

    // Undo removes the last stored entry and leaves the background alone.
    scene.AddAction(Control(saUndo));
    EXPECT_EQ(scene.ActionCount(), 0u);
    EXPECT_EQ(scene.ClearColor(), 0x00112233u);

    // The list is already empty here. An unsigned count that was simply decremented would wrap to
    // a huge number instead of staying at 0.
    scene.AddAction(Control(saUndo));
    EXPECT_EQ(scene.ActionCount(), 0u);

    // A clear puts the background back to its starting green as well as emptying the list.
    scene.AddAction(Control(saClear));
    EXPECT_EQ(scene.ClearColor(), 0xFF008000u);

    // Every action is reported after it took effect, undo on an empty list included.
    ASSERT_EQ(reported.size(), 5u);
    // Reports come in call order: stroke colour at 0, background at 1, the two undos at 2 and 3,
    // the clear at 4.
    EXPECT_EQ(reported[3].Action, saUndo);
    EXPECT_EQ(reported[4].Action, saClear);
}

TEST_F(SceneWithLog, StoresStrokesChangesAndUnknownCodes)
{
    // Codes 10 and 255 stand for actions this scene has no rule for. They are stored like the
    // rest, so a list position means the same whether or not the code is known.
    const TSceneActionType stored[] = {
        saFreehand, saFillColor, saStrokeColor,        saPenWidth,
        saInk,      saEraser,    TSceneActionType(10), TSceneActionType(255)};
    for (TSceneActionType type : stored)
        scene.AddAction({type, 0xFFFFFFFF'FFFFFFFE, {{1, 2}}, 1});
    ASSERT_EQ(scene.ActionCount(), std::size(stored));
    for (std::uint32_t i = 0; i < scene.ActionCount(); ++i) {
        EXPECT_EQ(scene.Action(i).Action, stored[i]);
        EXPECT_EQ(scene.Action(i).Data, 0xFFFFFFFF'FFFFFFFEu) << "all 64 bits are kept";
    }
    // Undo takes the last entry whatever it is, here code 255, so eight entries become seven.
    scene.AddAction(Control(saUndo));
    EXPECT_EQ(scene.ActionCount(), std::size(stored) - 1) << "an unknown code counts for undo";
}

TEST_F(SceneWithLog, StoredActionOwnsATrimmedCopyOfItsPoints)
{
    TSceneAction incoming = Stroke({{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}});
    // The array now holds 600 points of which only the first 3 count. PointCount, not the array's
    // size, says how much of a stroke is real.
    incoming.Points.resize(600);
    incoming.PointCount = 3;
    scene.AddAction(incoming);
    // Writing to the caller's array after the call shows whether storage is shared: if it were,
    // the kept first point would read {9, 9}.
    incoming.Points[0] = {9, 9};

    const TSceneAction& kept = scene.Action(0);
    EXPECT_EQ(kept.Points.size(), 3u);
    // Capacity is checked as well as size because shrinking a vector with resize keeps its
    // allocation, and each short stroke would go on holding room for 600 points.
    EXPECT_EQ(kept.Points.capacity(), 3u);
    EXPECT_EQ(kept.Points[0], (TPointF{0.1f, 0.2f}));
    // The notification carries the stored copy, not the caller's array.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].Points.size(), 3u);
}

TEST(SceneModel, GivenAwayStrokeIsStoredTrimmedToItsCount)
{
    TScene scene;
    TSceneAction given = Stroke({{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}});
    given.Points.resize(512);
    given.PointCount = 3;
    // Handing the action over by move would be cheapest if the scene adopted the 512-point buffer
    // as it is. The expectations below require a trimmed one even so, with its last real point
    // intact.
    scene.AddAction(std::move(given));
    const TSceneAction& kept = scene.Action(0);
    EXPECT_EQ(kept.PointCount, 3u);
    EXPECT_EQ(kept.Points.size(), 3u);
    EXPECT_EQ(kept.Points.capacity(), 3u);
    EXPECT_EQ(kept.Points[2], (TPointF{0.5f, 0.6f}));
}

// What another thread holds of a stored action stays as it was while the scene undoes, stores
// into the same slot and clears.
TEST(SceneModel, SharedActionOutlivesItsSlot)
{
    TScene scene;
    scene.AddAction(Stroke({{0.1f, 0.1f}, {0.9f, 0.9f}}));
    // The shared pointer keeps the action alive apart from the list, so a reader can go on using
    // it without holding the scene still.
    const std::shared_ptr<const TSceneAction> held = scene.SharedAction(0);
    const std::uint64_t serial = scene.ActionSerial(0);
    scene.AddAction(Control(saUndo));
    // This stroke lands in slot 0 again, with three points instead of two. Had the scene
    // overwritten the old object in place, `held` would now show three points.
    scene.AddAction(Stroke({{0.5f, 0.5f}, {0.6f, 0.6f}, {0.7f, 0.7f}}));
    EXPECT_NE(scene.ActionSerial(0), serial) << "a new action in the slot has a new serial";
    scene.AddAction(Control(saClear));
    EXPECT_EQ(held->PointCount, 2u);
    EXPECT_EQ(held->Points[1], (TPointF{0.9f, 0.9f}));
}

TEST(SceneModel, SlotLeftByUndoIsOverwrittenExactly)
{
    TScene scene;
    // A hundred points go into slot 0 first, so that anything left over from them would show up in
    // the two-point stroke that takes the slot next.
    scene.AddAction(Stroke(std::vector<TPointF>(100, {0.5f, 0.5f})));
    scene.AddAction(Control(saUndo));
    scene.AddAction(Stroke({{0.1f, 0.1f}, {0.2f, 0.2f}}));
    EXPECT_EQ(scene.Action(0).Points.size(), 2u);
    EXPECT_EQ(scene.Action(0).PointCount, 2u);
}

// Removing actions from the middle keeps the order of the rest and their serials, lets go of
// what was removed, and ignores what lies past the end.
TEST(SceneModel, RemovedActionsLeaveTheRestInOrderWithTheirSerials)
{
    TScene scene;
    // Widths 1 to 6 serve as names: the entry at index i carries i + 1 in Data, which makes the
    // order after a removal easy to read.
    for (std::uint64_t width = 1; width <= 6; ++width)
        scene.AddAction(Control(saPenWidth, width));
    // Width 5 sits at index 4 now and at index 2 once two entries before it are gone. Its serial
    // must move with it, since a serial identifies the action and not the slot.
    const std::uint64_t fifth = scene.ActionSerial(4);
    // A weak pointer adds no owner, so it expires as soon as the scene drops width 3.
    const std::weak_ptr<const TSceneAction> removed = scene.SharedAction(2);

    // The arguments are the first index and a count: indexes 1 and 2 go, which are widths 2 and 3.
    scene.RemoveActions(1, 2);
    ASSERT_EQ(scene.ActionCount(), 4u);
    const std::uint64_t left[] = {1, 4, 5, 6};
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(scene.Action(i).Data, left[i]) << i;
    EXPECT_EQ(scene.ActionSerial(2), fifth);
    EXPECT_TRUE(removed.expired());

    // Four entries remain, so of the five asked for from index 3 only width 6 exists and goes. The
    // next call starts past the end and removes nothing.
    scene.RemoveActions(3, 5);
    scene.RemoveActions(7, 1);
    EXPECT_EQ(scene.ActionCount(), 3u);
    const std::weak_ptr<const TSceneAction> last = scene.SharedAction(2);
    // At the end of the list no later entry moves into the freed slot, so the scene has to let go
    // of the action itself.
    scene.RemoveActions(2, 1);
    EXPECT_TRUE(last.expired()) << "removed from the end";
    // The new action takes the slot width 5 had, yet its serial is higher than that of the entry
    // before it: serials keep growing in the order of storing.
    scene.AddAction(Control(saPenWidth, 7));
    EXPECT_GT(scene.ActionSerial(2), scene.ActionSerial(1));
}

TEST(SceneModel, CountBeyondThePointsHeldIsCappedNotOverread)
{
    TScene scene;
    // The count claims 1000 points but one is held. It is cut to 1 on storing, so later loops can
    // run up to PointCount without checking the array again.
    scene.AddAction({saFreehand, 0, {{0.1f, 0.1f}}, 1000});
    EXPECT_EQ(scene.Action(0).PointCount, 1u);
}

TEST(SceneModel, CapacityGrowsBy512AndClearBringsItBack)
{
    TScene scene;
    // Exactly 512 entries fill the first step without growing it. Only the 513th needs more room
    // and adds another whole step, giving 1024.
    for (int i = 0; i < 512; ++i)
        scene.AddAction(Control(saPenWidth, 1));
    EXPECT_EQ(scene.Capacity(), 512u);
    scene.AddAction(Control(saPenWidth, 1));
    EXPECT_EQ(scene.Capacity(), 1024u);
    EXPECT_EQ(scene.ActionCount(), 513u);
    scene.Clear();
    EXPECT_EQ(scene.Capacity(), 512u);
    EXPECT_EQ(scene.ActionCount(), 0u);
}

// Renders once so that canvas coordinates can be recorded against an 800 x 600 canvas.
class NullCanvas final : public TCanvas
{
public:
    NullCanvas(int width, int height) : fWidth(width), fHeight(height) {}
    int Width() const override { return fWidth; }
    int Height() const override { return fHeight; }
    // Drawing is discarded, since the tests that use this canvas care only about its size.
    void ClearRect(const TRectF&, TAlphaColor) override {}
    void DrawLine(const TPointF&, const TPointF&, float) override {}
    void FillShape(const TContours&, TAlphaColor, TFillMode) override {}

private:
    int fWidth;
    int fHeight;
};

// A stroke keeps the points it is given, whatever canvas the scene was painted on before or while
// it was built: the scale is the front end's.
TEST_F(SceneWithLog, BuildsAStrokeFromPointsAsGivenWhateverItIsPaintedOn)
{
    NullCanvas wide(800, 600);
    NullCanvas small(100, 50);
    scene.Render(wide, {0, 0, 800, 600});

    // These coordinates are exact binary fractions, so the comparisons at the end can demand
    // equality without rounding getting in the way.
    scene.BeginNewAction(saFreehand, {0.125f, 0.25f});
    EXPECT_TRUE(scene.Constructing());
    scene.BeginNewAction(saStrokeColor, {1, 1}); // ignored while building
    // Painting on a canvas of another size between two points would shift the second one if the
    // scene scaled by the canvas it last saw.
    scene.Render(small, {0, 0, 100, 50});
    scene.UpdateAction({0.375f, 0.5f});
    EXPECT_EQ(scene.ActionInProgress().Action, saFreehand);
    // While the stroke is being built its array is a buffer of 512, though only two points are
    // filled. Reading it must stop at PointCount.
    EXPECT_EQ(scene.ActionInProgress().Points.size(), 512u);
    EXPECT_TRUE(reported.empty());

    // Ending is what stores, trims and reports the stroke. Until then the list and the log stay
    // empty, and the refused second begin leaves nothing behind either.
    scene.EndAction();
    EXPECT_FALSE(scene.Constructing());
    ASSERT_EQ(scene.ActionCount(), 1u);
    const TSceneAction& kept = scene.Action(0);
    ASSERT_EQ(kept.PointCount, 2u);
    EXPECT_EQ(kept.Points[0], (TPointF{0.125f, 0.25f}));
    EXPECT_EQ(kept.Points[1], (TPointF{0.375f, 0.5f}));
    EXPECT_EQ(kept.Data, 0u);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].PointCount, 2u);
}

TEST(SceneModel, LongStrokeGrowsItsBufferBy512)
{
    TScene scene;
    scene.BeginNewAction(saFreehand, {0, 0});
    // Begin supplies the first point and the loop 512 more, one too many for the first buffer. The
    // last is 512 / 1024 = 0.5 at index 512, which proves it landed in the grown part.
    for (int i = 1; i < 513; ++i)
        scene.UpdateAction({float(i) / 1024, 0});
    EXPECT_EQ(scene.ActionInProgress().Points.size(), 1024u);
    EXPECT_EQ(scene.ActionInProgress().PointCount, 513u);
    EXPECT_EQ(scene.ActionInProgress().Points[512], (TPointF{0.5f, 0}));
}

TEST_F(SceneWithLog, IdleAndCancelledConstructionStoreNothing)
{
    // With no stroke begun, both calls do nothing, so a stray move or release is harmless to the
    // list.
    scene.UpdateAction({1, 1});
    scene.EndAction();
    EXPECT_EQ(scene.ActionCount(), 0u);

    scene.BeginNewAction(saFreehand, {1, 1});
    scene.UpdateAction({0.5f, 0.5f});
    // Cancelling also resets the count, so the end that follows finds no stroke to store.
    scene.CancelAction();
    EXPECT_FALSE(scene.Constructing());
    EXPECT_EQ(scene.ActionInProgress().PointCount, 0u);
    scene.EndAction();
    EXPECT_EQ(scene.ActionCount(), 0u);
    EXPECT_TRUE(reported.empty());
}

// An ink or eraser stroke built point by point, with splits along the way: each step of `steps`
// is b (begin), u (next point), s (split) or e (end); point i lies at (10 i, 20) on a 100 x 100
// canvas with pressure i / 10. Each piece stored is the points it holds and its flags.
struct PressureStrokeCase
{
    const char* name;
    const char* steps;
    std::vector<std::pair<std::vector<int>, std::uint64_t>> pieces;
};

class PressureStrokeBuilding : public ::testing::TestWithParam<TSceneActionType>
{};

TEST_P(PressureStrokeBuilding, PiecesOverlapByTwoPointsAndSayWhereTheStrokeBeginsAndEnds)
{
    // In "bsusuusue" the first split comes at a single point and stores nothing. The next stores
    // 0-1 and carries both on, the third stores 0-3 and carries 2-3, and the end adds point 4. In
    // the last case the second split has nothing new, but the end still stores 1-2, because some
    // piece must carry ifEnds.
    const PressureStrokeCase cases[] = {
        {"sent whole", "buuue", {{{0, 1, 2, 3}, ifBegins | ifEnds}}},
        {"a tap", "be", {{{0}, ifBegins | ifEnds}}},
        {"split while drawn",
         "bsusuusue",
         {{{0, 1}, ifBegins}, {{0, 1, 2, 3}, 0}, {{2, 3, 4}, ifEnds}}},
        {"nothing new since a split, then the end",
         "buusse",
         {{{0, 1, 2}, ifBegins}, {{1, 2}, ifEnds}}},
    };
    for (const PressureStrokeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TScene scene;
        const TSceneScale canvas = TSceneScale::ForCanvas(100, 100);
        std::vector<TSceneAction> reported;
        scene.SetOnAction([&](TSceneAction action) { reported.push_back(std::move(action)); });
        // Only begin and update consume a point. Splits and ends leave the number alone, so
        // indexes in `pieces` count the points drawn, not the steps.
        int next = 0;
        for (const char* step = c.steps; *step; ++step) {
            const float x = 10.0f * float(next);
            const float pressure = float(next) / 10;
            switch (*step) {
            case 'b':
                scene.BeginNewAction(GetParam(), canvas.FromCanvas(x, 20), pressure);
                ++next;
                break;
            case 'u':
                scene.UpdateAction(canvas.FromCanvas(x, 20), pressure);
                ++next;
                break;
            case 's':
                scene.SplitAction();
                break;
            case 'e':
                scene.EndAction();
                break;
            }
        }
        ASSERT_EQ(scene.ActionCount(), c.pieces.size());
        ASSERT_EQ(reported.size(), c.pieces.size());
        for (std::uint32_t i = 0; i < scene.ActionCount(); ++i) {
            SCOPED_TRACE(i);
            const auto& [points, flags] = c.pieces[i];
            const TSceneAction& piece = scene.Action(i);
            EXPECT_EQ(piece.Action, GetParam());
            EXPECT_EQ(piece.Data, flags);
            ASSERT_EQ(piece.PointCount, points.size());
            // Pressures run parallel to the points, so the carried-over points must bring theirs
            // along into the next piece.
            ASSERT_EQ(piece.Pressures.size(), points.size());
            for (std::size_t j = 0; j < points.size(); ++j) {
                EXPECT_FLOAT_EQ(piece.Points[j].X, 0.1f * float(points[j])) << j;
                EXPECT_FLOAT_EQ(piece.Points[j].Y, 0.2f) << j;
                EXPECT_FLOAT_EQ(piece.Pressures[j], float(points[j]) / 10) << j;
            }
            EXPECT_EQ(reported[i].Data, flags);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(InkAndEraser, PressureStrokeBuilding, ::testing::Values(saInk, saEraser));

TEST(SceneModel, AFreehandStrokeCarriesNoPressure)
{
    TScene scene;
    // Pressure is accepted for a freehand stroke but dropped, and Data stays 0 because begin and
    // end flags belong to ink and eraser strokes.
    scene.BeginNewAction(saFreehand, {0.25f, 0.25f}, 0.5f);
    scene.UpdateAction({0.5f, 0.5f}, 0.25f);
    scene.EndAction();
    ASSERT_EQ(scene.ActionCount(), 1u);
    EXPECT_EQ(scene.Action(0).Data, 0u);
    EXPECT_TRUE(scene.Action(0).Pressures.empty());
}

TEST(SceneModel, IncomingActionsDuringConstruction)
{
    TScene scene;
    scene.BeginNewAction(saFreehand, {0.25f, 0.25f});
    // The stroke being built lives outside the list, so an action that arrives meanwhile is stored
    // at once and takes the earlier place.
    scene.AddAction(Control(saStrokeColor, 0xFF000000));
    EXPECT_TRUE(scene.Constructing()) << "a stored action leaves the stroke being built alone";
    EXPECT_EQ(scene.ActionCount(), 1u);
    scene.AddAction(Control(saClear));
    EXPECT_FALSE(scene.Constructing()) << "a clear drops it";
    EXPECT_EQ(scene.ActionCount(), 0u);
}

} // namespace
