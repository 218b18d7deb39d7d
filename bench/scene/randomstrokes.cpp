#include "randomstrokes.h"

#include <algorithm>
#include <random>

std::vector<TSceneAction> RandomStrokes(std::size_t segments, int width, int height,
                                        std::uint32_t seed)
{
    // A pointer moving at a brisk pace, sampled at a steady rate: a few pixels per sample.
    constexpr float kMaxStep = 16.0f;
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::uint32_t> pointCount(50, 500);
    std::uniform_real_distribution<float> step(-kMaxStep, kMaxStep);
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
            x = std::clamp(x + step(random), 0.0f, float(width));
            y = std::clamp(y + step(random), 0.0f, float(height));
        }
        remaining -= count - 1;
        strokes.push_back(std::move(stroke));
    }
    return strokes;
}
