#pragma once

#include <cstdint>
#include <type_traits>

// A 32-bit colour $AARRGGBB; alpha $FF is opaque.
using TAlphaColor = std::uint32_t;

namespace TAlphaColors {
inline constexpr TAlphaColor Green = 0xFF008000;
inline constexpr TAlphaColor White = 0xFFFFFFFF;
inline constexpr TAlphaColor Blue = 0xFF0000FF;
} // namespace TAlphaColors

// A point of two IEEE-754 singles, X then Y; this is also its layout on the wire. Trivial, so that
// arrays of points are filled and copied as plain memory: TPointF{} is (0, 0), a TPointF declared
// without an initializer holds no value.
struct TPointF
{
    float X;
    float Y;
    friend bool operator==(const TPointF&, const TPointF&) = default;
};

static_assert(std::is_trivial_v<TPointF>);

struct TRectF
{
    float Left = 0;
    float Top = 0;
    float Right = 0;
    float Bottom = 0;
    friend bool operator==(const TRectF&, const TRectF&) = default;
};
