// Ink and eraser pieces: the smoothing against its published vector, and the pixels they paint.
#include "inkoutline.h"
#include "paintercanvas.h"
#include "rendercache.h"
#include "sceneactions.h"
#include "uScene.h"

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

constexpr int kSide = 200;
constexpr TAlphaColor kBlack = 0xFF000000;
constexpr TAlphaColor kGround = 0xFF3060C0;

// A point in canvas pixels of a kSide canvas, with its pressure.
struct InkPoint
{
    float x, y, pressure;
};

TSceneAction Piece(TSceneActionType type, std::uint32_t flags, const std::vector<InkPoint>& points,
                   int side = kSide)
{
    TSceneAction piece{type, flags, {}, std::uint32_t(points.size())};
    for (const InkPoint& p : points) {
        piece.Points.push_back({p.x / float(side), p.y / float(side)});
        piece.Pressures.push_back(p.pressure);
    }
    return piece;
}

// The pieces a stroke is sent in while it is drawn: cut after the given points, each later piece
// starting with the last two points of the one before it.
std::vector<TSceneAction> Pieces(TSceneActionType type, const std::vector<InkPoint>& stroke,
                                 const std::vector<std::size_t>& cuts)
{
    std::vector<TSceneAction> pieces;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] + 1 : stroke.size();
        const std::uint32_t flags = (i == 0 ? ifBegins : 0) | (i == cuts.size() ? ifEnds : 0);
        pieces.push_back(Piece(type, flags, {stroke.begin() + from, stroke.begin() + to}));
        from = to - 2;
    }
    return pieces;
}

QImage Paint(const std::function<void(TPainterCanvas&)>& paint)
{
    QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    TPainterCanvas canvas(image.size());
    canvas.BeginPass(painter);
    paint(canvas);
    canvas.EndPass();
    return image;
}

QImage Render(TScene& scene)
{
    return Paint([&](TPainterCanvas& canvas) {
        scene.Render(canvas, {0, 0, float(kSide), float(kSide)});
    });
}

// The scene as the window shows it: through a render cache, caught up.
QImage RenderCached(TRenderCache& cache, TScene& scene)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool exact = false;
        QImage image = Paint([&](TPainterCanvas& canvas) {
            exact = cache.Paint(scene, canvas, {0, 0, float(kSide), float(kSide)});
        });
        if (exact)
            return image;
        cache.WaitForWorker();
    }
    ADD_FAILURE() << "the cache did not catch up";
    return {};
}

