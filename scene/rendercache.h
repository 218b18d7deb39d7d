#pragma once

#include "canvas.h"
#include "uScene.h"

#include <QImage>
#include <QObject>
#include <QPainter>
#include <QSize>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class TPainterCanvas;
class TRenderWorker;

// A stored action as the scene shares it: read-only, so that a worker thread can paint it while
// the scene goes on changing on the UI thread.
using TActionRef = std::shared_ptr<const TSceneAction>;

// Where and how a scene is painted: everything a picture of it depends on besides its actions.
struct TRenderTarget
{
    QSize CanvasSize;  // what the scene scales to
    TRectF ClipRect;   // what the background covers, in the surface's coordinates
    QSize SurfaceSize; // the painted surface, in logical units
    qreal DevicePixelRatio = 1.0;
    QImage::Format Format = QImage::Format_ARGB32_Premultiplied;
    TAlphaColor ClearColor = TScene::DefaultClearColor;

    QSize PixelSize() const;
    bool operator==(const TRenderTarget&) const = default;
};

// A picture of a scene's stored actions from the first up to a position, and the pen that Render
// has in force at that position.
struct TRenderedPrefix
{
    QImage Image; // null until the first paint, the background included
    TRenderTarget Target;
    std::uint32_t Actions = 0;  // whole actions painted
    std::uint32_t Segments = 0; // segments painted of the action after them: a stroke in part
    std::uint64_t Serial = 0;   // the serial of the last action painted, wholly or in part
    TStrokeBrush Stroke;
    TBrush Fill;
    std::uint64_t SinceCheckpoint = 0; // segments painted since the last checkpoint was taken
};

// Paints a scene as TScene::Render does, from a picture of the actions painted before: a paint
// blits the picture and replays only what came after it, so that its cost follows the change, not
// the size of the drawing. The UI thread extends the picture within a small time budget; what does
// not fit (a rebuild after a resize, a new background or a deep undo, a huge stroke) is painted on
// a worker thread, while the surface shows the latest picture and repaints on Changed(). Pictures
// taken at intervals (checkpoints) let an undo start near its target instead of from the first
// action. A stroke is painted a few hundred segments at a time: an ink or eraser piece with more
// parts than that is filled range by range, which differs from Render's single shape only in the
// antialiasing where two ranges meet. Lives on the UI thread, with the scene it paints.
class TRenderCache : public QObject
{
    Q_OBJECT

public:
    // A checkpoint every this many segments painted.
    static constexpr std::uint64_t CheckpointSpacing = 8192;
    // Checkpoints are kept, the newest first, while their pictures fit in this many bytes: eight
    // at 1920 x 1080, two at a device pixel ratio of 2.
    static constexpr std::size_t CheckpointBudget = std::size_t(64) << 20;

    explicit TRenderCache(QObject* parent = nullptr);
    ~TRenderCache() override;

    // Paints scene on canvas, whose pass is under way on a painter of the surface: the pixels that
    // scene.Render(canvas, clipRect) paints. Returns true when it did; false when the surface
    // shows an earlier picture meanwhile, in which case Changed() asks for another paint once the
    // worker has more to show.
    bool Paint(const TScene& scene, TPainterCanvas& canvas, const TRectF& clipRect);

    // Blocks until the worker thread has nothing left to paint; for tests and benchmarks.
    void WaitForWorker();

Q_SIGNALS:
    void Changed();

private:
    TRenderTarget TargetOf(const TPainterCanvas& canvas, const TRectF& clipRect,
                           TAlphaColor clearColor) const;
    void SyncJournal(const TScene& scene);
    bool Valid(const TRenderedPrefix& prefix, const TRenderTarget& target) const;
    void TakeWorkerResults(const TRenderTarget& target);
    void AddCheckpoints(std::vector<TRenderedPrefix> checkpoints);
    void DropInvalid(const TRenderTarget& target);
    void CatchUp(const TRenderTarget& target);
    bool WorkerJobStillFits(const TRenderTarget& target) const;
    void StartWorkerJob();
    void DrawPlaceholder(QPainter& painter, const TRenderTarget& target) const;

    // The scene's stored actions as far as the cache knows them, with their serials.
    std::vector<TActionRef> fJournal;
    std::vector<std::uint64_t> fSerials;
    // The picture paints start from; checkpoints in the order they were taken.
    TRenderedPrefix fHead;
    bool fHeadComplete = false;
    std::vector<TRenderedPrefix> fCheckpoints;
    // The pixels of a checkpoint let go, kept for the next copy to reuse.
    QImage fSpare;
    // The last whole picture before the head had to start again: shown, scaled to the new
    // target, until the head has caught up.
    std::unique_ptr<TRenderedPrefix> fPlaceholder;
    // What the worker is painting: its target and the journal entries it has been given.
    bool fJobRunning = false;
    TRenderTarget fJobTarget;
    std::uint32_t fJobEnd = 0;
    std::uint64_t fJobLastSerial = 0;
    std::shared_ptr<TRenderWorker> fWorker;
};

// The scene as Render paints it on a canvas of canvasSize, over a white ground as the viewer's
// surface has, on any paint device (an image, an SVG generator), without touching the scene.
void PaintScene(QPainter& painter, const TScene& scene, QSize canvasSize);
// The same as an image at the given pixel ratio: the pixels the render cache shows, for export and
// snapshots.
QImage RenderSceneImage(const TScene& scene, QSize canvasSize, qreal devicePixelRatio = 1.0,
                        QImage::Format format = QImage::Format_ARGB32_Premultiplied);
