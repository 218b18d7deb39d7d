// The render cache paints what a full Render paints, pixel for pixel, whatever happened to the
// scene between two paints.
#include "paintercanvas.h"
#include "rendercache.h"
#include "sceneactions.h"
#include "uScene.h"

#include <QImage>
#include <QPainter>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

namespace {

// Where a scene is painted: the canvas it scales to and the surface that shows it. The viewer's
// surface is the canvas less the control strip; the pad's is the canvas.
struct Surface
{
    QSize canvas;
    int stripHeight = 0;
    qreal dpr = 1.0;
    QImage::Format format = QImage::Format_ARGB32_Premultiplied;

    QSize size() const { return {canvas.width(), canvas.height() - stripHeight}; }
    TRectF clip() const { return {0, 0, float(size().width()), float(size().height())}; }

    // A fresh surface as a window hands it to its paint event: white, at the pixel ratio.
    QImage blank() const
    {
        QImage image((QSizeF(size()) * dpr).toSize(), format);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::white);
        return image;
    }
};

// One paint pass of a surface, with painter and canvas set up as the window sets them up.
template <typename Paint> QImage PaintPass(const Surface& surface, Paint paint)
{
    QImage image = surface.blank();
    QPainter painter(&image);
    TPainterCanvas canvas(surface.canvas);
    canvas.BeginPass(painter);
    paint(canvas);
    canvas.EndPass();
    return image;
}

QImage Reference(TScene& scene, const Surface& surface)
{
    return PaintPass(surface,
                     [&](TPainterCanvas& canvas) { scene.Render(canvas, surface.clip()); });
}

// Paints through the cache until it has caught up; the worker is waited for, never slept on.
QImage Cached(TRenderCache& cache, TScene& scene, const Surface& surface)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool exact = false;
        QImage image = PaintPass(surface, [&](TPainterCanvas& canvas) {
            exact = cache.Paint(scene, canvas, surface.clip());
        });
        if (exact)
            return image;
        cache.WaitForWorker();
    }
    ADD_FAILURE() << "the cache did not catch up after the worker finished";
    return {};
}

TPointF RandomPoint(std::mt19937& random)
{
    // Mostly on the canvas, a few a little off it.
    std::uniform_real_distribution<float> coordinate(-0.05f, 1.05f);
    return {coordinate(random), coordinate(random)};
}

TSceneAction RandomStroke(std::mt19937& random, std::uint32_t points)
{
    std::vector<TPointF> walk{RandomPoint(random)};
    std::uniform_real_distribution<float> step(-0.03f, 0.03f);
    for (std::uint32_t i = 1; i < points; ++i)
        walk.push_back({walk.back().X + step(random), walk.back().Y + step(random)});
    return Stroke(std::move(walk));
}

// A piece of an ink or eraser stroke, any flags, of fewer parts than the cache paints at a time.
TSceneAction RandomPiece(std::mt19937& random, TSceneActionType type, std::uint32_t points)
{
    TSceneAction piece = RandomStroke(random, points);
    piece.Action = type;
    piece.Data = std::uniform_int_distribution<std::uint32_t>(0, 3)(random);
    std::uniform_real_distribution<float> pressure(-0.1f, 1.1f);
    for (std::uint32_t i = 0; i < points; ++i)
        piece.Pressures.push_back(pressure(random));
    return piece;
}

TAlphaColor RandomColor(std::mt19937& random)
{
    // Opaque, translucent and fully transparent colours alike.
    static const std::uint32_t alphas[] = {0xFF, 0xFF, 0xC0, 0x80, 0x33, 0x00};
    std::uniform_int_distribution<std::uint32_t> rgb(0, 0xFFFFFF);
    std::uniform_int_distribution<std::size_t> alpha(0, std::size(alphas) - 1);
    return alphas[alpha(random)] << 24 | rgb(random);
}

struct PropertyCase
{
    std::string name;
    Surface surface;
    std::uint32_t seed;
};

void PrintTo(const PropertyCase& c, std::ostream* os)
{
    *os << c.name;
}

class RenderCacheProperty : public ::testing::TestWithParam<PropertyCase>
{};

