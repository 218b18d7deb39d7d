#pragma once

#include "paintercanvas.h"

#include <QWidget>

class TRenderCache;
class TScene;

// The pad's drawing surface: paints the scene and builds a freehand stroke from a mouse, a pen
// or a finger, point by point. The scene reports each finished stroke through its OnAction.
class TDrawingArea : public QWidget
{
    Q_OBJECT

public:
    explicit TDrawingArea(TScene& scene, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {640, 480}; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void begin(QPointF position);
    void extend(QPointF position);
    void finish();
    void cancel();

    TScene& fScene;
    TPainterCanvas fCanvas;
    // Paints the scene from a picture of what it painted before; a child of the area.
    TRenderCache* fRenderCache;
};
