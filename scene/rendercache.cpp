#include "rendercache.h"

#include "paintercanvas.h"

#include <QPaintEngine>
#include <QPainter>
#include <QThreadPool>
#include <QtMath>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How long one paint may spend extending the picture before the worker takes over: a frame
// also holds the blit and what the window paints around the surface.
constexpr auto kPaintBudget = 6ms;
// How long one task of the worker paints before it yields its pool thread. Qt's raster engine
// hands large blends to the same pool and waits for them, so no task may hold a thread for long.
constexpr auto kChunkTime = 12ms;
// How often the worker shows its progress on a long job; each time costs it a copy of the picture.
constexpr auto kPublishEvery = 100ms;
// Checkpoints a worker's job takes at most, the last ones before its end.
constexpr std::size_t kWorkerCheckpoints = 2;
// Segments of one stroke painted between two looks at the clock.
constexpr std::uint32_t kSlice = 512;
// Segments a paint always paints, however long they take: a change this small shows in the paint
// that follows it, also on a machine too busy to meet the time budget.
constexpr std::uint64_t kPaintFloor = 2048;

std::size_t PictureBytes(const TRenderTarget& target)
{
    const QSize pixels = target.PixelSize();
    return std::size_t(pixels.width()) * std::size_t(pixels.height()) * 4;
}

std::size_t CheckpointsWithinBudget(const TRenderTarget& target)
{
    return std::max<std::size_t>(1, TRenderCache::CheckpointBudget /
                                        std::max<std::size_t>(1, PictureBytes(target)));
}

// A copy of a picture's pixels, made in spare when spare is an unshared image of the same layout:
// memory already in use costs no page faults, which a fresh 8 MB image pays on first touch.
QImage CopyPicture(const QImage& picture, QImage* spare)
{
    if (!spare || spare->size() != picture.size() || spare->format() != picture.format() ||
        spare->bytesPerLine() != picture.bytesPerLine() || !spare->isDetached())
        return picture.copy();
    QImage copy = std::move(*spare);
    *spare = QImage();
    std::memcpy(copy.bits(), picture.constBits(), std::size_t(picture.sizeInBytes()));
    copy.setDevicePixelRatio(picture.devicePixelRatio());
    return copy;
}

bool Ahead(const TRenderedPrefix& a, const TRenderedPrefix& b)
{
    return a.Actions != b.Actions ? a.Actions > b.Actions : a.Segments > b.Segments;
}

std::uint64_t SegmentsBetween(const std::vector<TActionRef>& actions, std::uint32_t first,
                              std::uint32_t from, std::uint32_t fromSegment)
{
    std::uint64_t total = 0;
    for (std::uint32_t i = from - first; i < actions.size(); ++i)
        total += TScene::SegmentCount(*actions[i]);
    return total - fromSegment;
}

