/*
 * Keeps a drawing as a list of shared, read-only actions and turns it into canvas calls and bytes.
 * A stroke grows in fActionInProgress from BeginNewAction through UpdateAction to EndAction, then
 * passes through AddAction, which drops laser actions, applies control actions at once and hands
 * the rest to Store. The first fActionCount entries of fActions and fSerials are the scene; slots
 * beyond them are spare. Render replays those entries in order, because colour and width actions
 * set the canvas state that later strokes use. ActionToStream and ActionFromStream carry one
 * action at a time as a header followed by its points.
 */
#include "uScene.h"

#include "inkoutline.h"

#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

// Points travel as they lie in memory: two little-endian singles each.
static_assert(std::endian::native == std::endian::little, "the action stream is little-endian");
static_assert(sizeof(TPointF) == TScene::PointSize);

namespace {

// Counts from here up have bit 31 set and would be negative as signed 32-bit numbers;
// ActionFromStream refuses them.
constexpr std::uint32_t kNegativeCount = 0x80000000u;

// Data read from a stream is sign-extended to 64 bits, so the upper half may be all ones; the mask
// leaves the 32-bit colour.
TAlphaColor lowColor(std::uint64_t data)
{
    return static_cast<TAlphaColor>(data & 0xFFFFFFFFu);
}

} // namespace

TScene::TScene()
{
    Clear();
}

TScene::~TScene() = default;

// Also abandons a stroke under construction, since UpdateAction and EndAction do nothing once
// fConstructing is false. The serial counter is left alone, so actions added later don't repeat
// the numbers of those cleared.
void TScene::Clear()
{
    fActions.resize(GrowthStep);
    fActions.shrink_to_fit();
    fSerials.resize(GrowthStep);
    fSerials.shrink_to_fit();
    fActionCount = 0;
    fConstructing = false;
    fClearColor = DefaultClearColor;
}

// Copies the action, so the caller keeps its own arrays; EndAction and SplitAction rely on this to
// go on using fActionInProgress. A laser action returns before anything is stored or fOnAction is
// told.
void TScene::AddAction(const TSceneAction& NewAction)
{
    if (NewAction.Action == saLaser)
        return;
    if (!IsStored(NewAction.Action)) {
        ApplyControl(NewAction);
        return;
    }
    // A caller that breaks the count invariant gets the points it has, never a read past them.
    const auto points = NewAction.Points.begin();
    const std::uint32_t count = StoredPointCount(NewAction);
    // A fresh, exactly sized array: the slot may hold a longer one left behind by an undo.
    TSceneAction stored{
        NewAction.Action, NewAction.Data, std::vector<TPointF>(points, points + count), count, {}};
    if (TSceneAction::HasPressure(NewAction.Action))
        stored.Pressures = PressuresOf(NewAction, count);
    Store(std::move(stored));
}

void TScene::AddAction(TSceneAction&& NewAction)
{
    if (NewAction.Action == saLaser)
        return;
    // Control actions are applied without touching their points, so the trimming below is done
    // just for what gets stored.
    if (!IsStored(NewAction.Action)) {
        ApplyControl(NewAction);
        return;
    }
    // The caller's array, trimmed to its count, is the one the scene would have copied.
    NewAction.PointCount = StoredPointCount(NewAction);
    // The count was clamped to the array's size above, so this only ever shortens the array, and
    // PointCount then equals Points.size().
    NewAction.Points.resize(NewAction.PointCount);
    NewAction.Points.shrink_to_fit();
    // Pressures beside the points, a missing one as 1; none for a type without them.
    NewAction.Pressures.resize(
        TSceneAction::HasPressure(NewAction.Action) ? NewAction.PointCount : 0, 1.0f);
    NewAction.Pressures.shrink_to_fit();
    Store(std::move(NewAction));
}

