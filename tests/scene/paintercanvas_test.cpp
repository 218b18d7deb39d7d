// The QPainter canvas and the scene rendered through it, checked as pixels of a real image.
#include "paintercanvas.h"
#include "sceneactions.h"
#include "uScene.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Colours are 0xAARRGGBB and are compared with exact pixel values. This green is also the
// background a scene has when no action sets one, so it marks pixels the scene painted without a
// stroke.
constexpr TAlphaColor kRed = 0xFFFF0000;
constexpr TAlphaColor kGreen = 0xFF008000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// An image and a canvas of its size that live across passes, as a window's do.
struct Surface
{
    explicit Surface(int width = 100, int height = 100)
        : image(width, height, QImage::Format_ARGB32), canvas(QSize(width, height))
    {
        // A new QImage holds uninitialised memory. White also differs from the default background,
        // so a pixel that was never painted stays recognisable.
        image.fill(Qt::white);
    }

    // The image is not cleared between calls, so a second paint must cover the first with the
    // scene's background. The local painter ends on return, which leaves the image free for
    // reading or for another painter.
    void paint(TScene& scene)
    {
        QPainter painter(&image);
        canvas.BeginPass(painter);
        scene.Render(canvas, {0, 0, float(image.width()), float(image.height())});
        canvas.EndPass();
    }
    // Draws one segment straight through the canvas in the given pen.
    void line(TPointF a, TPointF b, float thickness, TAlphaColor color = kRed)
    {
        QPainter painter(&image);
        canvas.BeginPass(painter);
        // The pen is set after BeginPass because BeginPass puts the thickness back to 1.
        canvas.Stroke().Color = color;
        canvas.Stroke().Thickness = thickness;
        canvas.DrawLine(a, b, 1.0f);
        canvas.EndPass();
    }
    TAlphaColor at(int x, int y) const { return image.pixel(x, y); }
    // Only exact matches count, so an edge pixel blended with its surroundings counts for neither
    // colour.
    int count(TAlphaColor color) const
    {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += at(x, y) == color;
        return n;
    }

    QImage image;
    TPainterCanvas canvas;
};

TEST(PainterCanvas, ClearRectReplacesPixelsWithoutBlending)
{
    Surface surface;
    TScene scene;
    scene.AddAction(Control(saBackColor, 0x80FF0000));
    surface.paint(scene);
    // Blending this half-transparent red over the white fill would give an opaque pink, about
    // 0xFFFF7F7F. Finding alpha 0x80 in the image shows that the pixels were replaced.
    EXPECT_EQ(surface.at(0, 0), 0x80FF0000u);
    EXPECT_EQ(surface.count(0x80FF0000), 100 * 100);
}

TEST(PainterCanvas, ClearRectIsLimitedToItsRectangle)
{
    Surface surface;
    QPainter painter(&surface.image);
    surface.canvas.BeginPass(painter);
    // The four numbers are left, top, right and bottom, with the last two exclusive: columns 10 to
    // 29 and rows 20 to 39, 400 pixels. Read as a width and height, 30 and 40 would give 1200.
    surface.canvas.ClearRect({10, 20, 30, 40}, kGreen);
    surface.canvas.EndPass();
    painter.end();
    EXPECT_EQ(surface.count(kGreen), 20 * 20);
    EXPECT_EQ(surface.at(10, 20), kGreen);
    EXPECT_EQ(surface.at(30, 40), 0xFFFFFFFFu);
}

TEST(PainterCanvas, EmptySceneIsAllBackground)
{
    Surface surface(64, 48);
    TScene scene;
    surface.paint(scene);
    EXPECT_EQ(surface.count(kGreen), 64 * 48);
}

TEST(PainterCanvas, DefaultPenIsAWhiteLineOneUnitThick)
{
    Surface surface(200, 200);
    TScene scene;
    // y = 100.5 puts the line across the middle of pixel row 100.
    scene.AddAction(Stroke({{0.1f, 100.5f / 200}, {0.9f, 100.5f / 200}}));
    surface.paint(scene);
    for (int x = 30; x < 170; x += 10) {
        // White is also the fill colour, so this check alone would pass on an untouched image; the
        // green rows on both sides show that the background was painted.
        EXPECT_EQ(surface.at(x, 100), 0xFFFFFFFFu) << x;
        EXPECT_EQ(surface.at(x, 99), kGreen) << x;
        EXPECT_EQ(surface.at(x, 101), kGreen) << x;
    }
}

