#include "drawingarea.h"

#include "rendercache.h"
#include "uScene.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTabletEvent>
#include <QTimer>
#include <QTouchEvent>

TDrawingArea::TDrawingArea(TScene& scene, QWidget* parent)
    : QWidget(parent), fScene(scene), fCanvas(size()), fPieceTimer(new QTimer(this)),
      fRenderCache(new TRenderCache(this))
{
    fPieceTimer->setInterval(PieceIntervalMs);
    connect(fPieceTimer, &QTimer::timeout, this, [this] { fScene.SplitAction(); });
    connect(fRenderCache, &TRenderCache::Changed, this, qOverload<>(&QWidget::update));
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(160, 120);
}

void TDrawingArea::begin(QPointF position)
{
    if (fScene.Constructing())
        return;
    Q_EMIT StrokeBegun();
    fPieceTimer->start();
    fScene.BeginNewAction(saFreehand, float(position.x()), float(position.y()));
    update();
}

void TDrawingArea::extend(QPointF position)
{
    fScene.UpdateAction(float(position.x()), float(position.y()));
    update();
}

void TDrawingArea::finish()
{
    fPieceTimer->stop();
    fScene.EndAction();
    update();
}

void TDrawingArea::cancel()
{
    if (!fScene.Constructing())
        return;
    fPieceTimer->stop();
    fScene.CancelAction();
    Q_EMIT StrokeCancelled();
    update();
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
    const QPointF position = pointer->point(0).position();

    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return QWidget::event(event);
        [[fallthrough]];
    case QEvent::TabletPress:
    case QEvent::TouchBegin:
        begin(position);
        break;
    case QEvent::MouseMove:
    case QEvent::TabletMove:
    case QEvent::TouchUpdate:
        if (!fScene.Constructing())
            return QWidget::event(event);
        extend(position);
        break;
    case QEvent::MouseButtonRelease:
    case QEvent::TabletRelease:
    case QEvent::TouchEnd:
        if (!fScene.Constructing())
            return QWidget::event(event);
        extend(position);
        finish();
        break;
    default:
        return QWidget::event(event);
    }
    event->accept();
    return true;
}

void TDrawingArea::resizeEvent(QResizeEvent* event)
{
    if (!size().isEmpty())
        fCanvas.SetSize(size());
    QWidget::resizeEvent(event);
}

void TDrawingArea::paintEvent(QPaintEvent*)
{
    if (fCanvas.Size().isEmpty())
        return;
    QPainter painter(this);
    fCanvas.BeginPass(painter);
    fRenderCache->Paint(fScene, fCanvas, {0, 0, float(width()), float(height())});
    fCanvas.EndPass();
}
