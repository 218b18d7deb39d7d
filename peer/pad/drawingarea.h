#pragma once

#include "paintercanvas.h"
#include "uScene.h"

#include <QWidget>

class QPointerEvent;
class QTimer;
class TLaserPointers;
class TPadSession;
class TRenderCache;

// What pressing on the pad does.
enum class TPadTool
{
    Pen,    // draws: ink with a stylus's pressure, freehand otherwise
    Eraser, // erases ink
    Laser,  // points at the desktop's drawing without changing it
};

// The pad's drawing surface: shows the desktop's drawing as the session mirrors it, the pad's own
// actions not mirrored yet on top, and builds a stroke in the pad's own scene from a mouse, a
// stylus or a finger, point by point, drawn on top of everything. A stylus draws ink that follows
// its pressure unless the width is to stay fixed; a mouse or a finger draws freehand; the stylus's
// eraser end erases, whatever the tool. A stroke is stored in pieces while it is drawn, one each
// frame, so that the desktop shows it before the pen lifts; the own scene reports each piece
// through its OnAction. The laser tool stores nothing: each move is handed on at once and shown
// here as a fading dot.
class TDrawingArea : public QWidget
{
    Q_OBJECT

public:
    TDrawingArea(TScene& own, TPadSession& session, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {640, 480}; }

    void SetTool(TPadTool tool) { fTool = tool; }
    // With a fixed width a stylus draws freehand, as a mouse does, and erases at full width.
    void SetFixedWidth(bool fixed) { fFixedWidth = fixed; }

    // How often the stroke being drawn is stored as far as it goes.
    static constexpr int PieceIntervalMs = 16;

Q_SIGNALS:
    // A stroke of the type starts, before anything of it is stored.
    void StrokeBegun(TSceneActionType type);
    // The stroke was cancelled: the pieces it stored so far are to be taken back.
    void StrokeCancelled();
    // The laser pointer went through the action's points since the last one, or lifted.
    void LaserMoved(const TSceneAction& action);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // What a press of this pointer does with the tool chosen.
    TSceneActionType strokeTypeFor(const QPointerEvent& event) const;
    // The pressure to record at the event's point, or the last one where a lifting pen says 0.
    float pressureOf(const QPointerEvent& event);
    void beginStroke(const QPointerEvent& event);
    void extendStroke(const QPointerEvent& event);
    void finishStroke(const QPointerEvent& event);
    void cancel();
    // Whether a stroke or the laser pointer is under way.
    bool busy() const;
    // Hands on where the laser pointer went: the event's point, if there is an event.
    void sendLaser(const QPointerEvent* event, std::uint64_t flags);
    // The own actions the mirror does not show yet, each in the pen it was drawn with, and the
    // stroke under way.
    void paintPending();

    TScene& fScene;
    TPadSession& fSession;
    TPainterCanvas fCanvas;
    QTimer* fPieceTimer;
    // Paints the scene from a picture of what it painted before; a child of the area.
    TRenderCache* fRenderCache;
    TLaserPointers* fLaserPointers;
    TPadTool fTool = TPadTool::Pen;
    bool fFixedWidth = false;
    bool fLaserDown = false;
    // Whether the stroke being drawn takes the pointer's pressure, and the last one it took.
    bool fPressured = false;
    float fLastPressure = 1.0f;
};