// Paints actions onto prefix's picture from its position up to end, or until the deadline once
// at least floor segments are painted. actions[i] and serials[i] are journal entry first + i. With
// checkpoints given, a copy of the picture is taken there every CheckpointSpacing segments (in
// spare, if it fits), but only within the last keepCheckpoints spacings before end: older ones
// would not be kept. Returns whether it got to the end.
bool ExtendPrefix(TRenderedPrefix& prefix, const std::vector<TActionRef>& actions,
                  const std::vector<std::uint64_t>& serials, std::uint32_t first,
                  TClock::time_point deadline, std::uint64_t floor,
                  std::vector<TRenderedPrefix>* checkpoints, std::size_t keepCheckpoints,
                  QImage* spare)
{
    const std::uint32_t end = first + std::uint32_t(actions.size());
    const TRenderTarget& target = prefix.Target;
    const bool fresh = prefix.Image.isNull();
    if (fresh) {
        prefix.Image = QImage(target.PixelSize(), target.Format);
        prefix.Image.setDevicePixelRatio(target.DevicePixelRatio);
        // What a surface holds before the scene paints on it.
        prefix.Image.fill(Qt::white);
    }
    if (prefix.Actions >= end && !fresh)
        return true;

    std::uint64_t remaining =
        checkpoints ? SegmentsBetween(actions, first, prefix.Actions, prefix.Segments) : 0;
    const std::uint64_t checkpointWindow = keepCheckpoints * TRenderCache::CheckpointSpacing;

    QPainter painter(&prefix.Image);
    TPainterCanvas canvas(target.CanvasSize);
    canvas.BeginPass(painter);
    canvas.SetBackground(target.ClearColor);
    if (fresh) {
        TScene::ResetColors(canvas);
        canvas.ClearRect(target.ClipRect, target.ClearColor);
    } else {
        canvas.Stroke() = prefix.Stroke;
        canvas.Fill() = prefix.Fill;
    }
    const TSceneScale scale =
        TSceneScale::ForCanvas(target.CanvasSize.width(), target.CanvasSize.height());
    std::uint64_t total = 0;
    while (prefix.Actions < end) {
        const std::uint32_t index = prefix.Actions - first;
        const TSceneAction& action = *actions[index];
        const std::uint32_t segments = TScene::SegmentCount(action);
        const std::uint32_t stop = std::min(segments, prefix.Segments + std::min(segments, kSlice));
        TScene::RenderAction(canvas, action, scale, prefix.Segments, stop);
        const std::uint32_t painted = stop - prefix.Segments;
        total += painted;
        prefix.SinceCheckpoint += painted;
        remaining -= std::min<std::uint64_t>(remaining, painted);
        prefix.Serial = serials[index];
        prefix.Segments = stop;
        if (stop == segments) {
            prefix.Segments = 0;
            ++prefix.Actions;
            if (checkpoints && prefix.SinceCheckpoint >= TRenderCache::CheckpointSpacing &&
                remaining <= checkpointWindow) {
                canvas.EndPass();
                painter.end();
                prefix.Stroke = canvas.Stroke();
                prefix.Fill = canvas.Fill();
                prefix.SinceCheckpoint = 0;
                TRenderedPrefix checkpoint = prefix;
                checkpoint.Image = CopyPicture(prefix.Image, spare);
                checkpoints->push_back(std::move(checkpoint));
                painter.begin(&prefix.Image);
                canvas.BeginPass(painter);
                canvas.SetBackground(target.ClearColor);
                canvas.Stroke() = prefix.Stroke;
                canvas.Fill() = prefix.Fill;
            }
        }
        if (total >= floor && TClock::now() >= deadline)
            break;
    }
    canvas.EndPass();
    prefix.Stroke = canvas.Stroke();
    prefix.Fill = canvas.Fill();
    return prefix.Actions >= end;
}

} // namespace

// Paints the cache's long jobs on threads of Qt's global pool, one short task after another, and
// hands back the picture as it goes. Shared with its tasks, so that it outlives the cache that
// started them; the cache and the tasks meet only under fMutex.
class TRenderWorker : public std::enable_shared_from_this<TRenderWorker>
{
public:
    struct TResults
    {
        std::optional<TRenderedPrefix> Picture;
        std::vector<TRenderedPrefix> Checkpoints;
        bool Busy = false;
    };

    void SetNotify(std::function<void()> notify)
    {
        std::lock_guard lock(fMutex);
        fNotify = std::move(notify);
    }

    // Paints actions (journal entries from base's position on) onto base, in place of any job.
    void Start(TRenderedPrefix base, std::vector<TActionRef> actions,
               std::vector<std::uint64_t> serials)
    {
        std::lock_guard lock(fMutex);
        ++fJobId;
        fHasJob = true;
        fFirst = base.Actions;
        // A long job takes checkpoints only near its end: each is a copy of the whole picture, and
        // the UI thread takes more as the drawing grows.
        fKeepCheckpoints =
            std::min<std::size_t>(kWorkerCheckpoints, CheckpointsWithinBudget(base.Target));
        fBase = std::move(base);
        fActions = std::move(actions);
        fSerials = std::move(serials);
        fPicture.reset();
        fCheckpoints.clear();
        fLastPublished = TClock::now();
        if (!fRunning) {
            fRunning = true;
            Schedule();
        }
    }

    // More journal entries for the job under way, following those it has.
    void Append(std::vector<TActionRef>::const_iterator actions,
                std::vector<std::uint64_t>::const_iterator serials, std::size_t count)
    {
        std::lock_guard lock(fMutex);
        fActions.insert(fActions.end(), actions, actions + std::ptrdiff_t(count));
        fSerials.insert(fSerials.end(), serials, serials + std::ptrdiff_t(count));
    }

    void Cancel()
    {
        std::lock_guard lock(fMutex);
        ++fJobId;
        fHasJob = false;
        fBase.reset();
        fActions.clear();
        fSerials.clear();
        fPicture.reset();
        fCheckpoints.clear();
    }

    TResults Take()
    {
        std::lock_guard lock(fMutex);
        TResults results{std::move(fPicture), std::move(fCheckpoints), fHasJob};
        fPicture.reset();
        fCheckpoints.clear();
        return results;
    }