std::vector<float> TScene::PressuresOf(const TSceneAction& Action, std::uint32_t Count)
{
    std::vector<float> pressures(Count);
    for (std::uint32_t i = 0; i < Count; ++i)
        pressures[i] = Action.PressureAt(i);
    return pressures;
}

// Closes the gap by moving the tail down: with five actions, First 1 and Count 2, entries 3 and 4
// move to 1 and 2 and three remain. Serials move along with their actions, so each action keeps
// its number. fOnAction is not called.
void TScene::RemoveActions(std::uint32_t First, std::uint32_t Count)
{
    if (First >= fActionCount)
        return;
    // Count is limited to what follows First before the addition, so a huge Count means "to the
    // end" and the sum cannot wrap round.
    const std::uint32_t end = First + std::min(Count, fActionCount - First);
    std::move(fActions.begin() + end, fActions.begin() + fActionCount, fActions.begin() + First);
    std::move(fSerials.begin() + end, fSerials.begin() + fActionCount, fSerials.begin() + First);
    const std::uint32_t removed = end - First;
    fActionCount -= removed;
    // The slots freed at the end let go of what they held.
    std::fill(fActions.begin() + fActionCount, fActions.begin() + fActionCount + removed, nullptr);
}

bool TScene::IsStored(TSceneActionType Type)
{
    return Type != saBackColor && Type != saClear && Type != saUndo && Type != saLaser;
}

std::uint32_t TScene::StoredPointCount(const TSceneAction& Action)
{
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(Action.PointCount, Action.Points.size()));
}

// The scene is changed before fOnAction runs, so a listener already sees the result.
void TScene::ApplyControl(const TSceneAction& NewAction)
{
    switch (NewAction.Action) {
    case saBackColor:
        fClearColor = lowColor(NewAction.Data);
        break;
    case saClear:
        Clear();
        break;
    case saUndo:
        // Only the count drops: the slot keeps its action until Store overwrites it. Undo on an
        // empty scene removes nothing, yet fOnAction is still told.
        if (fActionCount > 0)
            --fActionCount;
        break;
    default:
        break;
    }
    if (fOnAction)
        fOnAction(NewAction);
}

void TScene::Store(TSceneAction&& Action)
{
    if (fActionCount >= fActions.size()) {
        // Both arrays grow to the same size, so one index serves an action and its serial.
        fActions.resize(fActions.size() + GrowthStep);
        fSerials.resize(fActions.size());
    }
    // Undo leaves the counter alone, so an action stored in a slot freed by an undo gets a new
    // serial, and a picture painted from the old one can be told apart by it.
    fSerials[fActionCount] = fNextSerial++;
    fActions[fActionCount] = std::make_shared<const TSceneAction>(std::move(Action));
    const TSceneAction& stored = *fActions[fActionCount];
    ++fActionCount;
    if (fOnAction)
        fOnAction(stored);
}

// A call while a stroke is under way is ignored, so the stroke must first be ended or cancelled.
// fConstructing has to be set before UpdateAction adds the first point, as that method returns at
// once without it.
void TScene::BeginNewAction(TSceneActionType ActionType, const TPointF& Point, float Pressure)
{
    if (fConstructing)
        return;
    fConstructing = true;
    fActionInProgress.Action = ActionType;
    fActionInProgress.Data = TSceneAction::HasPressure(ActionType) ? std::uint64_t(ifBegins) : 0;
    fActionInProgress.Points.resize(GrowthStep);
    fActionInProgress.Pressures.clear();
    fActionInProgress.PointCount = 0;
    UpdateAction(Point, Pressure);
}

void TScene::UpdateAction(const TPointF& Point, float Pressure)
{
    if (!fConstructing)
        return;
    std::vector<TPointF>& points = fActionInProgress.Points;
    // The array grows in steps and is usually longer than PointCount; AddAction trims the copy it
    // stores.
    if (fActionInProgress.PointCount >= points.size())
        points.resize(points.size() + GrowthStep);
    points[fActionInProgress.PointCount] = Point;
    if (TSceneAction::HasPressure(fActionInProgress.Action)) {
        fActionInProgress.Pressures.resize(points.size(), 1.0f);
        fActionInProgress.Pressures[fActionInProgress.PointCount] = Pressure;
    }
    ++fActionInProgress.PointCount;
}

