// Render as the sequence of canvas calls it makes.
#include "sceneactions.h"
#include "uScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// One canvas call, with the stroke state it was made in.
struct Call
{
    std::string op;
    // What the two points mean depends on `op`: opposite corners for a clear, the two ends for a
    // line, the first and last contour points for a fill.
    TPointF a, b;
    TAlphaColor color = 0;
    float thickness = 0;
    TAlphaColor fill = 0;
};

class RecordingCanvas final : public TCanvas
{
public:
    RecordingCanvas(int width, int height) : fWidth(width), fHeight(height) {}
    int Width() const override { return fWidth; }
    int Height() const override { return fHeight; }
    void ClearRect(const TRectF& rect, TAlphaColor color) override
    {
        calls.push_back({"clear", {rect.Left, rect.Top}, {rect.Right, rect.Bottom}, color});
    }
    void DrawLine(const TPointF& p1, const TPointF& p2, float opacity) override
    {
        // Checked inside the call, so every test that draws a line also proves it opaque and
        // solid.
        EXPECT_EQ(opacity, 1.0f);
        EXPECT_EQ(Stroke().Kind, TBrushKind::Solid);
        // Colour and thickness are not arguments of the call but state the scene set on the canvas
        // beforehand, so they have to be copied now, before the next action changes them.
        calls.push_back({"line", p1, p2, Stroke().Color, Stroke().Thickness, Fill().Color});
    }
    void FillShape(const TContours& shape, TAlphaColor color, TFillMode mode) override
    {
        calls.push_back({mode == TFillMode::Replace ? "replace" : "fill", shape.Points.front(),
                         shape.Points.back(), color, Stroke().Thickness, Fill().Color});
    }
    // What the real canvas does at the start of each pass.
    void NextPass()
    {
        calls.clear();
        // Only the thickness is reset. The colours of the previous pass stay in place, so a render
        // that failed to set its own would show up in the tests.
        Stroke().Thickness = 1.0f;
    }

    std::vector<Call> calls;

private:
    int fWidth;
    int fHeight;
};

TEST(SceneRender, EmptySceneClearsTheClipRectOnly)
{
    TScene scene;
    RecordingCanvas canvas(640, 480);
    // The clip rect is shorter than the canvas, 431 against 480, which tells clearing the clip
    // from clearing everything.
    scene.Render(canvas, {0, 0, 640, 431});
    ASSERT_EQ(canvas.calls.size(), 1u);
    EXPECT_EQ(canvas.calls[0].op, "clear");
    EXPECT_EQ(canvas.calls[0].b, (TPointF{640, 431}));
    EXPECT_EQ(canvas.calls[0].color, 0xFF008000u);
    // The fill colour gets its starting value even when the list is empty, as each pass sets up
    // the pen before it replays the list.
    EXPECT_EQ(canvas.Fill().Color, 0xFF0000FFu);
}

TEST(SceneRender, ScalesNormalizedPointsToTheWholeCanvas)
{
    TScene scene;
    scene.AddAction(Stroke({{0, 0}, {1, 1}}));
    scene.AddAction(Stroke({{0.5f, 0.5f}})); // a single point draws nothing
    RecordingCanvas canvas(800, 600);
    scene.Render(canvas, {0, 0, 800, 600});
    // One clear and one line. The lone point has no second end to draw to.
    ASSERT_EQ(canvas.calls.size(), 2u);
    const Call& line = canvas.calls[1];
    EXPECT_EQ(line.a, (TPointF{0, 0}));
    EXPECT_FLOAT_EQ(line.b.X, 800);
    EXPECT_FLOAT_EQ(line.b.Y, 600);
    EXPECT_EQ(line.color, 0xFFFFFFFFu);
    EXPECT_EQ(line.thickness, 1.0f);
}