    void WaitUntilIdle()
    {
        std::unique_lock lock(fMutex);
        fIdle.wait(lock, [this] { return !fRunning; });
    }

private:
    void Schedule()
    {
        QThreadPool::globalInstance()->start([self = shared_from_this()] { self->RunChunk(); });
    }

    void Stop()
    {
        fRunning = false;
        fIdle.notify_all();
    }

    void Notify()
    {
        if (fNotify)
            fNotify();
    }

    void RunChunk()
    {
        std::unique_lock lock(fMutex);
        if (!fHasJob) {
            fWork = {};
            Stop();
            return;
        }
        if (fBase) {
            fWork = std::move(*fBase);
            fBase.reset();
        }
        const std::uint64_t job = fJobId;
        const std::uint32_t from = fWork.Actions - fFirst;
        // Copies of the references, so that the UI thread may append meanwhile.
        const std::vector<TActionRef> actions(fActions.begin() + from, fActions.end());
        const std::vector<std::uint64_t> serials(fSerials.begin() + from, fSerials.end());
        const std::size_t keep = fKeepCheckpoints;
        lock.unlock();

        std::vector<TRenderedPrefix> checkpoints;
        ExtendPrefix(fWork, actions, serials, fWork.Actions, TClock::now() + kChunkTime, 0,
                     &checkpoints, keep, nullptr);

        lock.lock();
        if (job != fJobId) {
            // Cancelled or replaced while it painted: what it painted is of no use.
            fWork = {};
            if (fHasJob)
                Schedule();
            else
                Stop();
            return;
        }
        for (TRenderedPrefix& checkpoint : checkpoints)
            fCheckpoints.push_back(std::move(checkpoint));
        if (fCheckpoints.size() > keep)
            fCheckpoints.erase(fCheckpoints.begin(), fCheckpoints.end() - std::ptrdiff_t(keep));
        const bool caughtUp = fWork.Actions == fFirst + fActions.size();
        if (caughtUp) {
            fPicture = std::move(fWork);
            fWork = {};
            fHasJob = false;
            Notify();
            Stop();
            return;
        }
        if (TClock::now() - fLastPublished >= kPublishEvery) {
            fPicture = fWork; // shares the pixels until the next chunk paints: then the copy
            fLastPublished = TClock::now();
            Notify();
        }
        Schedule();
    }

    std::mutex fMutex;
    std::condition_variable fIdle;
    // Under fMutex: the job, and what the tasks have to show for it.
    std::uint64_t fJobId = 0;
    bool fHasJob = false;
    bool fRunning = false; // a task is queued or running
    std::optional<TRenderedPrefix> fBase;
    std::uint32_t fFirst = 0;
    std::vector<TActionRef> fActions;
    std::vector<std::uint64_t> fSerials;
    std::size_t fKeepCheckpoints = 1;
    std::optional<TRenderedPrefix> fPicture;
    std::vector<TRenderedPrefix> fCheckpoints;
    TClock::time_point fLastPublished;
    std::function<void()> fNotify;
    // Only the running task touches it; tasks run one after another.
    TRenderedPrefix fWork;
};

QSize TRenderTarget::PixelSize() const
{
    return {qCeil(SurfaceSize.width() * DevicePixelRatio),
            qCeil(SurfaceSize.height() * DevicePixelRatio)};
}

TRenderCache::TRenderCache(QObject* parent)
    : QObject(parent), fWorker(std::make_shared<TRenderWorker>())
{
    // Called on a pool thread under the worker's lock, which the destructor takes to unset it:
    // the event is posted while the cache exists, and Qt drops it if the cache goes first.
    fWorker->SetNotify(
        [this] { QMetaObject::invokeMethod(this, &TRenderCache::Changed, Qt::QueuedConnection); });
}

TRenderCache::~TRenderCache()
{
    fWorker->SetNotify({});
    fWorker->Cancel();
}

void TRenderCache::WaitForWorker()
{
    fWorker->WaitUntilIdle();
}