void TScene::EndAction()
{
    if (!fConstructing)
        return;
    // Cleared before AddAction, so that a listener that renders from fOnAction doesn't draw the
    // stroke twice, once stored and once in progress.
    fConstructing = false;
    if (TSceneAction::HasPressure(fActionInProgress.Action))
        fActionInProgress.Data |= ifEnds;
    AddAction(fActionInProgress);
}

// Stores what has been drawn so far and lets the stroke go on. An ink stroke split at points p0 to
// p4 is stored whole with ifBegins; p3 and p4 then move to the front, the count becomes 2 and
// ifBegins is cleared. The next split needs a third point. A type without pressure carries over
// just its last point, enough to join the next segment.
void TScene::SplitAction()
{
    // A piece that goes on a stroke begins with points of the piece before it: it is stored once
    // it has a point of its own.
    const bool pressure = TSceneAction::HasPressure(fActionInProgress.Action);
    const std::uint32_t count = fActionInProgress.PointCount;
    const std::uint32_t carriedIn = pressure && !(fActionInProgress.Data & ifBegins) ? 2 : 1;
    if (!fConstructing || count <= carriedIn)
        return;
    AddAction(fActionInProgress);
    const std::uint32_t carried = pressure ? 2 : 1;
    std::vector<TPointF>& points = fActionInProgress.Points;
    // The count is at least 2 here, so the source never starts before the array. Copying forwards
    // is right even if the ranges overlap, as the destination comes first.
    std::copy(points.begin() + (count - carried), points.begin() + count, points.begin());
    if (carried == 2) {
        std::vector<float>& pressures = fActionInProgress.Pressures;
        std::copy(pressures.begin() + (count - carried), pressures.begin() + count,
                  pressures.begin());
    }
    fActionInProgress.PointCount = carried;
    fActionInProgress.Data &= ~std::uint64_t(ifBegins);
}

// Stores nothing and tells no listener. Pieces already stored by SplitAction stay in the scene.
void TScene::CancelAction()
{
    fActionInProgress.Points.resize(GrowthStep);
    fActionInProgress.Pressures.clear();
    fActionInProgress.PointCount = 0;
    fConstructing = false;
}

void TScene::Render(TCanvas& Canvas, const TRectF& ClipRect) const
{
    const TSceneScale scale = TSceneScale::ForCanvas(Canvas.Width(), Canvas.Height());
    // State left on the canvas by an earlier pass must not leak into this one, so the colours are
    // reset before the first action is replayed. The background is set too, because eraser strokes
    // paint with it.
    ResetColors(Canvas);
    Canvas.SetBackground(fClearColor);
    Canvas.ClearRect(ClipRect, fClearColor);
    for (std::uint32_t i = 0; i < fActionCount; ++i)
        RenderAction(Canvas, *fActions[i], scale);
    if (fConstructing)
        RenderAction(Canvas, fActionInProgress, scale);
}

void TScene::ResetColors(TCanvas& Canvas)
{
    Canvas.Stroke().Kind = TBrushKind::Solid;
    Canvas.Fill().Kind = TBrushKind::Solid;
    Canvas.Stroke().Color = TAlphaColors::White;
    Canvas.Fill().Color = TAlphaColors::Blue;
}

