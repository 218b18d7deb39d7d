#pragma once

#include "types.h"

#include <cstdint>
#include <vector>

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

// Closed polygons filled together as one shape: contour i runs from Points[Ends[i - 1]] (from
// Points[0] for the first) up to Points[Ends[i] - 1], and closes back to its first point.
struct TContours
{
    std::vector<TPointF> Points;
    std::vector<std::uint32_t> Ends;

    // Ends the contour begun after the last one ended.
    void Close() { Ends.push_back(static_cast<std::uint32_t>(Points.size())); }
    bool Empty() const { return Ends.empty(); }
    void Clear()
    {
        Points.clear();
        Ends.clear();
    }
};

// How a filled shape meets what is painted under it.
enum class TFillMode : std::uint8_t
{
    Blend,  // drawn over it, as a stroke is
    Replace // its pixels are the colour's, as ClearRect's are; only the antialiased edge blends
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
    // The background colour in force: what erased places show. Set by whoever starts a pass.
    TAlphaColor Background() const { return fBackground; }
    void SetBackground(TAlphaColor color) { fBackground = color; }

    // Replaces the pixels of rect, through the current transform and clip, with color; no blending.
    virtual void ClearRect(const TRectF& rect, TAlphaColor color) = 0;
    // One straight anti-aliased segment with square ends in the stroke colour (its alpha
    // multiplied by opacity) and the stroke thickness.
    virtual void DrawLine(const TPointF& p1, const TPointF& p2, float opacity) = 0;
    // The contours as one anti-aliased shape, filled in color by the nonzero winding rule: where
    // contours overlap, each pixel is painted once.
    virtual void FillShape(const TContours& shape, TAlphaColor color, TFillMode mode) = 0;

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
    TAlphaColor fBackground = TAlphaColors::Green;
};
