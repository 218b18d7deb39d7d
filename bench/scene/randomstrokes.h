#pragma once

#include "uScene.h"

#include <cstdint>
#include <vector>

// Freehand strokes as a hand draws them: random walks of 50 to 500 points, in normalized
// coordinates of a width x height canvas, taking small steps and staying on the canvas. The same
// seed gives the same strokes.
std::vector<TSceneAction> RandomStrokes(std::size_t segments, int width, int height,
                                        std::uint32_t seed);
