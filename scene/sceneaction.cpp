/*
 * Converts points between the 0..1 scene and a canvas: at a width of 200, WidthAdjustment is about
 * 0.005, so X 0.5 maps to 100 and back.
 */
#include "sceneaction.h"

TSceneScale TSceneScale::ForCanvas(int width, int height)
{
    return {static_cast<float>(1.0 / width), static_cast<float>(1.0 / height)};
}

TPointF TSceneScale::ToCanvas(const TPointF& p) const
{
    return {static_cast<float>(p.X / double(WidthAdjustment)),
            static_cast<float>(p.Y / double(HeightAdjustment))};
}

TPointF TSceneScale::FromCanvas(float X, float Y) const
{
    return {static_cast<float>(double(X) * double(WidthAdjustment)),
            static_cast<float>(double(Y) * double(HeightAdjustment))};
}