int ChannelDifference(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

// How much ink a column holds between two rows: the coverage of black on white, summed.
double InkInColumn(const QImage& image, int x, int top, int bottom)
{
    double ink = 0;
    for (int y = top; y < bottom; ++y)
        ink += 1.0 - qGray(image.pixel(x, y)) / 255.0;
    return ink;
}

TEST(InkOutline, MatchesThePublishedVector)
{
    QFile file(QStringLiteral(QUENDEL_INK_VECTOR));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << QUENDEL_INK_VECTOR;
    const QJsonObject vector = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonArray canvas = vector[QStringLiteral("canvas")].toArray();
    const double tolerance = vector[QStringLiteral("tolerance")].toDouble();
    ASSERT_GT(tolerance, 0.0);

    TSceneAction piece{saInk, std::uint64_t(vector[QStringLiteral("flags")].toInt()), {}, 0};
    for (const QJsonValue& point : vector[QStringLiteral("points")].toArray()) {
        const QJsonArray p = point.toArray();
        piece.Points.push_back({float(p[0].toDouble()), float(p[1].toDouble())});
        piece.Pressures.push_back(float(p[2].toDouble()));
    }
    piece.PointCount = std::uint32_t(piece.Points.size());
    const TSceneScale scale = TSceneScale::ForCanvas(canvas[0].toInt(), canvas[1].toInt());
    const TInkOutline outline(piece, scale, float(vector[QStringLiteral("penWidth")].toDouble()));

    const QJsonArray parts = vector[QStringLiteral("parts")].toArray();
    ASSERT_EQ(outline.PartCount(), std::uint32_t(parts.size()));
    for (std::uint32_t part = 0; part < outline.PartCount(); ++part) {
        const QJsonArray expected = parts[part].toArray();
        const std::vector<TInkOutline::TSample> samples = outline.PartSamples(part);
        ASSERT_EQ(samples.size(), std::size_t(expected.size())) << "part " << part;
        for (std::size_t j = 0; j < samples.size(); ++j) {
            const QJsonArray s = expected[qsizetype(j)].toArray();
            EXPECT_NEAR(samples[j].X, s[0].toDouble(), tolerance) << part << "/" << j;
            EXPECT_NEAR(samples[j].Y, s[1].toDouble(), tolerance) << part << "/" << j;
            EXPECT_NEAR(samples[j].Radius, s[2].toDouble(), tolerance) << part << "/" << j;
        }
    }
}

TEST(InkOutline, WidthFollowsPressureWithinTheRule)
{
    const struct
    {
        float pressure;
        double width;
    } cases[] = {
        {0.0f, 2.0},
        {0.5f, 6.0},
        {1.0f, 10.0},
        {-3.0f, 2.0},
        {7.0f, 10.0},
        {std::numeric_limits<float>::quiet_NaN(), 10.0},
        {std::numeric_limits<float>::infinity(), 10.0},
        {-std::numeric_limits<float>::infinity(), 10.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(TInkOutline::WidthAt(10.0, c.pressure), c.width) << c.pressure;
    EXPECT_EQ(TInkOutline::RadiusOf(0.0), 0.5) << "width 0 still draws a hairline";
    EXPECT_EQ(TInkOutline::RadiusOf(0.6), 0.5);
    EXPECT_EQ(TInkOutline::RadiusOf(8.0), 4.0);
}

TEST(InkOutline, PartsDependOnThePieceFlags)
{
    const struct
    {
        std::uint32_t points, flags, parts;
    } cases[] = {
        {0, 3, 0}, {1, 0, 0}, {1, 2, 0}, {1, 1, 1}, {1, 3, 1}, {2, 0, 0}, {2, 1, 1},
        {2, 2, 1}, {2, 3, 2}, {5, 0, 3}, {5, 1, 4}, {5, 2, 4}, {5, 3, 5}, {5, 7, 5},
    };
    for (const auto& c : cases) {
        const TSceneAction piece{saInk, c.flags, std::vector<TPointF>(c.points, {0.5f, 0.5f}),
                                 c.points};
        EXPECT_EQ(TScene::SegmentCount(piece), c.parts) << c.points << " points, flags " << c.flags;
    }
}

// A straight stroke whose pressure rises from 0 to 1 and falls back: the painted width follows
// w(p) = W (0.2 + 0.8 p) along it.
TEST(InkRender, WidthGrowsAndShrinksWithPressure)
{
    constexpr float kPen = 40;
    std::vector<InkPoint> stroke;
    for (int x = 20; x <= 180; x += 10)
        stroke.push_back({float(x), 100.5f, 1.0f - std::abs(float(x) - 100.0f) / 80.0f});
    TScene scene;
    scene.AddAction(Control(saStrokeColor, kBlack));
    scene.AddAction(Control(saPenWidth, std::uint64_t(kPen)));
    scene.AddAction(Piece(saInk, ifBegins | ifEnds, stroke));
    scene.AddAction(Control(saBackColor, 0xFFFFFFFF));
    const QImage image = Render(scene);

    double previous = 0;
    for (const int x : {40, 60, 80, 100, 120, 140, 160}) {
        const double pressure = 1.0 - std::abs(x + 0.5 - 100.0) / 80.0;
        const double expected = kPen * (0.2 + 0.8 * pressure);
        const double painted = InkInColumn(image, x, 0, kSide);
        EXPECT_NEAR(painted, expected, 1.0) << "at x = " << x;
        if (x <= 100)
            EXPECT_GT(painted, previous + 5) << "growing at x = " << x;
        else
            EXPECT_LT(painted, previous - 5) << "shrinking at x = " << x;
        previous = painted;
    }
}

std::vector<InkPoint> Wave(int count)
{
    std::vector<InkPoint> stroke;
    for (int i = 0; i < count; ++i) {
        const float t = float(i) / float(count - 1);
        stroke.push_back(
            {20 + 160 * t, 100 + 60 * std::sin(t * 9.0f), 0.5f + 0.5f * std::sin(t * 5.0f)});
    }
    return stroke;
}

// Every pixel where two pictures differ beyond rounding lies within reach of one of the places,
// where only antialiasing may differ, and differs by no more than antialiasing can.
void ExpectDifferOnlyNear(const QImage& a, const QImage& b, const std::vector<TPointF>& places,
                          float reach)
{
    int differing = 0;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const int difference = ChannelDifference(a.pixel(x, y), b.pixel(x, y));
            if (difference <= 2)
                continue;
            ++differing;
            bool near = false;
            for (const TPointF& p : places)
                near = near || std::hypot(x + 0.5f - p.X, y + 0.5f - p.Y) <= reach;
            EXPECT_TRUE(near) << "pixel " << x << "," << y << " differs by " << difference;
            EXPECT_LE(difference, 70) << "pixel " << x << "," << y;
        }
    }
    EXPECT_LT(differing, 12 * int(places.size())) << "more than an edge's pixels differ";
}

// Painted in pieces as a stroke is sent while it is drawn, or replayed range by range as the
// render cache paints a long piece, the stroke looks as it does whole.
TEST(InkRender, PiecesAndRangesPaintWhatTheWholeStrokePaints)
{
    constexpr float kPen = 16;
    const std::vector<InkPoint> stroke = Wave(40);
    for (const TSceneActionType type : {saInk, saEraser}) {
        SCOPED_TRACE(type == saInk ? "ink" : "eraser");
        TScene whole;
        whole.AddAction(Control(saStrokeColor, 0xFF802040));
        whole.AddAction(Control(saPenWidth, std::uint64_t(kPen)));
        whole.AddAction(Piece(type, ifBegins | ifEnds, stroke));
        const QImage reference = Render(whole);

        TScene pieces;
        pieces.AddAction(Control(saStrokeColor, 0xFF802040));
        pieces.AddAction(Control(saPenWidth, std::uint64_t(kPen)));
        for (const TSceneAction& piece : Pieces(type, stroke, {12, 25}))
            pieces.AddAction(piece);
        ASSERT_EQ(pieces.ActionCount(), 5u);
        // Part k of the whole stroke starts at the midpoint of points k - 1 and k. An opaque piece
        // is filled InkPartsPerShape parts at a time, so shapes meet where pieces meet and every
        // so many parts into a piece or a range.
        static_assert(TScene::InkPartsPerShape == 16);
        const auto middle = [&](std::size_t k) {
            return TPointF{(stroke[k - 1].x + stroke[k].x) / 2,
                           (stroke[k - 1].y + stroke[k].y) / 2};
        };
        ExpectDifferOnlyNear(reference, Render(pieces),
                             {middle(12), middle(16), middle(25), middle(32)}, kPen / 2 + 2);

        // Ranges of parts, as the render cache paints a long piece.
        const TSceneAction& piece = whole.Action(2);
        const TSceneScale scale = TSceneScale::ForCanvas(kSide, kSide);
        const QImage ranges = Paint([&](TPainterCanvas& canvas) {
            TScene::ResetColors(canvas);
            canvas.SetBackground(whole.ClearColor());
            canvas.ClearRect({0, 0, float(kSide), float(kSide)}, whole.ClearColor());
            for (std::uint32_t i = 0; i < 2; ++i)
                TScene::RenderAction(canvas, whole.Action(i), scale);
            TScene::RenderAction(canvas, piece, scale, 0, 10);
            TScene::RenderAction(canvas, piece, scale, 10, 30);
            TScene::RenderAction(canvas, piece, scale, 30);
        });
        ExpectDifferOnlyNear(reference, ranges,
                             {middle(10), middle(16), middle(26), middle(30), middle(32)},
                             kPen / 2 + 2);
    }
}

// A translucent stroke that crosses itself is one shape: the crossing is painted once.
TEST(InkRender, AStrokeCrossingItselfIsPaintedOnce)
{
    TScene scene;
    scene.AddAction(Control(saBackColor, 0xFFFFFFFF));
    scene.AddAction(Control(saStrokeColor, 0x80000000));
    scene.AddAction(Control(saPenWidth, 20));
    scene.AddAction(
        Piece(saInk, ifBegins | ifEnds,
              {{40, 100, 1}, {160, 100, 1}, {160, 40, 1}, {100, 40, 1}, {100, 170, 1}}));
    const QImage image = Render(scene);
    EXPECT_EQ(image.pixel(100, 100), image.pixel(70, 100)) << "the crossing is darker";
    EXPECT_NE(image.pixel(70, 100), qRgb(255, 255, 255));
}

// The pen doubling back sharply on itself, much closer than its width: the swept disc covers
// everything within its radius of the centreline, with no gap where the outline folds over.
TEST(InkRender, TightZigzagLeavesNoHole)
{
    std::vector<InkPoint> stroke;
    for (int i = 0; i < 24; ++i)
        stroke.push_back({i % 2 ? 130.0f : 70.0f, 40.0f + 5.0f * float(i), i % 3 ? 1.0f : 0.4f});
    TScene scene;
    scene.AddAction(Control(saBackColor, 0xFFFFFFFF));
    scene.AddAction(Control(saStrokeColor, kBlack));
    scene.AddAction(Control(saPenWidth, 36));
    scene.AddAction(Piece(saInk, ifBegins | ifEnds, stroke));
    const QImage image = Render(scene);

    const TSceneScale scale = TSceneScale::ForCanvas(kSide, kSide);
    const TInkOutline outline(scene.Action(2), scale, 36);
    int holes = 0;
    for (std::uint32_t part = 0; part < outline.PartCount(); ++part) {
        for (const TInkOutline::TSample& s : outline.PartSamples(part)) {
            const double inner = s.Radius - 1.5;
            for (int y = int(s.Y - inner); y <= int(s.Y + inner); ++y)
                for (int x = int(s.X - inner); x <= int(s.X + inner); ++x)
                    if (std::hypot(x + 0.5 - s.X, y + 0.5 - s.Y) <= inner &&
                        image.pixel(x, y) != qRgb(0, 0, 0) && ++holes <= 5)
                        ADD_FAILURE() << "not covered at " << x << "," << y;
        }
    }
    EXPECT_EQ(holes, 0);
}

// A pen that goes and comes straight back has no direction where it turns: the stroke is still
// drawn, as wide as the pen, round at the turn.
TEST(InkRender, AStrokeDoublingBackOnItselfIsDrawn)
{
    TScene scene;
    scene.AddAction(Control(saBackColor, 0xFFFFFFFF));
    scene.AddAction(Control(saStrokeColor, kBlack));
    scene.AddAction(Control(saPenWidth, 20));
    scene.AddAction(Piece(saInk, ifBegins | ifEnds, {{40, 100, 1}, {160, 100, 1}, {40, 100, 1}}));
    const QImage image = Render(scene);
    for (const int x : {45, 100, 120})
        EXPECT_NEAR(InkInColumn(image, x, 0, kSide), 20.0, 1.0) << "at x = " << x;
    EXPECT_EQ(image.pixel(133, 100), qRgb(0, 0, 0)) << "where it turns";
    EXPECT_EQ(image.pixel(146, 100), qRgb(255, 255, 255)) << "past the turn";
}

// Ink, then an eraser across it; what each step shows, painted whole and through the cache.
class Erasing : public testing::TestWithParam<bool>
{
protected:
    QImage Show() { return GetParam() ? RenderCached(cache, scene) : Render(scene); }

    void SetUp() override
    {
        scene.AddAction(Control(saBackColor, kGround));
        scene.AddAction(Control(saStrokeColor, kBlack));
        scene.AddAction(Control(saPenWidth, 30));
        scene.AddAction(Piece(saInk, ifBegins | ifEnds, {{100, 20, 1}, {100, 180, 1}}));
        scene.AddAction(Control(saPenWidth, 20));
        scene.AddAction(Piece(saEraser, ifBegins | ifEnds, {{20, 100, 1}, {180, 100, 1}}));
    }

    TScene scene;
    TRenderCache cache;
};

TEST_P(Erasing, ErasedPlacesShowTheBackgroundInForce)
{
    QImage image = Show();
    EXPECT_EQ(image.pixel(100, 100), kGround) << "erased ink";
    EXPECT_EQ(image.pixel(100, 50), kBlack) << "ink off the eraser's path";
    EXPECT_EQ(image.pixel(40, 100), kGround) << "erased background";

    scene.AddAction(Control(saBackColor, 0xFFE0C000));
    image = Show();
    EXPECT_EQ(image.pixel(100, 100), 0xFFE0C000) << "a later background shows through";
    EXPECT_EQ(image.pixel(100, 50), kBlack);

    scene.AddAction(Control(saUndo));
    image = Show();
    EXPECT_EQ(image.pixel(100, 100), kBlack) << "undoing the eraser brings the ink back";
}

// A translucent background: the eraser replaces pixels, it does not blend onto them.
TEST_P(Erasing, ReplacesPixelsWithATranslucentBackground)
{
    scene.AddAction(Control(saBackColor, 0x40FF0000));
    const QImage image = Show();
    EXPECT_EQ(image.pixel(100, 100), image.pixel(20, 20));
    EXPECT_EQ(qAlpha(image.pixel(100, 100)), 0x40);
}

INSTANTIATE_TEST_SUITE_P(RenderAndCache, Erasing, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Cached" : "Render";
                         });

