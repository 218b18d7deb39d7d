#pragma once

#include "canvas.h"

#include <QWidget>

#include <functional>

class TPainterCanvas;

// A widget that hands its paint event, with a canvas and its own rectangle, to a handler. The
// canvas belongs to the window and may be larger than the widget: a scene painted on it scales
// to the canvas, and what falls outside the widget is cut off.
class TPaintSurface : public QWidget
{
    Q_OBJECT

public:
    using TPaintEvent = std::function<void(QObject* sender, TCanvas& canvas, const TRectF& rect)>;

    TPaintSurface(TPainterCanvas& canvas, QWidget* parent = nullptr);

    TPaintEvent OnPaint;
    // The surface's own rectangle, from (0, 0) to its width and height.
    TRectF ClipRect() const { return {0, 0, float(width()), float(height())}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TPainterCanvas& fCanvas;
};