TEST(PainterCanvas, PenColourAndWidthGovernLaterStrokesUntilUndone)
{
    Surface surface;
    TScene scene;
    scene.AddAction(Control(saStrokeColor, kRed));
    scene.AddAction(Control(saPenWidth, 5));
    scene.AddAction(Stroke({{0.5f, 0.1f}, {0.5f, 0.9f}})); // x = 50, 5 wide: 47.5 .. 52.5
    scene.AddAction(Control(saStrokeColor, 0xFF0000FF));
    scene.AddAction(Stroke({{0.1f, 0.805f}, {0.3f, 0.805f}})); // y = 80.5, blue, 5 wide
    surface.paint(scene);
    // Columns 47 and 52 are only half covered by the line, so the samples are taken from 48 to 51,
    // where the red is unmixed.
    EXPECT_EQ(surface.at(48, 30), kRed);
    EXPECT_EQ(surface.at(51, 30), kRed);
    EXPECT_EQ(surface.at(45, 30), kGreen);
    // The blue line spans y = 78 to 83, so rows 78 to 82 are fully covered.
    EXPECT_EQ(surface.at(20, 79), 0xFF0000FFu);
    EXPECT_EQ(surface.at(20, 82), 0xFF0000FFu);
    EXPECT_EQ(surface.at(20, 85), kGreen);

    scene.AddAction(Control(saUndo));
    surface.paint(scene);
    EXPECT_EQ(surface.at(20, 80), kGreen) << "the undone stroke is gone";
    EXPECT_EQ(surface.at(50, 30), kRed);
}

TEST(PainterCanvas, EachPassResetsTheThicknessAndKeepsTheColours)
{
    Surface surface;
    surface.line({10, 10}, {90, 10}, 7, 0xFF0000FF);
    QPainter painter(&surface.image);
    surface.canvas.BeginPass(painter);
    EXPECT_EQ(surface.canvas.Stroke().Thickness, 1.0f);
    EXPECT_EQ(surface.canvas.Stroke().Kind, TBrushKind::Solid);
    EXPECT_EQ(surface.canvas.Stroke().Color, 0xFF0000FFu);
    surface.canvas.DrawLine({10, 50.5f}, {90, 50.5f}, 1.0f);
    surface.canvas.EndPass();
    painter.end();
    EXPECT_EQ(surface.at(50, 50), 0xFF0000FFu);
    // A 7-unit pen at y = 50.5 would span 47 to 54 and colour this row too.
    EXPECT_EQ(surface.at(50, 49), 0xFFFFFFFFu) << "the 7-unit pen of the last pass is gone";
}

TEST(PainterCanvas, OpacityScalesTheStrokeAlpha)
{
    Surface surface;
    QPainter painter(&surface.image);
    surface.canvas.BeginPass(painter);
    surface.canvas.ClearRect({0, 0, 100, 100}, 0xFF000000);
    surface.canvas.Stroke().Color = 0xFFFFFFFF;
    surface.canvas.Stroke().Thickness = 10;
    surface.canvas.DrawLine({10, 50}, {90, 50}, 0.5f);
    surface.canvas.EndPass();
    painter.end();
    // White at half opacity over black gives about 255 * 0.5; the tolerance allows for rounding.
    EXPECT_NEAR(qRed(surface.at(50, 50)), 128, 2);
}

TEST(PainterCanvas, ZeroLengthSegmentIsASquare)
{
    Surface surface;
    surface.line({50, 50}, {50, 50}, 10);
    EXPECT_EQ(surface.at(46, 46), kRed);
    EXPECT_EQ(surface.at(53, 53), kRed);
    EXPECT_EQ(surface.at(57, 50), 0xFFFFFFFFu);
    // The square spans 45 to 55 both ways, 100 pixels. A round dot of the same width would cover
    // only about 79, outside the tolerance.
    EXPECT_NEAR(surface.count(kRed), 100, 12);
}

