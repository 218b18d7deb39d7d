#pragma once

#include "canvas.h"

#include <QLineF>
#include <QPen>
#include <QRectF>
#include <QSize>

#include <vector>

class QPainter;

// A canvas that paints with QPainter on any QPaintDevice. Its size is its own (a window may paint
// one widget while its scene scales to the whole client area), and it lives across paint passes
// so that its colours carry over from one pass to the next.
class TPainterCanvas final : public TCanvas
{
public:
    explicit TPainterCanvas(QSize size = {}) : fSize(size) {}

    void SetSize(QSize size) { fSize = size; }
    QSize Size() const { return fSize; }

    // Starts a paint pass on an active painter: antialiased, square caps, the stroke reset to a
    // solid 1.0-thick pen. The painter must stay active until EndPass(), which paints what the
    // pass still holds back; nothing else may paint with it in between.
    void BeginPass(QPainter& painter);
    void EndPass();
    // The painter of the pass under way, or null between passes. Whoever paints with it directly
    // does so before the pass's first segment or after FlushPending().
    QPainter* Painter() const { return fPainter; }
    // Hands the segments held back so far to the painter.
    void FlushPending()
    {
        if (fPainter)
            FlushLines();
    }

    int Width() const override { return fSize.width(); }
    int Height() const override { return fSize.height(); }

    void ClearRect(const TRectF& rect, TAlphaColor color) override;
    void DrawLine(const TPointF& p1, const TPointF& p2, float opacity) override;
    void FillShape(const TContours& shape, TAlphaColor color, TFillMode mode) override;

private:
    void ApplyStroke(float opacity);
    void DrawOutsizedLine(const QPointF& p1, const QPointF& p2);
    void FlushLines();

    QSize fSize;
    QPainter* fPainter = nullptr;
    // What the painter's pen was last set from, so that a run of segments in one colour and
    // width costs no pen changes.
    TAlphaColor fPenColor = 0;
    float fPenWidth = -1.0f;
    float fPenOpacity = -1.0f;
    QPen fPen;
    // The device's area in the painter's logical coordinates, widened by a small margin: where
    // our own clipping cuts geometry. Segments within the wider direct area go to QPainter as
    // they are. Both are set once a pass.
    QRectF fClipArea;
    QRectF fDirectArea;
    // Segments in the current pen not yet handed to the painter: one drawLines call for a run
    // of them costs less than a drawLine each and paints the same pixels.
    std::vector<QLineF> fPendingLines;
};