TEST(SceneRender, SegmentsFollowThePointsInOrder)
{
    TScene scene;
    scene.AddAction(Stroke({{0, 0}, {0.5f, 0}, {0.5f, 0.5f}, {0.5f, 0.5f}}));
    RecordingCanvas canvas(100, 100);
    scene.Render(canvas, {0, 0, 100, 100});
    // Four points make three segments, and the clear comes first, hence four calls.
    ASSERT_EQ(canvas.calls.size(), 4u);
    EXPECT_EQ(canvas.calls[1].b, canvas.calls[2].a);
    EXPECT_EQ(canvas.calls[2].b, (TPointF{50, 50}));
    EXPECT_EQ(canvas.calls[3].a, canvas.calls[3].b) << "a zero-length segment is still drawn";
}

TEST(SceneRender, PenStateCarriesThroughTheListAndUndo)
{
    TScene scene;
    scene.AddAction(Control(saStrokeColor, 0xFFFF0000));
    scene.AddAction(Control(saPenWidth, 5));
    scene.AddAction(Stroke({{0, 0}, {0.1f, 0}})); // A
    scene.AddAction(Control(saStrokeColor, 0xFF000000));
    scene.AddAction(Control(saFillColor, 0xFF00FF00));
    scene.AddAction(Stroke({{0, 1}, {0.1f, 1}})); // B
    RecordingCanvas canvas(100, 100);

    // Rendering replays the list from the top. A is drawn in red at width 5; B has the later
    // colours but still width 5, since nothing changed it.
    scene.Render(canvas, {0, 0, 100, 100});
    ASSERT_EQ(canvas.calls.size(), 3u);
    EXPECT_EQ(canvas.calls[1].color, 0xFFFF0000u);
    EXPECT_EQ(canvas.calls[1].thickness, 5.0f);
    EXPECT_EQ(canvas.calls[2].color, 0xFF000000u);
    EXPECT_EQ(canvas.calls[2].thickness, 5.0f);
    EXPECT_EQ(canvas.calls[2].fill, 0xFF00FF00u);

    scene.AddAction(Control(saUndo));
    canvas.NextPass();
    scene.Render(canvas, {0, 0, 100, 100});
    ASSERT_EQ(canvas.calls.size(), 2u) << "B is gone";

    // These two take the fill colour and the black stroke colour, leaving red, width 5 and A.
    scene.AddAction(Control(saUndo));
    scene.AddAction(Control(saUndo));
    canvas.NextPass();
    scene.Render(canvas, {0, 0, 100, 100});
    ASSERT_EQ(canvas.calls.size(), 2u);
    EXPECT_EQ(canvas.calls[1].color, 0xFFFF0000u) << "A keeps its colour after undoing later ones";

    // Colours are set afresh by every pass; the thickness is the canvas's own reset.
    for (int i = 0; i < 3; ++i)
        scene.AddAction(Control(saUndo));
    // The three undos before this removed A, the width and the red, so the stroke stands alone.
    // White comes from the render itself and width 1 from NextPass.
    scene.AddAction(Stroke({{0, 0}, {0.1f, 0}}));
    canvas.NextPass();
    scene.Render(canvas, {0, 0, 100, 100});
    ASSERT_EQ(canvas.calls.size(), 2u);
    EXPECT_EQ(canvas.calls[1].color, 0xFFFFFFFFu);
    EXPECT_EQ(canvas.calls[1].thickness, 1.0f);
}

TEST(SceneRender, PenWidthIsDataAsAnUnsignedFloat)
{
    // Each row is a code and a 32-bit value, low byte first. The value is widened with its sign,
    // so ffffffff becomes 2^64 - 1, which rounds to 2^64 as a float. The last row gives 2^64 -
    // 2^31 and rounds to the same float, whose steps are 2^40 wide there.
    const std::pair<const char*, float> cases[] = {
        {"0600000002000000", 2.0f},
        {"0600000000000000", 0.0f},
        {"06000000ffffffff", 18446744073709551616.0f},
        {"0600000000000080", 18446744071562067968.0f}, // bit 31 alone: FFFFFFFF80000000
    };
    for (const auto& [bytes, width] : cases) {
        TMemoryStream stream(QByteArray::fromHex(bytes) + QByteArray(4, 0));
        TSceneAction action;
        TScene::ActionFromStream(action, stream);
        TScene scene;
        scene.AddAction(action);
        scene.AddAction(Stroke({{0, 0}, {1, 0}}));
        RecordingCanvas canvas(10, 10);
        scene.Render(canvas, {0, 0, 10, 10});
        ASSERT_EQ(canvas.calls.size(), 2u);
        EXPECT_EQ(canvas.calls[1].thickness, width) << bytes;
    }
}

