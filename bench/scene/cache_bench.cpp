// Painting through the render cache at 1920x1080: showing one new stroke on a large scene against
// an empty one, undoing the last stroke, and rebuilding after a resize against the full replay
// that every paint made before there was a cache.
#include "formtimer.h"
#include "paintercanvas.h"
#include "randomstrokes.h"
#include "rendercache.h"
#include "uScene.h"

#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kLargeScene = 1'000'000; // segments
constexpr std::uint32_t kSeed = 20240502;
constexpr double kFrameSeconds = 1.0 / 60.0;

// A surface of the whole canvas, painted as a window paints it.
struct TSurface
{
    QSize size{kWidth, kHeight};
    QImage image{size, QImage::Format_ARGB32_Premultiplied};

    TRectF Clip() const { return {0, 0, float(size.width()), float(size.height())}; }

    template <typename Paint> void Pass(Paint paint)
    {
        if (image.size() != size)
            image = QImage(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        TPainterCanvas canvas(size);
        canvas.BeginPass(painter);
        paint(canvas);
        canvas.EndPass();
    }

    // One paint through the cache; whether it showed the whole scene.
    bool Cached(TRenderCache& cache, TScene& scene)
    {
        bool whole = false;
        Pass([&](TPainterCanvas& canvas) { whole = cache.Paint(scene, canvas, Clip()); });
        return whole;
    }

    // Paints until the whole scene shows, waiting for the worker in between.
    void Settle(TRenderCache& cache, TScene& scene)
    {
        while (!Cached(cache, scene))
            cache.WaitForWorker();
    }

    void Render(TScene& scene)
    {
        Pass([&](TPainterCanvas& canvas) { scene.Render(canvas, Clip()); });
    }
};

void AddStrokes(TScene& scene, std::size_t segments)
{
    for (const TSceneAction& stroke : RandomStrokes(segments, kWidth, kHeight, kSeed))
        scene.AddAction(stroke);
}

// A stroke of 100 segments somewhere new each time.
TSceneAction NewStroke(std::mt19937& random)
{
    std::uniform_real_distribution<float> start(0.1f, 0.9f);
    TSceneAction stroke{saFreehand, 0, {}, 101};
    const float x = start(random);
    const float y = start(random);
    for (int i = 0; i <= 100; ++i)
        stroke.Points.push_back({x + float(i) * 0.001f, y + float(i % 7) * 0.002f});
    return stroke;
}

void BM_ShowNewStroke(benchmark::State& state)
{
    TScene large;
    TScene empty;
    AddStrokes(large, kLargeScene);
    TRenderCache largeCache;
    TRenderCache emptyCache;
    TSurface surface;
    surface.Settle(largeCache, large);
    surface.Settle(emptyCache, empty);

    std::mt19937 random(kSeed);
    TFormTimer timer({"large", "empty"});
    for (auto _ : state) {
        const TSceneAction stroke = NewStroke(random);
        large.AddAction(stroke);
        empty.AddAction(stroke);
        bool whole = true;
        timer.Time(0, [&] { whole = surface.Cached(largeCache, large) && whole; });
        timer.Time(1, [&] { whole = surface.Cached(emptyCache, empty) && whole; });
        if (!whole)
            state.SkipWithError("a new stroke did not show in the paint after it");
        timer.EndIteration(state);
    }
    timer.Report(state, 1, {1});
    state.counters["frames"] = timer.Median(0) / kFrameSeconds;
}

void BM_UndoLastStroke(benchmark::State& state)
{
    TScene scene;
    AddStrokes(scene, kLargeScene);
    TRenderCache cache;
    TSurface surface;
    surface.Settle(cache, scene);

    std::mt19937 random(kSeed);
    TFormTimer timer({"undo", "render"});
    for (auto _ : state) {
        // A stroke to take back, then its undo: the time until the paint shows the scene again.
        scene.AddAction(NewStroke(random));
        surface.Settle(cache, scene);
        scene.AddAction({saUndo, 0, {}, 0});
        timer.Time(0, [&] { surface.Settle(cache, scene); });
        timer.Time(1, [&] { surface.Render(scene); });
        timer.EndIteration(state);
    }
    timer.Report(state, 1, {1});
    state.counters["frames"] = timer.Median(0) / kFrameSeconds;
}

void BM_RebuildAfterResize(benchmark::State& state)
{
    TScene scene;
    AddStrokes(scene, kLargeScene);
    TRenderCache cache;
    TSurface surface;
    surface.Settle(cache, scene);

    TFormTimer timer({"rebuild", "render"});
    bool smaller = false;
    for (auto _ : state) {
        smaller = !smaller;
        surface.size = smaller ? QSize(kWidth - 40, kHeight - 30) : QSize(kWidth, kHeight);
        timer.Time(0, [&] { surface.Settle(cache, scene); });
        timer.Time(1, [&] { surface.Render(scene); });
        timer.EndIteration(state);
    }
    timer.Report(state, 1, {1});
}

} // namespace

BENCHMARK(BM_ShowNewStroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_UndoLastStroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_RebuildAfterResize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
