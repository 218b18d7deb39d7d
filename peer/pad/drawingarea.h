#pragma once

#include "paintercanvas.h"

#include <QWidget>

class QTimer;
class TRenderCache;
class TScene;

// The pad's drawing surface: paints the scene and builds a freehand stroke from a mouse, a pen
// or a finger, point by point. A stroke is stored in pieces while it is drawn, one each frame,
// so that the desktop shows it before the pen lifts; the scene reports each piece through its
// OnAction.
class TDrawingArea : public QWidget
{
    Q_OBJECT

public:
    explicit TDrawingArea(TScene& scene, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {640, 480}; }

    // How often the stroke being drawn is stored as far as it goes.
    static constexpr int PieceIntervalMs = 16;

Q_SIGNALS:
    // A stroke starts, before anything of it is stored.
    void StrokeBegun();
    // The stroke was cancelled: the pieces it stored so far are to be taken back.
    void StrokeCancelled();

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
    QTimer* fPieceTimer;
    // Paints the scene from a picture of what it painted before; a child of the area.
    TRenderCache* fRenderCache;
};
