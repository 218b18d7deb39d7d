#include "paintercanvas.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// Segments whose ends lie within this distance of the device, drawn with a pen no thicker than
// this, go to QPainter as they are. Beyond it (a wild coordinate, a pen width of 2^64) the
// rasterizer's fixed-point arithmetic overflows or its stroker takes unbounded time, so such
// segments are clipped to the device by us first.
constexpr double kDirectLimit = 4096.0;
// How far past the device our own clipping keeps geometry, so that antialiased edges stay exact.
constexpr double kClipMargin = 4.0;
// Segments held back at most before they are painted; enough to amortize QPainter's per-call work.
constexpr std::size_t kLineBatch = 256;

bool isFinite(const QPointF& p)
{
    return std::isfinite(p.x()) && std::isfinite(p.y());
}

// Sutherland-Hodgman: the part of a convex polygon inside rect.
QPolygonF clipToRect(const QPolygonF& polygon, const QRectF& rect)
{
    enum Edge
    {
        Left,
        Right,
        Top,
        Bottom
    };
    auto inside = [&](const QPointF& p, Edge e) {
        switch (e) {
        case Left:
            return p.x() >= rect.left();
        case Right:
            return p.x() <= rect.right();
        case Top:
            return p.y() >= rect.top();
        case Bottom:
            return p.y() <= rect.bottom();
        }
        return false;
    };
    auto cross = [&](const QPointF& a, const QPointF& b, Edge e) {
        const double bound = e == Left    ? rect.left()
                             : e == Right ? rect.right()
                             : e == Top   ? rect.top()
                                          : rect.bottom();
        if (e == Left || e == Right) {
            const double t = (bound - a.x()) / (b.x() - a.x());
            return QPointF(bound, a.y() + t * (b.y() - a.y()));
        }
        const double t = (bound - a.y()) / (b.y() - a.y());
        return QPointF(a.x() + t * (b.x() - a.x()), bound);
    };

    QPolygonF result = polygon;
    for (Edge e : {Left, Right, Top, Bottom}) {
        const QPolygonF input = result;
        result.clear();
        for (qsizetype i = 0; i < input.size(); ++i) {
            const QPointF& current = input[i];
            const QPointF& previous = input[(i + input.size() - 1) % input.size()];
            const bool currentIn = inside(current, e);
            if (currentIn != inside(previous, e))
                result << cross(previous, current, e);
            if (currentIn)
                result << current;
        }
    }
    return result;
}

// Liang-Barsky: the part of segment a-b inside rect, if any.
std::optional<QLineF> clipToRect(const QPointF& a, const QPointF& b, const QRectF& rect)
{
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    double enter = 0.0;
    double leave = 1.0;
    const double p[] = {-dx, dx, -dy, dy};
    const double q[] = {a.x() - rect.left(), rect.right() - a.x(), a.y() - rect.top(),
                        rect.bottom() - a.y()};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0)
                return std::nullopt;
            continue;
        }
        const double r = q[i] / p[i];
        if (p[i] < 0.0)
            enter = std::max(enter, r);
        else
            leave = std::min(leave, r);
    }
    if (enter > leave)
        return std::nullopt;
    return QLineF(a + enter * QPointF(dx, dy), a + leave * QPointF(dx, dy));
}

} // namespace