TEST(SceneRender, StrokeUnderConstructionIsDrawnLast)
{
    TScene scene;
    RecordingCanvas canvas(200, 100);
    const TSceneScale scale = TSceneScale::ForCanvas(200, 100);
    // Points go in as fractions of the canvas, 20 / 200 = 0.1, and come back as 20 when rendered
    // at the same size.
    scene.BeginNewAction(saFreehand, scale.FromCanvas(20, 10));
    scene.UpdateAction(scale.FromCanvas(40, 10));
    scene.AddAction(Control(saStrokeColor, 0xFF123456));
    // Begun after the open stroke but stored before it, this one is call 1 and the open stroke
    // call 2.
    scene.AddAction(Stroke({{0, 0.5f}, {1, 0.5f}}));

    canvas.NextPass();
    scene.Render(canvas, {0, 0, 200, 100});
    ASSERT_EQ(canvas.calls.size(), 3u);
    EXPECT_FLOAT_EQ(canvas.calls[2].a.X, 20);
    EXPECT_FLOAT_EQ(canvas.calls[2].b.X, 40);
    EXPECT_EQ(canvas.calls[2].color, 0xFF123456u) << "drawn in the pen state the list left";
}

// A stroke stored in pieces while it is drawn makes the canvas calls the whole stroke makes.
TEST(SceneRender, StrokeSplitWhileDrawnPaintsAsTheWholeOne)
{
    const auto draw = [](bool split) {
        TScene scene;
        RecordingCanvas canvas(200, 100);
        const TSceneScale scale = TSceneScale::ForCanvas(200, 100);
        scene.BeginNewAction(saFreehand, scale.FromCanvas(10, 10));
        for (int i = 1; i <= 7; ++i) {
            // The height cycles through 19, 28 and 10, so the path keeps bending and a missing or
            // doubled segment could not pass unnoticed.
            scene.UpdateAction(scale.FromCanvas(10.0f + 20 * i, 10.0f + 9 * (i % 3)));
            // Splits fall after points 3 and 6. Each next piece starts at the point the last one
            // ended on, so the segments number 3 + 3 + 1 = 7, as in the whole stroke. A freehand
            // piece needs just that one shared point, where ink and eraser pieces share two.
            if (split && i % 3 == 0) {
                scene.SplitAction();
                scene.SplitAction(); // nothing drawn since: nothing stored
            }
        }
        scene.EndAction();
        canvas.NextPass();
        scene.Render(canvas, {0, 0, 200, 100});
        return std::pair(scene.ActionCount(), canvas.calls);
    };
    const auto [wholeCount, whole] = draw(false);
    const auto [piecesCount, pieces] = draw(true);
    EXPECT_EQ(wholeCount, 1u);
    EXPECT_EQ(piecesCount, 3u) << "points 0-3, 3-6 and 6-7";
    ASSERT_EQ(pieces.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(pieces[i].op, whole[i].op) << i;
        EXPECT_EQ(pieces[i].a, whole[i].a) << i;
        EXPECT_EQ(pieces[i].b, whole[i].b) << i;
    }
}

TEST(SceneRender, UnnamedCodesDrawNothing)
{
    TScene scene;
    // Both actions carry two points, enough for a line. Whether they are drawn is decided by the
    // code alone, so the clear remains the only call.
    scene.AddAction({TSceneActionType(10), 0xFFFF0000, {{0, 0}, {1, 1}}, 2});
    scene.AddAction({saFillColor, 0xFFFF0000, {{0, 0}, {1, 1}}, 2});
    RecordingCanvas canvas(10, 10);
    scene.Render(canvas, {0, 0, 10, 10});
    EXPECT_EQ(canvas.calls.size(), 1u);
}

} // namespace
