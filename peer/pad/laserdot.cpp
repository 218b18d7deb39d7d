/*
 * Keeps one red dot with the time of its last move and derives its opacity from that time. MoveTo
 * restarts both the clock and the timer; each tick emits Changed, so that the owner repaints and
 * Paint draws the dot fainter.
 */
#include "laserdot.h"

#include <QPainter>
#include <QRadialGradient>
#include <QTimer>

#include <algorithm>

namespace {
constexpr qreal kRadius = 6;
constexpr qreal kHalo = 2.5 * kRadius;
constexpr int kFadeFrameMs = 30;
} // namespace

TLaserDot::TLaserDot(QObject* parent) : QObject(parent), fFade(new QTimer(this))
{
    fFade->setInterval(kFadeFrameMs);
    connect(fFade, &QTimer::timeout, this, [this] {
        // Changed still goes out after the timer stops: that last repaint is what takes the dot
        // off the widget.
        if (!Visible()) {
            fFade->stop();
            fSinceMove.invalidate();
        }
        Q_EMIT Changed();
    });
}

void TLaserDot::MoveTo(QPointF position)
{
    fPosition = position;
    fSinceMove.start();
    fFade->start();
    Q_EMIT Changed();
}

bool TLaserDot::Visible() const
{
    return fSinceMove.isValid() && fSinceMove.elapsed() < GoneMs;
}

qreal TLaserDot::opacity() const
{
    if (!Visible())
        return 0;
    // During the hold this is negative and the clamp keeps the dot whole. At 650 ms it is 350 /
    // 700 = 0.5, so the dot is half faded.
    const qreal fading = qreal(fSinceMove.elapsed() - HoldMs) / (GoneMs - HoldMs);
    return std::clamp(1 - fading, 0.0, 1.0);
}

void TLaserDot::Paint(QPainter& painter) const
{
    const qreal alpha = opacity();
    if (alpha <= 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(alpha);
    painter.setPen(Qt::NoPen);
    QRadialGradient halo(fPosition, kHalo);
    halo.setColorAt(0, QColor(255, 40, 40, 160));
    halo.setColorAt(1, QColor(255, 40, 40, 0));
    painter.setBrush(halo);
    painter.drawEllipse(fPosition, kHalo, kHalo);
    QRadialGradient dot(fPosition, kRadius);
    dot.setColorAt(0, QColor(255, 220, 220));
    dot.setColorAt(0.5, QColor(255, 40, 40));
    dot.setColorAt(1, QColor(230, 0, 0));
    painter.setBrush(dot);
    painter.drawEllipse(fPosition, kRadius, kRadius);
    painter.restore();
}
