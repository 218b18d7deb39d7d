#pragma once

#include "paintercanvas.h"
#include "uScene.h"

#include <QImage>
#include <QPainter>

#include <cstdlib>

// The scene as a window of the given client size should show it: rendered on an image of the
// whole client area, as opaque RGB.
inline QImage RenderedScene(const TScene& scene, QSize clientSize)
{
    QImage image(clientSize, QImage::Format_ARGB32_Premultiplied);
    TPainterCanvas canvas(clientSize);
    QPainter painter(&image);
    canvas.BeginPass(painter);
    scene.Render(canvas, {0, 0, float(clientSize.width()), float(clientSize.height())});
    canvas.EndPass();
    painter.end();
    return image.convertToFormat(QImage::Format_RGB32);
}

// How many pixels of two equally sized images differ in any channel by more than tolerance of
// 255 (-1 when the sizes differ). Alpha is not compared: a screen has none. The default allows
// for the rounding of antialiased edges blended in another pixel format.
inline int DifferingPixels(const QImage& a, const QImage& b, int tolerance = 4)
{
    if (a.size() != b.size())
        return -1;
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            n += std::abs(qRed(p) - qRed(q)) > tolerance ||
                 std::abs(qGreen(p) - qGreen(q)) > tolerance ||
                 std::abs(qBlue(p) - qBlue(q)) > tolerance;
        }
    }
    return n;
}
