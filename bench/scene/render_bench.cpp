// Render of a 100k-segment scene on a 1920x1080 image through the canvas layer, against the same
// segments drawn straight with QPainter: one drawLine per segment, and one drawLines per stroke.
// And the same strokes as pressure-wide ink, against the constant-width freehand strokes.
//
// Qt 6.4's raster engine blends an opaque solid colour on a 32-bit premultiplied or RGB32 image
// inline. Every other blend (a translucent colour, other formats) goes through its generic span
// functions, which split any batch of 96 spans or more across QThreadPool::globalInstance() and
// wait on a semaphore; only a thread of that pool blends inline. Wide translucent strokes make
// such batches, so the colour and the painting thread are benchmark arguments.
#include "formtimer.h"
#include "paintercanvas.h"
#include "randomstrokes.h"
#include "uScene.h"

#include <QImage>
#include <QLineF>
#include <QPainter>
#include <QSemaphore>
#include <QThreadPool>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kSegments = 100'000;
constexpr std::uint32_t kSeed = 20240501;
const TRectF kArea{0, 0, float(kWidth), float(kHeight)};

// The segments exactly as the scene hands them to a canvas, stroke by stroke.
class TSegmentRecorder final : public TCanvas
{
public:
    int Width() const override { return kWidth; }
    int Height() const override { return kHeight; }
    void ClearRect(const TRectF&, TAlphaColor) override {}
    void DrawLine(const TPointF& p1, const TPointF& p2, float) override
    {
        lines.emplace_back(p1.X, p1.Y, p2.X, p2.Y);
    }
    void FillShape(const TContours&, TAlphaColor, TFillMode) override {}
    std::vector<QLineF> lines;
};

struct TRenderCase
{
    TScene scene;
    std::vector<std::vector<QLineF>> strokes; // in canvas coordinates
    QPen pen;                                 // what the layer paints with
};

