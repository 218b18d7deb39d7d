#pragma once

#include "canvas.h"
#include "sceneaction.h"

#include <cstdint>
#include <vector>

// The shape an ink or eraser piece paints, in canvas units: a centreline smoothed through the
// piece's points, sampled, and the outline of a disc swept along it whose radius follows the
// pen's pressure. Geometry only; a canvas fills the outline.
//
// The centreline is a run of parts, each a quadratic Bezier: for points Q0..Q(m-1) and their
// midpoints M_i = (Q(i-1) + Q_i) / 2, the head Q0 -> M_1 (a straight line, only when the piece
// begins its stroke), part i from M_i through control Q_i to M_(i+1) for i = 1..m-2, and the tail
// M_(m-1) -> Q(m-1) (only when the piece ends its stroke). A lone point that begins a stroke is a
// tap: one part, a disc. Consecutive pieces of a stroke overlap by two points, so each part of the
// stroke belongs to exactly one piece and parts meet with the same point, tangent and width.
class TInkOutline
{
public:
    struct TSample
    {
        double X = 0;
        double Y = 0;
        double Radius = 0;
        // The curve's derivative in t here: its direction is the centreline's.
        double DX = 0;
        double DY = 0;
    };

    // Samples per part at most, and how long a stretch of centreline one sample covers.
    static constexpr int MaxSteps = 16;
    static constexpr double StepLength = 4.0;

    // The pen's width at a point of the given pressure, for a pen of penWidth.
    static double WidthAt(double penWidth, float pressure);
    // The radius drawn for a width: half of it, but never thinner than a hairline.
    static double RadiusOf(double width);

    // The parts a piece of that many points draws, a tap counting as one.
    static std::uint32_t PartCountOf(const TSceneAction& piece);

    // Keeps references to piece and scale, which must outlive it.
    TInkOutline(const TSceneAction& piece, const TSceneScale& scale, float penWidth);

    std::uint32_t PartCount() const { return fPartCount; }
    // For part < PartCount(): its samples at S + 1 evenly spaced t from 0 to 1.
    std::vector<TSample> PartSamples(std::uint32_t part) const;
    // Adds the outline of parts first up to, not including, end: one contour round each run of
    // them, round at its two ends, and a disc wherever the centreline turns sharper than its
    // radius or the radius changes faster than the centreline goes, so that the nonzero fill of
    // the contours covers the swept disc without holes. A part whose samples are not all finite
    // is left out, ending the run before it. Outlines of consecutive ranges overlap only in the
    // disc where they meet, so painting a piece range by range differs from painting it whole
    // only in the antialiasing at the joins.
    void AppendOutline(std::uint32_t first, std::uint32_t end, TContours& shape) const;

private:
    // A part as a quadratic Bezier of point and width: start A, control C, end B.
    struct TPart
    {
        double AX, AY, CX, CY, BX, BY;
        double WA, WC, WB;
    };

    TPart PartAt(std::uint32_t part) const;
    double PointWidth(std::uint32_t i) const;
    void AppendRun(const std::vector<TSample>& run, TContours& shape) const;

    const TSceneAction& fPiece;
    const TSceneScale& fScale;
    double fPenWidth;
    std::uint32_t fPointCount;
    bool fHead;
    std::uint32_t fPartCount;
};