// Draws the given range of segments of a stroke. The colour and width actions ignore the range and
// change the canvas for the actions after them.
void TScene::RenderAction(TCanvas& Canvas, const TSceneAction& Action, const TSceneScale& Scale,
                          std::uint32_t FirstSegment, std::uint32_t EndSegment)
{
    switch (Action.Action) {
    case saFreehand:
        RenderFreehand(Canvas, Action, Scale, FirstSegment, EndSegment);
        break;
    case saInk:
    case saEraser:
        RenderInk(Canvas, Action, Scale, FirstSegment, EndSegment);
        break;
    case saFillColor:
        Canvas.Fill().Color = lowColor(Action.Data);
        break;
    case saStrokeColor:
        Canvas.Stroke().Color = lowColor(Action.Data);
        break;
    case saPenWidth:
        Canvas.Stroke().Thickness = static_cast<float>(Action.Data);
        break;
    default:
        break;
    }
}

std::uint32_t TScene::SegmentCount(const TSceneAction& Action)
{
    switch (Action.Action) {
    case saFreehand:
        // The test keeps an action without points from wrapping round to a huge count.
        return Action.PointCount > 1 ? Action.PointCount - 1 : 0;
    case saInk:
    case saEraser:
        return TInkOutline::PartCountOf(Action);
    default:
        return 0;
    }
}

void TScene::RenderInk(TCanvas& Canvas, const TSceneAction& Action, const TSceneScale& Scale,
                       std::uint32_t FirstPart, std::uint32_t EndPart)
{
    const bool erasing = Action.Action == saEraser;
    const TAlphaColor color = erasing ? Canvas.Background() : Canvas.Stroke().Color;
    const TFillMode mode = erasing ? TFillMode::Replace : TFillMode::Blend;
    const TInkOutline outline(Action, Scale, Canvas.Stroke().Thickness);
    const std::uint32_t end = std::min(EndPart, outline.PartCount());
    // Where a blend is seen through itself, the whole range is one shape, painted once. Else a
    // few parts at a time: the same pixels but for the antialiasing where the shapes meet, and
    // the rasterizer's cost follows each shape's own small size, not the piece's.
    const bool seeThrough = mode == TFillMode::Blend && (color >> 24) != 0xFF;
    const std::uint32_t step = seeThrough ? UINT32_MAX : InkPartsPerShape;
    TContours shape;
    for (std::uint32_t first = FirstPart; first < end;) {
        // Taking the minimum against what is left keeps first + UINT32_MAX from overflowing when
        // the whole range is one shape.
        const std::uint32_t last = first + std::min(step, end - first);
        shape.Clear();
        outline.AppendOutline(first, last, shape);
        Canvas.FillShape(shape, color, mode);
        first = last;
    }
}

void TScene::RenderFreehand(TCanvas& Canvas, const TSceneAction& Action, const TSceneScale& Scale,
                            std::uint32_t FirstSegment, std::uint32_t EndSegment)
{
    const std::uint32_t end = std::min(EndSegment, SegmentCount(Action));
    if (FirstSegment >= end)
        return;
    TPointF from = Scale.ToCanvas(Action.Points[FirstSegment]);
    for (std::uint32_t i = FirstSegment + 1; i <= end; ++i) {
        const TPointF to = Scale.ToCanvas(Action.Points[i]);
        Canvas.DrawLine(from, to, 1.0f);
        from = to;
    }
}

// Writes three 32-bit words (type, low half of Data, point count), then the points: X and Y, with
// the pressure after them for types that have it. PointCount must not exceed Points.size(), as it
// alone decides how much is read from the array.
void TScene::ActionToStream(const TSceneAction& Action, TStream& Stream)
{
    const quint32_le header[] = {
        quint32_le(Action.Action),
        quint32_le(quint32(Action.Data & 0xFFFFFFFFu)),
        quint32_le(Action.PointCount),
    };
    Stream.Write(header, sizeof header);
    if (!TSceneAction::HasPressure(Action.Action)) {
        Stream.Write(Action.Points.data(), std::int64_t(Action.PointCount) * PointSize);
        return;
    }
    std::vector<float> interleaved(std::size_t(Action.PointCount) * 3);
    for (std::uint32_t i = 0; i < Action.PointCount; ++i) {
        interleaved[3 * i] = Action.Points[i].X;
        interleaved[3 * i + 1] = Action.Points[i].Y;
        interleaved[3 * i + 2] = Action.PressureAt(i);
    }
    Stream.Write(interleaved.data(), std::int64_t(Action.PointCount) * PressurePointSize);
}