void BuildCase(TRenderCase& c, int width, TAlphaColor color)
{
    c.scene.AddAction({saStrokeColor, color, {}, 0});
    c.scene.AddAction({saPenWidth, std::uint64_t(width), {}, 0});
    for (const TSceneAction& stroke : RandomStrokes(kSegments, kWidth, kHeight, kSeed)) {
        TSegmentRecorder recorder;
        TScene one;
        one.AddAction(stroke);
        one.Render(recorder, kArea);
        c.strokes.push_back(std::move(recorder.lines));
        c.scene.AddAction(stroke);
    }
    c.pen = QPen(QColor::fromRgba(color), width, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

// The background as the layer lays it: replaced, not blended.
void ClearDirect(QPainter& painter)
{
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRectF(0, 0, kWidth, kHeight), QColor::fromRgba(TScene::DefaultClearColor));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void PaintLayer(TScene& scene, TPainterCanvas& canvas, QImage& image)
{
    QPainter painter(&image);
    canvas.BeginPass(painter);
    scene.Render(canvas, kArea);
    canvas.EndPass();
}

void PaintDirect(const TRenderCase& c, QImage& image, bool perStroke)
{
    QPainter painter(&image);
    ClearDirect(painter);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(c.pen);
    for (const std::vector<QLineF>& stroke : c.strokes) {
        if (perStroke) {
            painter.drawLines(stroke.data(), int(stroke.size()));
            continue;
        }
        for (const QLineF& line : stroke)
            painter.drawLine(line);
    }
}

enum TForm : std::size_t
{
    fmLayer,
    fmDrawLine,
    fmDrawLines
};

// How the painting thread meets Qt's thread pool, which the raster engine hands large batches
// of spans to (and then waits for).
enum TPoolUse : int
{
    puQtDefault,    // painting on a thread outside the pool: batches are split across it
    puOnPoolThread, // painting on a pool thread: Qt blends every batch itself, inline
};

void RunPainting(TPoolUse use, const std::function<void()>& paint)
{
    if (use == puQtDefault) {
        paint();
        return;
    }
    QSemaphore done;
    QThreadPool::globalInstance()->start([&] {
        paint();
        done.release();
    });
    done.acquire();
}

void BM_Render(benchmark::State& state)
{
    const int width = int(state.range(0));
    // White at the given alpha.
    const auto color = TAlphaColor(state.range(1)) << 24 | 0xFFFFFFu;
    const auto use = TPoolUse(state.range(2));
    TRenderCase c;
    BuildCase(c, width, color);
    TPainterCanvas canvas(QSize(kWidth, kHeight));
    QImage layer(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    QImage direct(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    QImage perStroke(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);

    // The comparison is only fair if every form draws the same pixels.
    RunPainting(use, [&] {
        PaintLayer(c.scene, canvas, layer);
        PaintDirect(c, direct, false);
        PaintDirect(c, perStroke, true);
    });
    if (layer != direct) {
        std::fprintf(stderr,
                     "BM_Render: the layer and drawLine per segment paint different "
                     "pixels at width %d alpha %d\n",
                     width, int(state.range(1)));
        std::abort();
    }
    const bool strokesSame = perStroke == direct;
    if (!strokesSame)
        std::fprintf(stderr,
                     "BM_Render: drawLines per stroke paints other pixels at width %d alpha %d; "
                     "it is timed but not a baseline\n",
                     width, int(state.range(1)));

    TFormTimer timer({"layer", "drawLine", "drawLines"});
    std::size_t turn = 0;
    for (auto _ : state) {
        // Each form goes first in turn, so none always runs on a cache warmed by another.
        for (std::size_t k = 0; k < 3; ++k) {
            const auto form = TForm((turn + k) % 3);
            timer.Time(form, [&] {
                RunPainting(use, [&] {
                    if (form == fmLayer)
                        PaintLayer(c.scene, canvas, layer);
                    else
                        PaintDirect(c, form == fmDrawLine ? direct : perStroke,
                                    form == fmDrawLines);
                });
            });
        }
        ++turn;
        timer.EndIteration(state);
    }
    std::vector<std::size_t> baselines{fmDrawLine};
    if (strokesSame)
        baselines.push_back(fmDrawLines);
    timer.Report(state, double(kSegments), baselines);
    state.counters["drawLines_same_pixels"] = strokesSame;
}

// The stroke's points as ink pieces of at most pieceLength points (the whole stroke for 0), the
// way a pad sends them while the pen moves, with a pressure that swells and fades along it.
void AddInk(TScene& scene, const TSceneAction& stroke, std::uint32_t pieceLength)
{
    const std::uint32_t count = stroke.PointCount;
    std::vector<float> pressures(count);
    for (std::uint32_t i = 0; i < count; ++i)
        pressures[i] = 0.5f + 0.5f * std::sin(float(i) * 0.1f);
    const std::uint32_t length = pieceLength == 0 ? count : pieceLength;
    for (std::uint32_t from = 0;;) {
        const std::uint32_t to = std::min(count, from + length);
        const std::uint32_t flags = (from == 0 ? ifBegins : 0) | (to == count ? ifEnds : 0);
        TSceneAction piece{
            saInk, flags, {stroke.Points.begin() + from, stroke.Points.begin() + to}, to - from};
        piece.Pressures.assign(pressures.begin() + from, pressures.begin() + to);
        scene.AddAction(std::move(piece));
        if (to == count)
            break;
        from = to - 2; // each later piece starts with the last two points of the one before
    }
}

enum TInkForm : std::size_t
{
    ifInk,
    ifFreehand
};

// The points ink is timed on: jittering random walks, the worst case for its folds, or curves as
// a pen draws them.
enum TInkPath : std::int64_t
{
    ipRandomWalk,
    ipPen
};

// Ink against freehand of the same points, pen and colour; the ratio is ink's time to freehand's.
void BM_InkRender(benchmark::State& state)
{
    const auto width = std::uint64_t(state.range(0));
    const auto pieceLength = std::uint32_t(state.range(1));
    const auto use = TPoolUse(state.range(2));
    const auto path = TInkPath(state.range(3));
    TScene ink;
    TScene freehand;
    for (TScene* scene : {&ink, &freehand}) {
        scene->AddAction({saStrokeColor, 0xFF203040, {}, 0});
        scene->AddAction({saPenWidth, width, {}, 0});
    }
    const std::vector<TSceneAction> strokes =
        path == ipPen ? PenStrokes(kSegments, kWidth, kHeight, kSeed)
                      : RandomStrokes(kSegments, kWidth, kHeight, kSeed);
    for (const TSceneAction& stroke : strokes) {
        AddInk(ink, stroke, pieceLength);
        freehand.AddAction(stroke);
    }
    TPainterCanvas canvas(QSize(kWidth, kHeight));
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);

    TFormTimer timer({"ink", "freehand"});
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < 2; ++k) {
            const auto form = TInkForm((turn + k) % 2);
            timer.Time(form, [&] {
                RunPainting(use,
                            [&] { PaintLayer(form == ifInk ? ink : freehand, canvas, image); });
            });
        }
        ++turn;
        timer.EndIteration(state);
    }
    timer.Report(state, double(kSegments), {ifFreehand});
}

} // namespace

BENCHMARK(BM_InkRender)
    ->ArgNames({"width", "piece", "pool", "path"})
    ->ArgsProduct({{5, 20}, {0, 16}, {puQtDefault, puOnPoolThread}, {ipRandomWalk, ipPen}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK(BM_Render)
    ->ArgNames({"width", "alpha", "pool"})
    ->ArgsProduct({{1, 5}, {255, 128}, {puQtDefault, puOnPoolThread}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);
