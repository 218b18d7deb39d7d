#include "randomstrokes.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>

namespace {

// Strokes of 50 to 500 points, together `segments` segments, each walked by `next` from a random
// start: it moves (x, y) to the stroke's next point.
std::vector<TSceneAction> Strokes(std::size_t segments, int width, int height, std::mt19937& random,
                                  const std::function<void(float& x, float& y)>& next)
{
    std::uniform_int_distribution<std::uint32_t> pointCount(50, 500);
    std::uniform_real_distribution<float> startX(0.0f, float(width));
    std::uniform_real_distribution<float> startY(0.0f, float(height));

    std::vector<TSceneAction> strokes;
    std::size_t remaining = segments;
    while (remaining > 0) {
        // The last stroke takes what is left, so the total is exact.
        const std::uint32_t count =
            std::min<std::uint32_t>(pointCount(random), std::uint32_t(remaining + 1));
        TSceneAction stroke{saFreehand, 0, {}, count};
        stroke.Points.reserve(count);
        float x = startX(random);
        float y = startY(random);
        for (std::uint32_t i = 0; i < count; ++i) {
            stroke.Points.push_back({x / float(width), y / float(height)});
            next(x, y);
            x = std::clamp(x, 0.0f, float(width));
            y = std::clamp(y, 0.0f, float(height));
        }
        remaining -= count - 1;
        strokes.push_back(std::move(stroke));
    }
    return strokes;
}

} // namespace

std::vector<TSceneAction> RandomStrokes(std::size_t segments, int width, int height,
                                        std::uint32_t seed)
{
    // A pointer moving at a brisk pace, sampled at a steady rate: a few pixels per sample.
    constexpr float kMaxStep = 16.0f;
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> step(-kMaxStep, kMaxStep);
    return Strokes(segments, width, height, random, [&](float& x, float& y) {
        x += step(random);
        y += step(random);
    });
}

std::vector<TSceneAction> PenStrokes(std::size_t segments, int width, int height,
                                     std::uint32_t seed)
{
    // A pen sampled at a few hundred hertz: 3 to 8 pixels a sample, turning up to 0.25 radians.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> step(3.0f, 8.0f);
    std::uniform_real_distribution<float> turn(-0.25f, 0.25f);
    std::uniform_real_distribution<float> start(0.0f, 2 * std::numbers::pi_v<float>);
    float heading = start(random);
    return Strokes(segments, width, height, random, [&](float& x, float& y) {
        heading += turn(random);
        const float length = step(random);
        x += length * std::cos(heading);
        y += length * std::sin(heading);
    });
}
