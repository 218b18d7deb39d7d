#include "drawingarea.h"

#include "uScene.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTabletEvent>
#include <QTouchEvent>

TDrawingArea::TDrawingArea(TScene& scene, QWidget* parent)
    : QWidget(parent), fScene(scene), fCanvas(size())
{
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(160, 120);
}

void TDrawingArea::begin(QPointF position)
{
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
    fScene.EndAction();
    update();
}

void TDrawingArea::cancel()
{
    fScene.CancelAction();
    update();
}

// Mouse, tablet and touch all end up as the same four steps. A pen or a finger that Qt also
// turns into synthesized mouse events is taken once, from its own event.
bool TDrawingArea::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::TabletPress:
    case QEvent::TouchBegin: {
        auto* pointerEvent = static_cast<QPointerEvent*>(event);
        if (pointerEvent->isBeginEvent() && pointerEvent->pointCount() > 0 &&
            (event->type() != QEvent::MouseButtonPress ||
             static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)) {
            begin(pointerEvent->point(0).position());
            event->accept();
            return true;
        }
        break;
    }
    case QEvent::MouseMove:
    case QEvent::TabletMove:
    case QEvent::TouchUpdate: {
        auto* pointerEvent = static_cast<QPointerEvent*>(event);
        if (fScene.Constructing() && pointerEvent->pointCount() > 0) {
            extend(pointerEvent->point(0).position());
            event->accept();
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease:
    case QEvent::TabletRelease:
    case QEvent::TouchEnd: {
        auto* pointerEvent = static_cast<QPointerEvent*>(event);
        if (fScene.Constructing() && pointerEvent->pointCount() > 0) {
            extend(pointerEvent->point(0).position());
            finish();
            event->accept();
            return true;
        }
        break;
    }
    case QEvent::TouchCancel:
        cancel();
        return true;
    default:
        break;
    }
    return QWidget::event(event);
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
    fScene.Render(fCanvas, {0, 0, float(width()), float(height())});
    fCanvas.EndPass();
}
