#pragma once

#include "types.h"

#include <cstdint>
#include <vector>

// The kind of a drawing action. The values are fixed by the action stream; codes 10 to 255 have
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
    saInk = 7,         // Data: TInkFlags; Points and Pressures: a smoothed stroke, pressure-wide
    saEraser = 8,      // Data: TInkFlags; Points and Pressures: erases ink, as ink is drawn
    saLaser = 9,       // Data: TLaserFlags; Points: where a pointer went; never stored
};

// What a piece of an ink or eraser stroke is within the whole stroke: a stroke sent while it is
// drawn travels as pieces, each but the first beginning with the last two points of the one
// before it.
enum TInkFlags : std::uint32_t
{
    ifBegins = 1, // the piece begins the stroke
    ifEnds = 2,   // the piece ends the stroke
};

// What a laser action says besides where the pointer went.
enum TLaserFlags : std::uint32_t
{
    lfLifted = 2, // the pointer lifted: the last action of its gesture
};

// One drawing action. Points are normalized to the canvas (0..1 across and down); only the first
// PointCount of them are valid, and PointCount never exceeds Points.size(). Actions of a type that
// carries pressure (HasPressure) have the pen's pressure at each point in Pressures, from 0 to 1,
// beside Points; a missing entry counts as 1.
struct TSceneAction
{
    TSceneActionType Action = saBackColor;
    std::uint64_t Data = 0;
    std::vector<TPointF> Points;
    std::uint32_t PointCount = 0;
    std::vector<float> Pressures;

    // Whether each point of the type's actions carries the pen's pressure.
    static bool HasPressure(TSceneActionType Type) { return Type == saInk || Type == saEraser; }
    // The pressure of point i of an action that carries pressure.
    float PressureAt(std::uint32_t i) const { return i < Pressures.size() ? Pressures[i] : 1.0f; }
};

// How normalized scene coordinates map to a canvas: 1 divided by the canvas's width and height,
// each rounded to a single, as Render takes them.
struct TSceneScale
{
    float WidthAdjustment = 0.0f;
    float HeightAdjustment = 0.0f;

    static TSceneScale ForCanvas(int width, int height);
    TPointF ToCanvas(const TPointF& p) const;
    // Back from canvas coordinates: what a stroke built on the canvas records.
    TPointF FromCanvas(float X, float Y) const;
};
