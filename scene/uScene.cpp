#include "uScene.h"

#include <QtEndian>

#include <algorithm>
#include <bit>
#include <string>

// Points travel as they lie in memory: two little-endian singles each.
static_assert(std::endian::native == std::endian::little, "the action stream is little-endian");
static_assert(sizeof(TPointF) == TScene::PointSize);

namespace {

constexpr std::uint32_t kNegativeCount = 0x80000000u;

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

void TScene::Clear()
{
    fActions.resize(GrowthStep);
    fActions.shrink_to_fit();
    fActionCount = 0;
    fConstructing = false;
    fClearColor = DefaultClearColor;
}

void TScene::AddAction(const TSceneAction& NewAction)
{
    switch (NewAction.Action) {
    case saBackColor:
        fClearColor = lowColor(NewAction.Data);
        break;
    case saClear:
        Clear();
        break;
    case saUndo:
        if (fActionCount > 0)
            --fActionCount;
        break;
    default: {
        if (fActionCount >= fActions.size())
            fActions.resize(fActions.size() + GrowthStep);
        TSceneAction& slot = fActions[fActionCount];
        // A caller that breaks the count invariant gets the points it has, never a read past them.
        const std::uint32_t count = static_cast<std::uint32_t>(
            std::min<std::size_t>(NewAction.PointCount, NewAction.Points.size()));
        slot.Action = NewAction.Action;
        slot.Data = NewAction.Data;
        slot.PointCount = count;
        // A fresh, exactly sized array: the slot may hold a longer one left behind by an undo.
        slot.Points =
            std::vector<TPointF>(NewAction.Points.begin(), NewAction.Points.begin() + count);
        ++fActionCount;
        if (fOnAction)
            fOnAction(slot);
        return;
    }
    }
    if (fOnAction)
        fOnAction(NewAction);
}

void TScene::BeginNewAction(TSceneActionType ActionType, float X, float Y)
{
    if (fConstructing)
        return;
    fConstructing = true;
    fActionInProgress.Action = ActionType;
    fActionInProgress.Points.resize(GrowthStep);
    fActionInProgress.PointCount = 0;
    UpdateAction(X, Y);
}

void TScene::UpdateAction(float X, float Y)
{
    if (!fConstructing)
        return;
    std::vector<TPointF>& points = fActionInProgress.Points;
    if (fActionInProgress.PointCount >= points.size())
        points.resize(points.size() + GrowthStep);
    points[fActionInProgress.PointCount] = {
        static_cast<float>(double(X) * double(fWidthAdjustment)),
        static_cast<float>(double(Y) * double(fHeightAdjustment)),
    };
    ++fActionInProgress.PointCount;
}

void TScene::EndAction()
{
    if (!fConstructing)
        return;
    fConstructing = false;
    AddAction(fActionInProgress);
}

void TScene::CancelAction()
{
    fActionInProgress.Points.resize(GrowthStep);
    fActionInProgress.PointCount = 0;
    fConstructing = false;
}

void TScene::Render(TCanvas& Canvas, const TRectF& ClipRect)
{
    fWidthAdjustment = static_cast<float>(1.0 / Canvas.Width());
    fHeightAdjustment = static_cast<float>(1.0 / Canvas.Height());

    Canvas.Stroke().Kind = TBrushKind::Solid;
    Canvas.Fill().Kind = TBrushKind::Solid;
    Canvas.Stroke().Color = TAlphaColors::White;
    Canvas.Fill().Color = TAlphaColors::Blue;

    Canvas.ClearRect(ClipRect, fClearColor);
    for (std::uint32_t i = 0; i < fActionCount; ++i)
        RenderAction(Canvas, fActions[i]);
    if (fConstructing)
        RenderAction(Canvas, fActionInProgress);
}

void TScene::RenderAction(TCanvas& Canvas, const TSceneAction& Action)
{
    switch (Action.Action) {
    case saFreehand:
        RenderFreehand(Canvas, Action);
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

void TScene::RenderFreehand(TCanvas& Canvas, const TSceneAction& Action)
{
    if (Action.PointCount <= 1)
        return;
    const double w = fWidthAdjustment;
    const double h = fHeightAdjustment;
    auto toCanvas = [w, h](const TPointF& p) {
        return TPointF{static_cast<float>(p.X / w), static_cast<float>(p.Y / h)};
    };
    TPointF from = toCanvas(Action.Points[0]);
    for (std::uint32_t i = 1; i < Action.PointCount; ++i) {
        const TPointF to = toCanvas(Action.Points[i]);
        Canvas.DrawLine(from, to, 1.0f);
        from = to;
    }
}

void TScene::ActionToStream(const TSceneAction& Action, TStream& Stream)
{
    const quint32_le header[] = {
        quint32_le(Action.Action),
        quint32_le(quint32(Action.Data & 0xFFFFFFFFu)),
        quint32_le(Action.PointCount),
    };
    Stream.Write(header, sizeof header);
    Stream.Write(Action.Points.data(), std::int64_t(Action.PointCount) * PointSize);
}

void TScene::ActionFromStream(TSceneAction& Action, TStream& Stream)
{
    quint32_le header[3];
    if (Stream.Remaining() < HeaderSize)
        throw EActionStreamError("action stream truncated: " + std::to_string(Stream.Remaining()) +
                                 " bytes, the header alone takes 12");
    Stream.Read(header, sizeof header);

    const std::uint32_t count = header[2];
    if (count >= kNegativeCount)
        throw EActionStreamError("action stream point count out of range: " +
                                 std::to_string(count));
    // Checked before anything is allocated, so a lying count costs nothing.
    const std::int64_t pointBytes = std::int64_t(count) * PointSize;
    if (Stream.Remaining() < pointBytes)
        throw EActionStreamError("action stream truncated: " + std::to_string(count) +
                                 " points need " + std::to_string(pointBytes) + " bytes, " +
                                 std::to_string(Stream.Remaining()) + " are left");

    Action.Action = static_cast<TSceneActionType>(header[0] & 0xFFu);
    // The data word is signed on the wire: bit 31 fills the upper half.
    Action.Data = static_cast<std::uint64_t>(static_cast<std::int64_t>(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(header[1]))));
    Action.PointCount = count;
    Action.Points.resize(count);
    Stream.Read(Action.Points.data(), pointBytes);
}

QByteArray EncodeAction(const TSceneAction& action)
{
    TMemoryStream stream;
    TScene::ActionToStream(action, stream);
    return stream.Bytes();
}
