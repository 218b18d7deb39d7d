/*
 * Keeps a short, timestamped trail of canvas fractions per sender and draws it as a fading red dot
 * with a tail. Move appends positions and starts the ticker, Tick ages the trails and drops
 * pointers that have faded, and Paint draws what is left without altering it. Move and Tick report
 * the touched area through Changed, so a repaint depends on whoever is connected to that signal.
 * All times come from one clock started in the constructor.
 */
#include "laserpointers.h"

#include <QPainter>
#include <QRadialGradient>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

const QColor kLaserRed(0xFF, 0x24, 0x24);
const QColor kLaserCore(0xFF, 0xE8, 0xE8);
// A repaint a frame, while something moves or fades.
constexpr int kTickMs = 16;
// A longer step between two positions is a jump, not a movement, and leaves no trail. Wide
// translucent lines cost QPainter dearly per pixel: this keeps a trail's cost small whatever
// positions a sender makes up.
constexpr qreal kMaxTrailStep = 48;

} // namespace

TLaserPointers::TLaserPointers(QObject* parent) : QObject(parent), fTicker(new QTimer(this))
{
    fClock.start();
    fTicker->setInterval(kTickMs);
    connect(fTicker, &QTimer::timeout, this, &TLaserPointers::Tick);
}

void TLaserPointers::Move(const TSceneAction& action, const TSenderKey& sender)
{
    const qint64 now = fClock.elapsed();
    TPointer& pointer = fPointers[sender];
    // Taken before the trail changes, so that positions pushed out below are still repainted. For
    // a new sender it is a null rectangle, which adds nothing to the union.
    const QRect before = Area(pointer);
    const std::uint32_t count = std::min<std::size_t>(action.PointCount, action.Points.size());
    // Only the latest positions can be in the trail.
    for (std::uint32_t i = count > MaxTrailPoints ? count - MaxTrailPoints : 0; i < count; ++i) {
        const TPointF& p = action.Points[i];
        // A NaN or infinity would spoil the bounds that Area computes from the whole trail.
        if (std::isfinite(p.X) && std::isfinite(p.Y))
            pointer.Trail.push_back({{p.X, p.Y}, now});
    }
    while (pointer.Trail.size() > MaxTrailPoints)
        pointer.Trail.pop_front();
    pointer.LastMoveMs = now;
    // Happens when a new sender's action held no finite point; the entry made by the lookup above
    // must go, since Tick, Opacity and Paint expect at least one position.
    if (pointer.Trail.empty()) {
        fPointers.erase(sender);
        return;
    }
    // Starting a running QTimer restarts its interval, so moves arriving faster than the interval
    // would keep putting the tick off.
    if (!fTicker->isActive())
        fTicker->start();
    Q_EMIT Changed(before | Area(pointer));
}

// Linear after the hold: 625 ms after the last move gives 1 - 375 / 750 = 0.5, and from 1000 ms on
// it is 0.
qreal TLaserPointers::Opacity(const TPointer& pointer, qint64 nowMs)
{
    const qint64 since = nowMs - pointer.LastMoveMs;
    if (since <= HoldMs)
        return 1.0;
    return std::max<qreal>(0.0, 1.0 - qreal(since - HoldMs) / FadeMs);
}

QPointF TLaserPointers::ToCanvas(const QPointF& point) const
{
    return {point.x() * fCanvasSize.width(), point.y() * fCanvasSize.height()};
}

QRect TLaserPointers::Area(const TPointer& pointer) const
{
    if (pointer.Trail.empty())
        return {};
    const QPointF first = ToCanvas(pointer.Trail.front().Point);
    qreal left = first.x(), right = first.x(), top = first.y(), bottom = first.y();
    for (const TMove& move : pointer.Trail) {
        const QPointF p = ToCanvas(move.Point);
        left = std::min(left, p.x());
        right = std::max(right, p.x());
        top = std::min(top, p.y());
        bottom = std::max(bottom, p.y());
    }
    // The halo reaches furthest from a position; the extra 2 leaves room for antialiased edges.
    const qreal margin = HaloRadius + 2;
    return QRectF(QPointF(left - margin, top - margin), QPointF(right + margin, bottom + margin))
        .toAlignedRect();
}

void TLaserPointers::Tick()
{
    const qint64 now = fClock.elapsed();
    QRect changed;
    for (auto it = fPointers.begin(); it != fPointers.end();) {
        TPointer& pointer = it->second;
        // Measured before old moves are dropped, so the pixels they leave are repainted too. It
        // also keeps a fading dot repainting on each tick.
        changed |= Area(pointer);
        // The dot's own position stays until it has faded.
        while (pointer.Trail.size() > 1 && now - pointer.Trail.front().AtMs > TrailMs)
            pointer.Trail.pop_front();
        if (Opacity(pointer, now) <= 0.0)
            it = fPointers.erase(it);
        else
            ++it;
    }
    if (fPointers.empty())
        fTicker->stop();
    if (!changed.isEmpty())
        Q_EMIT Changed(changed);
}

void TLaserPointers::Paint(QPainter& painter) const
{
    if (fPointers.empty())
        return;
    // Time has passed since the last tick, so expired pointers and moves can still be present and
    // are skipped here.
    const qint64 now = fClock.elapsed();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (const auto& [key, pointer] : fPointers) {
        const qreal opacity = Opacity(pointer, now);
        if (opacity <= 0.0)
            continue;
        // The trail: thinner and fainter the older it is.
        for (std::size_t i = 1; i < pointer.Trail.size(); ++i) {
            const TMove& from = pointer.Trail[i - 1];
            // A segment takes the age of its older end: at 150 ms it is half as opaque and 6 * 0.5
            // + 1 = 4 wide.
            const qreal age = qreal(now - from.AtMs) / TrailMs;
            const QLineF step(ToCanvas(from.Point), ToCanvas(pointer.Trail[i].Point));
            if (age >= 1.0 || step.length() > kMaxTrailStep)
                continue;
            QColor color = kLaserRed;
            color.setAlphaF(float(opacity * (1.0 - age) * 0.8));
            painter.setPen(QPen(color, DotRadius * (1.0 - age) + 1.0, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(step);
        }
        const QPointF at = ToCanvas(pointer.Trail.back().Point);
        QRadialGradient halo(at, HaloRadius);
        QColor glow = kLaserRed;
        glow.setAlphaF(float(0.45 * opacity));
        halo.setColorAt(0.0, glow);
        // The same red at zero alpha, so the halo fades out without shifting in colour.
        glow.setAlphaF(0.0f);
        halo.setColorAt(1.0, glow);
        painter.setPen(Qt::NoPen);
        painter.setBrush(halo);
        painter.drawEllipse(at, HaloRadius, HaloRadius);
        QColor dot = kLaserRed;
        dot.setAlphaF(float(opacity));
        painter.setBrush(dot);
        painter.drawEllipse(at, DotRadius, DotRadius);
        QColor core = kLaserCore;
        core.setAlphaF(float(opacity));
        painter.setBrush(core);
        painter.drawEllipse(at, DotRadius * 0.4, DotRadius * 0.4);
    }
    painter.restore();
}
