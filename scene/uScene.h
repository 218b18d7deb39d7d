#pragma once

#include "canvas.h"
#include "sceneaction.h"
#include "stream.h"
#include "types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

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
    // Bytes in front of the points of an encoded action, and per point: X and Y, and the pressure
    // after them for a type that carries one.
    static constexpr std::int64_t HeaderSize = 12;
    static constexpr std::int64_t PointSize = 8;
    static constexpr std::int64_t PressurePointSize = 12;
    // Parts of an opaque ink or eraser piece filled as one shape.
    static constexpr std::uint32_t InkPartsPerShape = 16;

    TScene();
    virtual ~TScene();
    TScene(const TScene&) = delete;
    TScene& operator=(const TScene&) = delete;

    void Clear();
    void AddAction(const TSceneAction& NewAction);
    // The same, keeping the caller's point array instead of copying it.
    void AddAction(TSceneAction&& NewAction);
    // Removes Count stored actions from index First on, keeping the order of the rest; what
    // follows them moves down and keeps its serials. Indexes past the end are ignored. Does not
    // notify.
    void RemoveActions(std::uint32_t First, std::uint32_t Count);

    // Build a stroke point by point, each point normalized to the canvas as the stroke stores it
    // (a front end maps its pixels with TSceneScale::FromCanvas), with the pen's pressure at each
    // point for a type that carries one (ignored otherwise). An ink or eraser stroke is stored
    // with the flags of a stroke sent whole, or of its last piece.
    void BeginNewAction(TSceneActionType ActionType, const TPointF& Point, float Pressure = 1.0f);
    void UpdateAction(const TPointF& Point, float Pressure = 1.0f);
    void EndAction();
    void CancelAction();
    // Stores the stroke built so far as a piece and goes on building the next one, so that a
    // stroke can be sent while it is drawn. The pieces paint what the whole stroke would: a
    // freehand piece starts at the last point of the one before, so that segments are drawn one
    // by one; an ink or eraser piece starts with the last two points of the one before, as its
    // first curve needs them. Does nothing before the piece has a point of its own beyond those
    // and the stroke has a segment.
    void SplitAction();

    // Paints the whole scene, scaled to the canvas: the background over ClipRect, every stored
    // action in order, then the stroke under construction. Sets the canvas's background, which
    // erasers paint with, to the scene's.
    void Render(TCanvas& Canvas, const TRectF& ClipRect) const;

    // How every pass starts: the pen colours Render sets before it replays anything.
    static void ResetColors(TCanvas& Canvas);
    // Replays one action as Render does: a colour or width change sets the canvas's pen, and a
    // stroke draws its segments FirstSegment up to, not including, EndSegment. A freehand
    // stroke's segment i joins points i and i + 1; replaying it in pieces paints what replaying
    // it whole does. An ink or eraser piece's segments are its parts (TInkOutline), filled in
    // the stroke colour (ink) or the canvas's background, replacing pixels (eraser): a range in a
    // translucent colour as one shape, else InkPartsPerShape parts at a time. Replaying a piece in
    // ranges paints what replaying it whole does but for the antialiasing where the ranges meet
    // (and, in a translucent colour, their round ends overlapping there).
    static void RenderAction(TCanvas& Canvas, const TSceneAction& Action, const TSceneScale& Scale,
                             std::uint32_t FirstSegment = 0, std::uint32_t EndSegment = UINT32_MAX);
    // The segments RenderAction draws for the whole action.
    static std::uint32_t SegmentCount(const TSceneAction& Action);

    // Writes 12 + 8 x PointCount bytes at the stream's position (12 + 12 x PointCount for a type
    // that carries pressure).
    static void ActionToStream(const TSceneAction& Action, TStream& Stream);
    // Reads one action at the stream's position and leaves the stream after it. Throws
    // EActionStreamError, leaving Action unchanged, when the stream does not hold a whole action.
    static void ActionFromStream(TSceneAction& Action, TStream& Stream);

    const TOnSceneActionEvent& OnAction() const { return fOnAction; }
    void SetOnAction(TOnSceneActionEvent handler) { fOnAction = std::move(handler); }

    TAlphaColor ClearColor() const { return fClearColor; }
    std::uint32_t ActionCount() const { return fActionCount; }
    // Stored action i, for i < ActionCount().
    const TSceneAction& Action(std::uint32_t i) const { return *fActions[i]; }
    // Stored action i as the scene holds it: never changed once stored, so that other threads may
    // keep and read it while the scene goes on.
    const std::shared_ptr<const TSceneAction>& SharedAction(std::uint32_t i) const
    {
        return fActions[i];
    }
    // A number given to stored action i when it was stored, never given again by this scene:
    // equal serials at the same index mean the same actions up to and including it. Serials grow
    // from the first stored action to the last.
    std::uint64_t ActionSerial(std::uint32_t i) const { return fSerials[i]; }
    std::size_t Capacity() const { return fActions.size(); }
    bool Constructing() const { return fConstructing; }
    const TSceneAction& ActionInProgress() const { return fActionInProgress; }

    // Whether actions of the type are stored, rather than applied at once. A laser action is
    // neither: the scene ignores it.
    static bool IsStored(TSceneActionType Type);
    static std::int64_t PointSizeOf(TSceneActionType Type)
    {
        return TSceneAction::HasPressure(Type) ? PressurePointSize : PointSize;
    }

private:
    static std::uint32_t StoredPointCount(const TSceneAction& Action);
    // The first Count pressures of an action that carries pressure, a missing one as 1.
    static std::vector<float> PressuresOf(const TSceneAction& Action, std::uint32_t Count);
    void ApplyControl(const TSceneAction& NewAction);
    // Puts an action with an exactly sized point array into the next slot and notifies.
    void Store(TSceneAction&& Action);
    static void RenderFreehand(TCanvas& Canvas, const TSceneAction& Action,
                               const TSceneScale& Scale, std::uint32_t FirstSegment,
                               std::uint32_t EndSegment);
    static void RenderInk(TCanvas& Canvas, const TSceneAction& Action, const TSceneScale& Scale,
                          std::uint32_t FirstPart, std::uint32_t EndPart);

    TAlphaColor fClearColor = DefaultClearColor;
    // Stored actions, each immutable and shared with whoever paints it on another thread.
    std::vector<std::shared_ptr<const TSceneAction>> fActions;
    std::vector<std::uint64_t> fSerials; // beside fActions, entry for entry
    std::uint64_t fNextSerial = 1;
    std::uint32_t fActionCount = 0;
    TSceneAction fActionInProgress;
    bool fConstructing = false;
    TOnSceneActionEvent fOnAction;
};

// The action stream of one action (TScene::ActionToStream): what a "SceneUpdate" carries.
QByteArray EncodeAction(const TSceneAction& action);
