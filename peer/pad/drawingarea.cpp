/*
 * Turns mouse, pen and touch input into strokes in the pad's own scene, and paints that scene or
 * the session's mirror. event() leads each kind of input to beginStroke, extendStroke and
 * finishStroke, or to cancel() when a touch is called off. Drawn and erasing strokes are built in
 * fScene, which a timer splits into pieces while they last; laser movements leave as LaserMoved
 * signals without entering the scene. Only one stroke runs at a time, which busy() tells.
 */
#include "drawingarea.h"

#include "laserpointers.h"
#include "padsession.h"
#include "rendercache.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QTabletEvent>
#include <QTimer>
#include <QTouchEvent>

#include <algorithm>
#include <cmath>

namespace {

QPointingDevice::PointerType pointerOf(const QPointerEvent& event)
{
    const QPointingDevice* device = event.pointingDevice();
    return device ? device->pointerType() : QPointingDevice::PointerType::Generic;
}

bool isTablet(const QEvent& event)
{
    return event.type() == QEvent::TabletPress || event.type() == QEvent::TabletMove ||
           event.type() == QEvent::TabletRelease;
}

// Where the event's point lies on the canvas, normalized as the scene keeps points.
TPointF scenePoint(const TPainterCanvas& canvas, const QPointerEvent& event)
{
    // Only the first point is used, so further fingers do not draw. front() needs at least one
    // point, which event() checks before any stroke step.
    const QPointF position = event.points().front().position();
    return TSceneScale::ForCanvas(canvas.Width(), canvas.Height())
        .FromCanvas(float(position.x()), float(position.y()));
}

} // namespace

TDrawingArea::TDrawingArea(TScene& own, TPadSession& session, QWidget* parent)
    : QWidget(parent), fScene(own), fSession(session), fCanvas(size()),
      fPieceTimer(new QTimer(this)), fRenderCache(new TRenderCache(this)),
      fLaserPointers(new TLaserPointers(this))
{
    fPieceTimer->setInterval(PieceIntervalMs);
    // The timer runs only between beginStroke and the end or cancelling of the stroke, so there is
    // an action under construction to split.
    connect(fPieceTimer, &QTimer::timeout, this, [this] { fScene.SplitAction(); });
    connect(fRenderCache, &TRenderCache::Changed, this, qOverload<>(&QWidget::update));
    connect(&fSession, &TPadSession::Changed, this, qOverload<>(&QWidget::update));
    connect(fLaserPointers, &TLaserPointers::Changed, this,
            qOverload<const QRect&>(&QWidget::update));
    setAttribute(Qt::WA_AcceptTouchEvents);
    // Qt then does not erase the background before paintEvent, so the painting has to cover the
    // whole widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(160, 120);
}

TSceneActionType TDrawingArea::strokeTypeFor(const QPointerEvent& event) const
{
    const QPointingDevice::PointerType pointer = pointerOf(event);
    // The eraser end of a pen erases whatever tool is chosen, the laser included, so this test
    // comes first.
    if (pointer == QPointingDevice::PointerType::Eraser || fTool == TPadTool::Eraser)
        return saEraser;
    if (fTool == TPadTool::Laser)
        return saLaser;
    // Ink needs a real pen and a width that may vary; a mouse, a finger or a fixed width gives a
    // freehand stroke.
    const bool stylus = isTablet(event) && pointer == QPointingDevice::PointerType::Pen;
    return stylus && !fFixedWidth ? saInk : saFreehand;
}

float TDrawingArea::pressureOf(const QPointerEvent& event)
{
    if (!fPressured)
        return 1.0f;
    // A pen that lifts has no pressure left to tell.
    const auto pressure = float(event.points().front().pressure());
    // For pressures of 0.3 and 0.6 and then a release, the points get 0.3, 0.6 and 0.6 again, so
    // the stroke does not thin out to nothing at its end.
    if (event.type() != QEvent::TabletRelease && std::isfinite(pressure))
        fLastPressure = pressure;
    return fLastPressure;
}

bool TDrawingArea::busy() const
{
    return fScene.Constructing() || fLaserDown;
}

void TDrawingArea::beginStroke(const QPointerEvent& event)
{
    if (busy())
        return;
    const TSceneActionType type = strokeTypeFor(event);
    if (type == saLaser) {
        fLaserDown = true;
        sendLaser(&event, 0);
        return;
    }
    // Both fields must be set before pressureOf is called below. They hold for the whole stroke,
    // and the reset keeps the last pressure of an earlier stroke out of this one.
    fPressured = isTablet(event) && !fFixedWidth;
    fLastPressure = 1.0f;
    Q_EMIT StrokeBegun(type);
    fPieceTimer->start();
    fScene.BeginNewAction(type, scenePoint(fCanvas, event), pressureOf(event));
    update();
}