void TPainterCanvas::BeginPass(QPainter& painter)
{
    fPainter = &painter;
    ResetBrushesForPass();
    fPenWidth = -1.0f; // the painter's pen is unknown: set it before the first segment
    fPen = QPen(Qt::white, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    painter.setRenderHint(QPainter::Antialiasing, true);

    const QPaintDevice* device = painter.device();
    const QRectF deviceArea(0, 0, device->width(), device->height());
    const QRectF area = painter.transform().inverted().mapRect(deviceArea);
    fClipArea = area.adjusted(-kClipMargin, -kClipMargin, kClipMargin, kClipMargin);
    fDirectArea = area.adjusted(-kDirectLimit, -kDirectLimit, kDirectLimit, kDirectLimit);
}

void TPainterCanvas::EndPass()
{
    if (fPainter)
        FlushLines();
    fPainter = nullptr;
}

void TPainterCanvas::FlushLines()
{
    if (fPendingLines.empty())
        return;
    fPainter->drawLines(fPendingLines.data(), int(fPendingLines.size()));
    fPendingLines.clear();
}

void TPainterCanvas::ClearRect(const TRectF& rect, TAlphaColor color)
{
    const QRectF area(QPointF(rect.Left, rect.Top), QPointF(rect.Right, rect.Bottom));
    if (!fPainter || !isFinite(area.topLeft()) || !isFinite(area.bottomRight()))
        return;
    FlushLines();
    const QPainter::CompositionMode mode = fPainter->compositionMode();
    fPainter->setCompositionMode(QPainter::CompositionMode_Source);
    fPainter->fillRect(area.intersected(fClipArea), QColor::fromRgba(color));
    fPainter->setCompositionMode(mode);
}

void TPainterCanvas::ApplyStroke(float opacity)
{
    const TStrokeBrush& stroke = Stroke();
    if (stroke.Color == fPenColor && stroke.Thickness == fPenWidth && opacity == fPenOpacity)
        return;
    FlushLines();
    QColor color = QColor::fromRgba(stroke.Color);
    if (opacity != 1.0f)
        color.setAlphaF(color.alphaF() * std::clamp(opacity, 0.0f, 1.0f));
    fPen.setColor(color);
    // QPen refuses widths beyond its range; those segments are drawn as shapes instead.
    if (stroke.Thickness <= kDirectLimit)
        fPen.setWidthF(stroke.Thickness);
    fPainter->setPen(fPen);
    fPenColor = stroke.Color;
    fPenWidth = stroke.Thickness;
    fPenOpacity = opacity;
}

void TPainterCanvas::DrawLine(const TPointF& p1, const TPointF& p2, float opacity)
{
    if (!fPainter || Stroke().Kind == TBrushKind::None)
        return;
    const QPointF a(p1.X, p1.Y);
    const QPointF b(p2.X, p2.Y);
    // A non-finite end has no place on the canvas, so its segment has no shape to draw.
    if (!isFinite(a) || !isFinite(b))
        return;
    ApplyStroke(opacity);

    if (Stroke().Thickness <= kDirectLimit && fDirectArea.contains(a) && fDirectArea.contains(b)) {
        fPendingLines.emplace_back(a, b);
        if (fPendingLines.size() >= kLineBatch)
            FlushLines();
    } else {
        FlushLines();
        DrawOutsizedLine(a, b);
    }
}

// The same square-capped segment as QPainter draws, computed in double precision and cut to the
// device before rasterizing: a rectangle along the segment, half the width past each end.
void TPainterCanvas::DrawOutsizedLine(const QPointF& a, const QPointF& b)
{
    // An infinite pen covers everything; a finite stand-in keeps the arithmetic finite.
    const double half = std::min(double(Stroke().Thickness) / 2.0, 1e300);
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    const double length = std::hypot(dx, dy);
    if (!std::isfinite(length))
        return;

    if (half == 0.0) {
        // A hairline: clip the segment itself, then let QPainter draw what is left.
        if (const std::optional<QLineF> piece = clipToRect(a, b, fClipArea))
            fPainter->drawLine(*piece);
        return;
    }

    // Unit vectors along and across the segment; a zero-length segment is an upright square.
    const QPointF along = length > 0.0 ? QPointF(dx / length, dy / length) : QPointF(1.0, 0.0);
    const QPointF across(-along.y(), along.x());
    const QPointF s = along * half;
    const QPointF t = across * half;
    const QPolygonF body({a - s + t, b + s + t, b + s - t, a - s - t});
    const QPolygonF visible = clipToRect(body, fClipArea);
    if (visible.size() < 3)
        return;

    fPainter->save();
    fPainter->setPen(Qt::NoPen);
    fPainter->setBrush(fPen.color());
    fPainter->drawPolygon(visible);
    fPainter->restore();
}

void TPainterCanvas::FillShape(const TContours& shape, TAlphaColor color, TFillMode mode)
{
    if (!fPainter || shape.Empty())
        return;
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    std::uint32_t begin = 0;
    for (const std::uint32_t end : shape.Ends) {
        for (std::uint32_t i = begin; i < end; ++i) {
            const QPointF p(shape.Points[i].X, shape.Points[i].Y);
            if (!isFinite(p))
                return; // a shape with a point nowhere has no outline to fill
            if (i == begin)
                path.moveTo(p);
            else
                path.lineTo(p);
        }
        path.closeSubpath();
        begin = end;
    }
    // The rasterizer's fixed-point arithmetic overflows on coordinates far off the device, so
    // such a shape is cut to the device first.
    if (!fDirectArea.contains(path.controlPointRect())) {
        QPainterPath area;
        area.addRect(fClipArea);
        path = path.intersected(area);
    }
    FlushLines();
    const QPainter::CompositionMode previous = fPainter->compositionMode();
    if (mode == TFillMode::Replace)
        fPainter->setCompositionMode(QPainter::CompositionMode_Source);
    fPainter->fillPath(path, QColor::fromRgba(color));
    fPainter->setCompositionMode(previous);
}