TRenderTarget TRenderCache::TargetOf(const TPainterCanvas& canvas, const TRectF& clipRect,
                                     TAlphaColor clearColor) const
{
    const QPainter& painter = *canvas.Painter();
    const QPaintDevice* device = painter.device();
    TRenderTarget target;
    target.CanvasSize = canvas.Size();
    target.ClipRect = clipRect;
    target.DevicePixelRatio = device->devicePixelRatio();
    target.ClearColor = clearColor;
    // An image measures itself in pixels, a widget in logical units.
    if (device->devType() == QInternal::Image)
        target.SurfaceSize =
            (QSizeF(device->width(), device->height()) / target.DevicePixelRatio).toSize();
    else
        target.SurfaceSize = QSize(device->width(), device->height());
    // The picture takes the pixel format of what is painted on, so that blending onto it gives
    // the same pixels as blending onto the surface itself; a widget paints on the backing store.
    const QPaintDevice* pixels =
        painter.paintEngine() ? painter.paintEngine()->paintDevice() : nullptr;
    if (pixels && pixels->devType() == QInternal::Image)
        target.Format = static_cast<const QImage*>(pixels)->format();
    return target;
}

void TRenderCache::SyncJournal(const TScene& scene)
{
    // Equal serials at an index mean equal actions up to it, so the scan stops at the first
    // match from the end: its length is that of the change.
    const std::uint32_t count = scene.ActionCount();
    std::size_t keep = std::min<std::size_t>(count, fSerials.size());
    while (keep > 0 && fSerials[keep - 1] != scene.ActionSerial(std::uint32_t(keep - 1)))
        --keep;
    fJournal.resize(keep);
    fSerials.resize(keep);
    for (std::uint32_t i = std::uint32_t(keep); i < count; ++i) {
        fJournal.push_back(scene.SharedAction(i));
        fSerials.push_back(scene.ActionSerial(i));
    }
}

bool TRenderCache::Valid(const TRenderedPrefix& prefix, const TRenderTarget& target) const
{
    if (!(prefix.Target == target))
        return false;
    // The last action painted, wholly or in part, must still be where it was.
    const std::size_t last = prefix.Segments > 0 ? prefix.Actions + 1 : prefix.Actions;
    if (last == 0)
        return true;
    return last <= fSerials.size() && fSerials[last - 1] == prefix.Serial;
}

void TRenderCache::TakeWorkerResults(const TRenderTarget& target)
{
    TRenderWorker::TResults results = fWorker->Take();
    fJobRunning = fJobRunning && results.Busy;
    if (results.Picture && Valid(*results.Picture, target) &&
        (!Valid(fHead, target) || Ahead(*results.Picture, fHead)))
        fHead = std::move(*results.Picture);
    AddCheckpoints(std::move(results.Checkpoints));
}

void TRenderCache::AddCheckpoints(std::vector<TRenderedPrefix> checkpoints)
{
    for (TRenderedPrefix& checkpoint : checkpoints)
        fCheckpoints.push_back(std::move(checkpoint));
    std::size_t bytes = 0;
    auto kept = fCheckpoints.end();
    while (kept != fCheckpoints.begin()) {
        bytes += PictureBytes(std::prev(kept)->Target);
        if (bytes > CheckpointBudget)
            break;
        --kept;
    }
    for (auto dropped = fCheckpoints.begin(); dropped != kept; ++dropped)
        if (dropped->Image.isDetached())
            fSpare = std::move(dropped->Image);
    fCheckpoints.erase(fCheckpoints.begin(), kept);
}

void TRenderCache::DropInvalid(const TRenderTarget& target)
{
    std::erase_if(fCheckpoints, [&](const TRenderedPrefix& c) { return !Valid(c, target); });
    if (Valid(fHead, target))
        return;
    const bool wasComplete = fHeadComplete;
    fHeadComplete = false;
    // Start again from the furthest checkpoint still valid: the head's pixels take a copy of it.
    const auto best = std::max_element(
        fCheckpoints.begin(), fCheckpoints.end(),
        [](const TRenderedPrefix& a, const TRenderedPrefix& b) { return Ahead(b, a); });
    if (best != fCheckpoints.end()) {
        QImage recycled = std::move(fHead.Image);
        fHead = *best;
        fHead.Image = CopyPicture(best->Image, &recycled);
        return;
    }
    // Or from the bare background, showing the last whole picture until the head has caught up.
    if (wasComplete && !fHead.Image.isNull())
        fPlaceholder = std::make_unique<TRenderedPrefix>(std::move(fHead));
    fHead = {};
    fHead.Target = target;
}

bool TRenderCache::WorkerJobStillFits(const TRenderTarget& target) const
{
    return fJobTarget == target && fJobEnd <= fSerials.size() &&
           (fJobEnd == 0 || fSerials[fJobEnd - 1] == fJobLastSerial);
}