void TDrawingArea::extendStroke(const QPointerEvent& event)
{
    // What the stroke began as decides here, not the current tool, so changing the tool halfway
    // does not mix the two kinds.
    if (fLaserDown) {
        sendLaser(&event, 0);
        return;
    }
    fScene.UpdateAction(scenePoint(fCanvas, event), pressureOf(event));
    update();
}

void TDrawingArea::finishStroke(const QPointerEvent& event)
{
    if (fLaserDown) {
        fLaserDown = false;
        sendLaser(&event, lfLifted);
        return;
    }
    // The point of release is added before the action ends, so the stroke reaches the place where
    // the pen or finger was lifted.
    extendStroke(event);
    fPieceTimer->stop();
    fScene.EndAction();
    update();
}

void TDrawingArea::cancel()
{
    if (fLaserDown) {
        fLaserDown = false;
        sendLaser(nullptr, lfLifted);
    }
    if (!fScene.Constructing())
        return;
    fPieceTimer->stop();
    fScene.CancelAction();
    Q_EMIT StrokeCancelled();
    update();
}

void TDrawingArea::sendLaser(const QPointerEvent* event, std::uint64_t flags)
{
    // cancel() has no event to pass, so its action carries the lifted flag and no point.
    TSceneAction action{saLaser, flags, {}, 0};
    if (event) {
        action.Points = {scenePoint(fCanvas, *event)};
        action.PointCount = 1;
        // The pad shows its own pointer as the desktop shows it.
        fLaserPointers->Move(action);
    }
    Q_EMIT LaserMoved(action);
}

// Mouse, tablet and touch all end up as the same four steps. A pen or a finger that Qt also
// turns into synthesized mouse events is taken once, from its own event.
bool TDrawingArea::event(QEvent* event)
{
    if (event->type() == QEvent::TouchCancel) {
        cancel();
        return true;
    }
    if (!event->isPointerEvent())
        return QWidget::event(event);
    auto* pointer = static_cast<QPointerEvent*>(event);
    if (pointer->pointCount() == 0)
        return QWidget::event(event);

    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return QWidget::event(event);
        [[fallthrough]];
    case QEvent::TabletPress:
    case QEvent::TouchBegin:
        beginStroke(*pointer);
        break;
    case QEvent::MouseMove:
    case QEvent::TabletMove:
    case QEvent::TouchUpdate:
        // Moves without a press, such as a hovering pen or mouse, go to the base class.
        if (!busy())
            return QWidget::event(event);
        extendStroke(*pointer);
        break;
    case QEvent::MouseButtonRelease:
    case QEvent::TabletRelease:
    case QEvent::TouchEnd:
        if (!busy())
            return QWidget::event(event);
        finishStroke(*pointer);
        break;
    default:
        return QWidget::event(event);
    }
    // Qt sends the updates and the end of a touch only to a widget that accepted its beginning,
    // and an accepted tablet event is not repeated as a mouse event.
    event->accept();
    return true;
}

void TDrawingArea::resizeEvent(QResizeEvent* event)
{
    if (!size().isEmpty()) {
        fCanvas.SetSize(size());
        fLaserPointers->SetCanvasSize(size());
    }
    QWidget::resizeEvent(event);
}

void TDrawingArea::paintEvent(QPaintEvent*)
{
    if (fCanvas.Size().isEmpty())
        return;
    QPainter painter(this);
    fCanvas.BeginPass(painter);
    const TRectF all{0, 0, float(width()), float(height())};
    if (fSession.ShowsMirror()) {
        fRenderCache->Paint(fSession.Mirror(), fCanvas, all);
        paintPending();
    } else {
        fRenderCache->Paint(fScene, fCanvas, all);
    }
    fCanvas.EndPass();
    // Painted after the pass and straight on the widget, so pointers lie over the drawing and stay
    // out of the render cache.
    fLaserPointers->Paint(painter);
}

void TDrawingArea::paintPending()
{
    const TSceneScale scale = TSceneScale::ForCanvas(fCanvas.Width(), fCanvas.Height());
    const std::uint32_t count = fScene.ActionCount();
    // With 10 actions and 3 pending, drawing starts at index 7. The minimum keeps the unsigned
    // subtraction from wrapping: 2 actions and 5 pending start at 0.
    const std::uint32_t first = count - std::min(count, fSession.PendingStored());
    // The actions before first are not replayed here, so the pen they left in force has to be set
    // by hand before the pending ones are drawn.
    const TPadPen pen = TPadPen::InForce(fScene, first);
    TScene::ResetColors(fCanvas);
    fCanvas.Stroke().Color = pen.Color;
    fCanvas.Stroke().Thickness = float(pen.Width);
    for (std::uint32_t i = first; i < count; ++i)
        TScene::RenderAction(fCanvas, fScene.Action(i), scale);
    if (fScene.Constructing())
        TScene::RenderAction(fCanvas, fScene.ActionInProgress(), scale);
}