TEST(PainterCanvas, ZeroWidthIsAHairline)
{
    Surface surface;
    surface.line({10, 50.5f}, {90, 50.5f}, 0);
    EXPECT_NE(surface.at(50, 50), 0xFFFFFFFFu);
    EXPECT_EQ(surface.at(50, 48), 0xFFFFFFFFu);
}

// Geometry far outside what the rasterizer takes directly still means what it says, and a pass
// with it finishes and leaves later passes painting normally.
TEST(PainterCanvas, OutsizedGeometryIsDrawnAsItsShape)
{
    const float huge = 1e30f;
    const float pen64 = 18446744073709551616.0f;
    // The 4-unit line at y = 50 fills rows 48 to 51, hence 400 pixels. In the "largest floats"
    // case the difference between the ends, 6.8e38, overflows a float, yet the line passes through
    // the origin and its width covers the canvas. A segment with a NaN or infinite end draws
    // nothing.
    const struct
    {
        const char* name;
        TPointF a, b;
        float width;
        int expectedRed; // pixels of 100 x 100 that end up pure red; -1: just not a crash
    } cases[] = {
        {"gigantic pen covers the canvas", {50, 50}, {60, 60}, pen64, 100 * 100},
        {"gigantic pen, zero-length", {50, 50}, {50, 50}, pen64, 100 * 100},
        {"gigantic pen far away misses", {-1e20f, -1e20f}, {-1e20f, -1e20f}, 1e6f, 0},
        {"line across from far outside", {-huge, 50}, {huge, 50}, 4, 100 * 4},
        {"hairline across from far outside", {-huge, 50.5f}, {huge, 50.5f}, 0, -1},
        {"diagonal from far outside", {-huge, -huge}, {huge, huge}, 2, -1},
        {"largest floats", {-3.4e38f, 3.4e38f}, {3.4e38f, -3.4e38f}, 3.4e38f, 100 * 100},
        {"NaN end", {kNaN, 10}, {50, 50}, 5, 0},
        {"infinite end", {kInf, 10}, {50, 50}, 5, 0},
        {"infinite pen", {10, 10}, {50, 50}, kInf, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Surface surface;
        surface.line(c.a, c.b, c.width);
        if (c.expectedRed >= 0) {
            EXPECT_EQ(surface.count(kRed), c.expectedRed);
        }
        // The same canvas is used again after the refill, so any state the extreme segment left in
        // it would show in the blue line.
        surface.image.fill(Qt::white);
        surface.line({0, 20}, {100, 20}, 4, 0xFF0000FF);
        EXPECT_EQ(surface.at(50, 20), 0xFF0000FFu) << "the next pass paints normally";
    }
}

TEST(PainterCanvas, SceneWithNaNAndHugePointsStillPaintsTheRest)
{
    Surface surface;
    TScene scene;
    scene.AddAction(Control(saPenWidth, 0xFFFFFFFF));
    scene.AddAction(Control(saStrokeColor, kRed));
    // The first segment has a NaN end, and 1e38 scaled by a 100-pixel side exceeds the float
    // range. The last two points coincide at the centre, where the huge pen's square alone can
    // cover the image.
    scene.AddAction(Stroke({{kNaN, 0}, {1e38f, -1e38f}, {0.5f, 0.5f}, {0.5f, 0.5f}}));
    surface.paint(scene);
    EXPECT_EQ(surface.count(kRed), 100 * 100);

    // Three undos take back the stroke, the colour and the pen width, in that order, so the next
    // stroke is drawn with the default white one-unit pen. At 0.205 * 100 = 20.5 it fills row 20.
    scene.AddAction(Control(saUndo));
    scene.AddAction(Control(saUndo));
    scene.AddAction(Control(saUndo));
    scene.AddAction(Stroke({{0, 0.205f}, {1, 0.205f}}));
    surface.paint(scene);
    EXPECT_EQ(surface.at(50, 20), 0xFFFFFFFFu);
    EXPECT_EQ(surface.at(50, 50), kGreen);
}

} // namespace