// A freehand stroke still paints its square-capped segments: the same pixels as QPainter's.
TEST(InkRender, FreehandPaintsAsBefore)
{
    TScene scene;
    scene.AddAction(Control(saStrokeColor, 0xFF204080));
    scene.AddAction(Control(saPenWidth, 9));
    scene.AddAction(Stroke({{0.1f, 0.1f}, {0.5f, 0.3f}, {0.45f, 0.8f}}));
    const QImage painted = Render(scene);

    QImage direct(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    direct.fill(Qt::white);
    QPainter painter(&direct);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(direct.rect(), QColor::fromRgba(TScene::DefaultClearColor));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x20, 0x40, 0x80), 9, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    const QLineF lines[] = {{20, 20, 100, 60}, {100, 60, 90, 160}};
    painter.drawLines(lines, 2);
    painter.end();
    EXPECT_EQ(painted, direct);
}

// Wild numbers from the wire paint nothing where they are and never hang or crash.
TEST(InkRender, WildNumbersPaintOnlyWhatIsFinite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    TScene scene;
    scene.AddAction(Control(saStrokeColor, kBlack));
    scene.AddAction(Control(saPenWidth, 0xFFFFFFFF)); // 2^64
    scene.AddAction(Piece(saInk, 3, {{10, 10, 1}, {1e30f, 5, 1}, {nan, 5, nan}, {20, inf, 1}}));
    scene.AddAction(Control(saPenWidth, 4));
    scene.AddAction(Piece(saInk, 3, {{10, 190, 1}, {nan, 190, 1}, {60, 190, 1}, {120, 190, 1}}));
    const QImage image = Render(scene);
    EXPECT_EQ(image.pixel(5, 5), kBlack) << "a pen of 2^64 covers the canvas";
    EXPECT_EQ(image.pixel(100, 190), kBlack) << "the finite parts of a piece are drawn";
}

} // namespace
