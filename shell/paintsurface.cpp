#include "paintsurface.h"

#include "paintercanvas.h"

#include <QPainter>

TPaintSurface::TPaintSurface(TPainterCanvas& canvas, QWidget* parent)
    : QWidget(parent), fCanvas(canvas)
{
    // The scene covers every pixel of the surface, so Qt need not erase it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TPaintSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    // A zero-size canvas has no scale: nothing is painted until the window has an area again.
    if (!OnPaint || fCanvas.Size().isEmpty() || size().isEmpty())
        return;
    fCanvas.BeginPass(painter);
    OnPaint(this, fCanvas, ClipRect());
    fCanvas.EndPass();
}