// Each check that throws comes before the first write to Action, so a rejected action leaves the
// caller's object as it was. A stream too short for the header is not moved at all.
void TScene::ActionFromStream(TSceneAction& Action, TStream& Stream)
{
    const std::int64_t available = Stream.Remaining();
    if (available < HeaderSize)
        throw EActionStreamError("action stream truncated: " + std::to_string(available) +
                                 " bytes, the header alone takes 12");
    // A stream held in memory is read where it lies and moved past once, at the end: for a short
    // stroke the stream's calls cost as much as copying its points.
    const std::byte* inMemory = Stream.Peek(available);
    quint32_le header[3];
    if (inMemory)
        std::memcpy(header, inMemory, sizeof header);
    else
        Stream.Read(header, sizeof header);
    // What a rejected action leaves behind: the stream after its header, as reading it would.
    const auto passHeader = [&] {
        if (inMemory)
            Stream.Skip(HeaderSize);
    };

    // Only the low byte of the first word is the type; the other bits are ignored.
    const auto type = static_cast<TSceneActionType>(header[0] & 0xFFu);
    const std::uint32_t count = header[2];
    if (count >= kNegativeCount) {
        passHeader();
        throw EActionStreamError("action stream point count out of range: " +
                                 std::to_string(count));
    }
    // Checked before anything is allocated, so a lying count costs nothing.
    const std::int64_t pointSize = PointSizeOf(type);
    // Worked out in 64 bits: the largest accepted count, at 12 bytes a point, is over 25 billion
    // bytes and would overflow 32.
    const std::int64_t pointBytes = std::int64_t(count) * pointSize;
    const std::int64_t left = available - HeaderSize;
    if (left < pointBytes) {
        passHeader();
        throw EActionStreamError("action stream truncated: " + std::to_string(count) +
                                 " points need " + std::to_string(pointBytes) + " bytes, " +
                                 std::to_string(left) + " are left");
    }

    Action.Action = type;
    // The data word is signed on the wire: bit 31 fills the upper half.
    Action.Data = static_cast<std::uint64_t>(static_cast<std::int64_t>(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(header[1]))));
    Action.PointCount = count;
    if (TSceneAction::HasPressure(type)) {
        std::vector<float> interleaved(std::size_t(count) * 3);
        passHeader();
        Stream.Read(interleaved.data(), pointBytes);
        Action.Points.resize(count);
        Action.Pressures.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            Action.Points[i] = {interleaved[3 * i], interleaved[3 * i + 1]};
            Action.Pressures[i] = interleaved[3 * i + 2];
        }
        return;
    }
    Action.Pressures.clear();
    // Copied straight out of a stream held in memory: resizing first would zero every point
    // only to overwrite it.
    const std::byte* points = inMemory ? inMemory + HeaderSize : nullptr;
    // The points can lie at an address unfit for TPointF, which must not be read through a typed
    // pointer; those go through Read below.
    if (points && reinterpret_cast<std::uintptr_t>(points) % alignof(TPointF) == 0) {
        const auto* first = reinterpret_cast<const TPointF*>(points);
        Action.Points.assign(first, first + count);
        // The header was only peeked at, so this one call moves past it and the points together,
        // after the copy is done.
        Stream.Skip(HeaderSize + pointBytes);
        return;
    }
    passHeader();
    Action.Points.resize(count);
    Stream.Read(Action.Points.data(), pointBytes);
}

QByteArray EncodeAction(const TSceneAction& action)
{
    TMemoryStream stream;
    TScene::ActionToStream(action, stream);
    return stream.Bytes();
}