// Random sequences of strokes (freehand, ink and eraser pieces), colour, width and background
// changes, clears, undos and resizes, painted now and then: every paint through the cache equals
// a full Render.
TEST_P(RenderCacheProperty, CachedPaintingEqualsRender)
{
    const PropertyCase& param = GetParam();
    std::mt19937 random(param.seed);
    Surface surface = param.surface;
    const QSize sizes[] = {surface.canvas, surface.canvas + QSize(37, -21),
                           surface.canvas - QSize(50, 10)};

    TScene scene;
    TRenderCache cache;
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<std::uint32_t> shortStroke(1, 40);
    std::uniform_int_distribution<std::uint32_t> width(0, 9);
    int paints = 0;
    for (int step = 0; step < 400; ++step) {
        const int p = pick(random);
        if (p < 35)
            scene.AddAction(RandomStroke(random, shortStroke(random)));
        else if (p < 45)
            scene.AddAction(RandomPiece(random, p < 41 ? saInk : saEraser, shortStroke(random)));
        else if (p < 50)
            scene.AddAction(RandomStroke(random, 600)); // long enough to pass checkpoints
        else if (p < 58)
            scene.AddAction(Control(saStrokeColor, RandomColor(random)));
        else if (p < 61)
            scene.AddAction(Control(saFillColor, RandomColor(random)));
        else if (p < 67)
            scene.AddAction(Control(saPenWidth, width(random) == 9 ? 40 : width(random)));
        else if (p < 70)
            scene.AddAction(Control(saBackColor, RandomColor(random)));
        else if (p < 71)
            scene.AddAction(Control(saClear));
        else if (p < 80) {
            std::uniform_int_distribution<int> undos(1, 6);
            for (int n = undos(random); n > 0; --n)
                scene.AddAction(Control(saUndo));
        } else if (p < 82) {
            std::uniform_int_distribution<std::size_t> size(0, std::size(sizes) - 1);
            surface.canvas = sizes[size(random)];
        } else if (p < 84) {
            // A stroke being drawn on the pad, painted over the stored ones.
            const TSceneScale scale =
                TSceneScale::ForCanvas(surface.canvas.width(), surface.canvas.height());
            scene.BeginNewAction(saFreehand, scale.FromCanvas(10, 10));
            scene.UpdateAction(scale.FromCanvas(float(surface.canvas.width() - 5), 40));
        } else if (p < 86) {
            scene.EndAction();
        }
        if (p >= 30 && p < 80 && p % 3 != 0)
            continue; // several changes between two paints
        ++paints;
        const QImage reference = Reference(scene, surface);
        const QImage cached = Cached(cache, scene, surface);
        ASSERT_EQ(cached, reference)
            << "step " << step << ", " << scene.ActionCount() << " actions, canvas "
            << surface.canvas.width() << "x" << surface.canvas.height();
    }
    EXPECT_GT(paints, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Surfaces, RenderCacheProperty,
    ::testing::Values(PropertyCase{"Viewer", {{320, 240}, 49}, 1},
                      PropertyCase{"Pad", {{300, 200}, 0}, 2},
                      PropertyCase{"ViewerRgb32", {{320, 240}, 49, 1.0, QImage::Format_RGB32}, 3},
                      PropertyCase{"ViewerDpr2", {{240, 180}, 49, 2.0}, 4},
                      PropertyCase{"PadDpr2Rgb32", {{200, 160}, 0, 2.0, QImage::Format_RGB32}, 5}),
    [](const ::testing::TestParamInfo<PropertyCase>& info) { return info.param.name; });

const Surface kViewer{{640, 480}, 49};

// A stroke too long for one paint goes to the worker: the first paint shows what it has, the
// worker's progress asks for more paints, and the last one equals Render.
TEST(RenderCache, HugeStrokeIsPaintedByTheWorker)
{
    TScene scene;
    TRenderCache cache;
    std::mt19937 random(7);
    scene.AddAction(Control(saPenWidth, 3));
    Cached(cache, scene, kViewer);

    scene.AddAction(RandomStroke(random, 600'000));
    QSignalSpy changed(&cache, &TRenderCache::Changed);
    bool exact = true;
    PaintPass(kViewer,
              [&](TPainterCanvas& canvas) { exact = cache.Paint(scene, canvas, kViewer.clip()); });
    EXPECT_FALSE(exact) << "600,000 segments fit one paint's budget: the worker is not tested";
    ASSERT_TRUE(changed.wait(30'000));

    // Actions that come while the worker paints are painted after the stroke.
    scene.AddAction(Control(saStrokeColor, 0x80FF8000));
    scene.AddAction(RandomStroke(random, 30));
    PaintPass(kViewer,
              [&](TPainterCanvas& canvas) { exact = cache.Paint(scene, canvas, kViewer.clip()); });
    scene.AddAction(RandomStroke(random, 30));
    EXPECT_EQ(Cached(cache, scene, kViewer), Reference(scene, kViewer));
}

// An undo while the worker paints the stroke it takes back ends the worker's job.
TEST(RenderCache, UndoWhileTheWorkerPaints)
{
    TScene scene;
    TRenderCache cache;
    std::mt19937 random(8);
    scene.AddAction(RandomStroke(random, 100));
    Cached(cache, scene, kViewer);
    scene.AddAction(RandomStroke(random, 600'000));
    PaintPass(kViewer, [&](TPainterCanvas& canvas) { cache.Paint(scene, canvas, kViewer.clip()); });
    scene.AddAction(Control(saUndo));
    EXPECT_EQ(Cached(cache, scene, kViewer), Reference(scene, kViewer));
}

// Undo below the picture starts again from a checkpoint, a resize from the first action; both
// through the worker when they are long, and both end on Render's pixels.
TEST(RenderCache, UndoAndResizeOfALargeSceneEndOnRendersPixels)
{
    TScene scene;
    TRenderCache cache;
    std::mt19937 random(11);
    for (int i = 0; i < 300; ++i) {
        if (i % 25 == 0)
            scene.AddAction(Control(saStrokeColor, RandomColor(random)));
        scene.AddAction(RandomStroke(random, 500));
    }
    Surface surface = kViewer;
    ASSERT_EQ(Cached(cache, scene, surface), Reference(scene, surface));

    for (int undo = 0; undo < 40; ++undo) {
        scene.AddAction(Control(saUndo));
        ASSERT_EQ(Cached(cache, scene, surface), Reference(scene, surface)) << "undo " << undo;
    }
    surface.canvas = {700, 500};
    EXPECT_EQ(Cached(cache, scene, surface), Reference(scene, surface));
    surface.canvas = {640, 480};
    scene.AddAction(Control(saBackColor, 0x80203040));
    EXPECT_EQ(Cached(cache, scene, surface), Reference(scene, surface));
}

// Actions taken out below the end, as an undo of one sender among several does: the cache starts
// again from a checkpoint before them (or the first action) and ends on Render's pixels, whether
// the removal is just below the end, deep, while the worker paints, or of the very first action.
TEST(RenderCache, ActionsRemovedBelowTheEndEndOnRendersPixels)
{
    TScene scene;
    TRenderCache cache;
    std::mt19937 random(12);
    for (int i = 0; i < 300; ++i) {
        if (i % 10 == 0)
            scene.AddAction(Control(saStrokeColor, RandomColor(random)));
        if (i % 15 == 0)
            scene.AddAction(Control(saPenWidth, std::uint64_t(i % 7)));
        scene.AddAction(RandomStroke(random, 500));
    }
    const Surface surface = kViewer;
    ASSERT_EQ(Cached(cache, scene, surface), Reference(scene, surface));

    const struct
    {
        const char* what;
        std::uint32_t fromEnd;
        std::uint32_t count;
    } removals[] = {
        {"the stroke before the last", 2, 1},       {"a colour and strokes near the end", 12, 4},
        {"deep, past several checkpoints", 200, 3}, {"just below the end again", 3, 2},
        {"the very first actions", 0, 2},
    };
    for (const auto& r : removals) {
        const std::uint32_t first = r.fromEnd == 0 ? 0 : scene.ActionCount() - r.fromEnd;
        scene.RemoveActions(first, r.count);
        ASSERT_EQ(Cached(cache, scene, surface), Reference(scene, surface)) << r.what;
        scene.AddAction(RandomStroke(random, 40));
        ASSERT_EQ(Cached(cache, scene, surface), Reference(scene, surface)) << r.what << ", then";
    }

    // Taken out while the worker paints a stroke after it.
    scene.AddAction(RandomStroke(random, 600'000));
    PaintPass(surface, [&](TPainterCanvas& canvas) { cache.Paint(scene, canvas, surface.clip()); });
    scene.RemoveActions(scene.ActionCount() - 3, 1);
    EXPECT_EQ(Cached(cache, scene, surface), Reference(scene, surface));
}

// What export uses: the same pixels as Render.
TEST(RenderCache, SceneImageEqualsRender)
{
    TScene scene;
    std::mt19937 random(3);
    scene.AddAction(Control(saStrokeColor, 0x80FF0000));
    scene.AddAction(Control(saPenWidth, 4));
    scene.AddAction(RandomStroke(random, 50));
    const Surface pad{{300, 200}, 0, 2.0};
    const QImage image = RenderSceneImage(scene, pad.canvas, 2.0);
    EXPECT_EQ(image, Reference(scene, pad));
}

} // namespace
