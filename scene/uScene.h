#pragma once

#include "canvas.h"
#include "stream.h"
#include "types.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

// The kind of a drawing action. The values are fixed by the action stream; codes 7 to 255 have
// no name, are stored like a colour change and draw nothing.
enum TSceneActionType : std::uint8_t
{
    saBackColor = 0,   // Data: background colour; applied at once, not stored
    saFreehand = 1,    // Points: a stroke of straight segments
    saFillColor = 2,   // Data: fill colour
    saStrokeColor = 3, // Data: line colour
    saClear = 4,       // empties the scene and resets the background; not stored
    saUndo = 5,        // removes the last stored action; not stored
    saPenWidth = 6,    // Data: line thickness in canvas units
};

// One drawing action. Points are normalized to the canvas (0..1 across and down); only the first
// PointCount of them are valid, and PointCount never exceeds Points.size().
struct TSceneAction
{
    TSceneActionType Action = saBackColor;
    std::uint64_t Data = 0;
    std::vector<TPointF> Points;
    std::uint32_t PointCount = 0;
};

// Thrown by TScene::ActionFromStream for bytes that are not one whole action.
class EActionStreamError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

using TOnSceneActionEvent = std::function<void(TSceneAction)>;

// The drawing: a background colour, the ordered list of stored actions (strokes and the colour
// and width changes that govern the strokes after them) and at most one stroke being built.
// Not thread-safe: it lives on the UI thread.
class TScene
{
public:
    // Storage for actions and for the points of the stroke being built grows in these steps.
    static constexpr std::uint32_t GrowthStep = 512;
    static constexpr TAlphaColor DefaultClearColor = TAlphaColors::Green;
    // Bytes in front of the points of an encoded action, and per point.
    static constexpr std::int64_t HeaderSize = 12;
    static constexpr std::int64_t PointSize = 8;

    TScene();
    virtual ~TScene();
    TScene(const TScene&) = delete;
    TScene& operator=(const TScene&) = delete;

    void Clear();
    void AddAction(const TSceneAction& NewAction);

    // Build a stroke point by point from canvas coordinates of the canvas last rendered.
    void BeginNewAction(TSceneActionType ActionType, float X, float Y);
    void UpdateAction(float X, float Y);
    void EndAction();
    void CancelAction();

    void Render(TCanvas& Canvas, const TRectF& ClipRect);

    // Writes 12 + 8 x PointCount bytes at the stream's position.
    static void ActionToStream(const TSceneAction& Action, TStream& Stream);
    // Reads one action at the stream's position and leaves the stream after it. Throws
    // EActionStreamError, leaving Action unchanged, when the stream does not hold a whole action.
    static void ActionFromStream(TSceneAction& Action, TStream& Stream);

    const TOnSceneActionEvent& OnAction() const { return fOnAction; }
    void SetOnAction(TOnSceneActionEvent handler) { fOnAction = std::move(handler); }

    TAlphaColor ClearColor() const { return fClearColor; }
    std::uint32_t ActionCount() const { return fActionCount; }
    // Stored action i, for i < ActionCount().
    const TSceneAction& Action(std::uint32_t i) const { return fActions[i]; }
    std::size_t Capacity() const { return fActions.size(); }
    bool Constructing() const { return fConstructing; }
    const TSceneAction& ActionInProgress() const { return fActionInProgress; }

private:
    void RenderAction(TCanvas& Canvas, const TSceneAction& Action);
    void RenderFreehand(TCanvas& Canvas, const TSceneAction& Action);

    TAlphaColor fClearColor = DefaultClearColor;
    std::vector<TSceneAction> fActions;
    std::uint32_t fActionCount = 0;
    TSceneAction fActionInProgress;
    bool fConstructing = false;
    TOnSceneActionEvent fOnAction;
    float fWidthAdjustment = 0.0f;
    float fHeightAdjustment = 0.0f;
};

// The action stream of one action (TScene::ActionToStream): what a "SceneUpdate" carries.
QByteArray EncodeAction(const TSceneAction& action);
