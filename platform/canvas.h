#pragma once

#include "types.h"

enum class TBrushKind : std::uint8_t
{
    None,
    Solid
};

struct TBrush
{
    TBrushKind Kind = TBrushKind::Solid;
    TAlphaColor Color = TAlphaColors::White;
};

struct TStrokeBrush : TBrush
{
    float Thickness = 1.0f;
};

// The 2-D surface a scene paints on: exactly the operations rendering uses.
class TCanvas
{
public:
    virtual ~TCanvas() = default;

    // The canvas's full size in its own units, not the size of the area being painted.
    virtual int Width() const = 0;
    virtual int Height() const = 0;

    TStrokeBrush& Stroke() { return fStroke; }
    TBrush& Fill() { return fFill; }
    const TStrokeBrush& Stroke() const { return fStroke; }
    const TBrush& Fill() const { return fFill; }

    // Replaces the pixels of rect, through the current transform and clip, with color; no blending.
    virtual void ClearRect(const TRectF& rect, TAlphaColor color) = 0;
    // One straight anti-aliased segment with square ends in the stroke colour (its alpha
    // multiplied by opacity) and the stroke thickness.
    virtual void DrawLine(const TPointF& p1, const TPointF& p2, float opacity) = 0;

protected:
    // Every paint pass starts from a solid 1.0-thick stroke and a solid fill; colours carry over.
    void ResetBrushesForPass()
    {
        fStroke.Kind = TBrushKind::Solid;
        fStroke.Thickness = 1.0f;
        fFill.Kind = TBrushKind::Solid;
    }

private:
    TStrokeBrush fStroke;
    TBrush fFill{TBrushKind::Solid, TAlphaColors::Blue};
};