void TRenderCache::StartWorkerJob()
{
    const auto from = std::ptrdiff_t(fHead.Actions);
    fWorker->Start(fHead, {fJournal.begin() + from, fJournal.end()},
                   {fSerials.begin() + from, fSerials.end()});
    fJobRunning = true;
    fJobTarget = fHead.Target;
    fJobEnd = std::uint32_t(fJournal.size());
    fJobLastSerial = fJobEnd > 0 ? fSerials[fJobEnd - 1] : 0;
}

void TRenderCache::CatchUp(const TRenderTarget& target)
{
    const std::uint32_t end = std::uint32_t(fJournal.size());
    if (fJobRunning) {
        if (WorkerJobStillFits(target)) {
            if (fJobEnd < end) {
                fWorker->Append(fJournal.begin() + fJobEnd, fSerials.begin() + fJobEnd,
                                end - fJobEnd);
                fJobEnd = end;
                fJobLastSerial = fSerials[end - 1];
            }
            return;
        }
        fWorker->Cancel();
        fJobRunning = false;
    }
    if (fHead.Actions >= end && !fHead.Image.isNull())
        return;
    const auto from = std::ptrdiff_t(fHead.Actions);
    const std::vector<TActionRef> tail(fJournal.begin() + from, fJournal.end());
    const std::vector<std::uint64_t> serials(fSerials.begin() + from, fSerials.end());
    std::vector<TRenderedPrefix> checkpoints;
    const bool done =
        ExtendPrefix(fHead, tail, serials, fHead.Actions, TClock::now() + kPaintBudget, kPaintFloor,
                     &checkpoints, CheckpointsWithinBudget(target), &fSpare);
    AddCheckpoints(std::move(checkpoints));
    if (!done)
        StartWorkerJob();
}

void TRenderCache::DrawPlaceholder(QPainter& painter, const TRenderTarget& target) const
{
    const TRectF& clip = target.ClipRect;
    painter.fillRect(QRectF(QPointF(clip.Left, clip.Top), QPointF(clip.Right, clip.Bottom)),
                     QColor::fromRgba(target.ClearColor));
    // Scaled as the drawing scales with its canvas.
    const TRenderTarget& old = fPlaceholder->Target;
    const qreal sx = qreal(target.CanvasSize.width()) / old.CanvasSize.width();
    const qreal sy = qreal(target.CanvasSize.height()) / old.CanvasSize.height();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QRectF(0, 0, old.SurfaceSize.width() * sx, old.SurfaceSize.height() * sy),
                      fPlaceholder->Image);
}

bool TRenderCache::Paint(const TScene& scene, TPainterCanvas& canvas, const TRectF& clipRect)
{
    QPainter* painter = canvas.Painter();
    if (!painter || canvas.Size().isEmpty())
        return false;
    const TRenderTarget target = TargetOf(canvas, clipRect, scene.ClearColor());
    SyncJournal(scene);
    TakeWorkerResults(target);
    DropInvalid(target);
    CatchUp(target);

    const std::uint32_t end = std::uint32_t(fJournal.size());
    fHeadComplete = fHead.Actions >= end && fHead.Segments == 0;
    if (fHeadComplete)
        fPlaceholder.reset();

    canvas.FlushPending();
    painter->save();
    painter->setCompositionMode(QPainter::CompositionMode_Source);
    if (!fHeadComplete && fPlaceholder)
        DrawPlaceholder(*painter, target);
    else
        painter->drawImage(QPointF(0, 0), fHead.Image);
    painter->restore();

    canvas.Stroke() = fHead.Stroke;
    canvas.Fill() = fHead.Fill;
    canvas.SetBackground(target.ClearColor);
    if (scene.Constructing())
        TScene::RenderAction(canvas, scene.ActionInProgress(),
                             TSceneScale::ForCanvas(canvas.Width(), canvas.Height()));
    return fHeadComplete;
}

void PaintScene(QPainter& painter, const TScene& scene, QSize canvasSize)
{
    painter.fillRect(QRect(QPoint(0, 0), canvasSize), Qt::white);
    TPainterCanvas canvas(canvasSize);
    canvas.BeginPass(painter);
    scene.Render(canvas, {0, 0, float(canvasSize.width()), float(canvasSize.height())});
    canvas.EndPass();
}

QImage RenderSceneImage(const TScene& scene, QSize canvasSize, qreal devicePixelRatio,
                        QImage::Format format)
{
    QImage image((QSizeF(canvasSize) * devicePixelRatio).toSize(), format);
    image.setDevicePixelRatio(devicePixelRatio);
    QPainter painter(&image);
    PaintScene(painter, scene, canvasSize);
    return image;
}
