#pragma once

#include "uScene.h"

#include <cstdint>
#include <vector>

// Freehand strokes as a hand draws them: random walks of 50 to 500 points, in normalized
// coordinates of a width x height canvas, taking small steps and staying on the canvas. The same
// seed gives the same strokes.
std::vector<TSceneAction> RandomStrokes(std::size_t segments, int width, int height,
                                        std::uint32_t seed);

// Strokes as a pen draws them: 50 to 500 points a few pixels apart whose heading turns a little
// from one sample to the next, so that they curve the way handwriting does instead of jittering.
// The same seed gives the same strokes.
std::vector<TSceneAction> PenStrokes(std::size_t segments, int width, int height,
                                     std::uint32_t seed);
