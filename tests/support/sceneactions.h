#pragma once

#include "uScene.h"

#include <QByteArray>

#include <vector>

// Short ways to write the actions tests feed to scenes and desktops.

// A colour, width or control action: everything but a stroke.
inline TSceneAction Control(TSceneActionType type, std::uint64_t data = 0)
{
    return {type, data, {}, 0};
}

inline TSceneAction Stroke(std::vector<TPointF> points)
{
    const auto count = static_cast<std::uint32_t>(points.size());
    return {saFreehand, 0, std::move(points), count};
}
