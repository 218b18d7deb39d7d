#pragma once

#include "uScene.h"

#include <QElapsedTimer>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QUuid>

#include <deque>
#include <map>
#include <utility>

class QPainter;
class QTimer;

// The laser pointers of the senders, shown over the drawing and never part of it: a bright dot
// where a sender's pointer is, with a short trail behind it. A pointer that stops sending stays a
// moment, then fades out; a second after its last move it is gone. The desktop shows everyone's,
// a pad its own. Lives on the UI thread.
class TLaserPointers : public QObject
{
    Q_OBJECT

public:
    // How long a move stays in the trail, how long the dot stays whole after the last move, and
    // how long it then takes to fade out.
    static constexpr qint64 TrailMs = 300;
    static constexpr qint64 HoldMs = 250;
    static constexpr qint64 FadeMs = 750;
    // The most positions a trail keeps: a sender that sends more in one go shows its latest.
    static constexpr std::size_t MaxTrailPoints = 256;
    static constexpr qreal DotRadius = 6;
    static constexpr qreal HaloRadius = 16;

    explicit TLaserPointers(QObject* parent = nullptr);

    // The canvas the drawing is painted on, in logical pixels: laser points are fractions of it.
    void SetCanvasSize(QSize size) { fCanvasSize = size; }
    // Who moves a pointer: a sender's manager and profile identifiers.
    using TSenderKey = std::pair<QUuid, QUuid>;

    // A sender's pointer moved through the action's points (saLaser).
    void Move(const TSceneAction& action, const TSenderKey& sender = {});
    // Paints every pointer still shown, in canvas coordinates.
    void Paint(QPainter& painter) const;
    // Pointers still shown.
    int Shown() const { return int(fPointers.size()); }

Q_SIGNALS:
    // The area whose pixels the pointers changed, old places and new, in canvas coordinates.
    void Changed(const QRect& area);

private:
    struct TMove
    {
        QPointF Point; // a fraction of the canvas
        qint64 AtMs = 0;
    };
    struct TPointer
    {
        std::deque<TMove> Trail; // oldest first; the last is where the dot is
        qint64 LastMoveMs = 0;
    };
    // 1 while the dot is held, falling to 0 as it fades.
    static qreal Opacity(const TPointer& pointer, qint64 nowMs);
    QPointF ToCanvas(const QPointF& point) const;
    QRect Area(const TPointer& pointer) const;
    // Drops what has faded and the trail's old moves, and tells which pixels changed.
    void Tick();

    QSize fCanvasSize;
    std::map<TSenderKey, TPointer> fPointers;
    QElapsedTimer fClock;
    // Runs while a pointer is shown.
    QTimer* fTicker;
    QRect fPainted; // what the last tick or move left on the screen
};
