#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointF>

class QPainter;
class QTimer;

// The pad's own sight of its laser pointer: a red dot where the pointer is, which stays while it
// moves and fades out within a second once it stops or lifts.
class TLaserDot : public QObject
{
    Q_OBJECT

public:
    explicit TLaserDot(QObject* parent = nullptr);

    void MoveTo(QPointF position);
    // Whether the dot shows at all.
    bool Visible() const;
    void Paint(QPainter& painter) const;

    // How long the dot stays whole after the last move, and when it is gone.
    static constexpr int HoldMs = 300;
    static constexpr int GoneMs = 1000;

Q_SIGNALS:
    // The dot moved or faded: its widget is to be painted again.
    void Changed();

private:
    qreal opacity() const;

    QPointF fPosition;
    QElapsedTimer fSinceMove; // invalid while there is no dot
    QTimer* fFade;            // runs while the dot fades
};
