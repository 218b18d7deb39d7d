#pragma once

// Debian's chromium drawing on the web pad, driven through tests/webpad/padbrowser.mjs, and how
// the tests that use it give strokes and compare what a page shows with a desktop's render.

#include "uScene.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRgb>
#include <QSize>
#include <QString>

#include <utility>
#include <vector>

// The browser: each command waits for its answer while this thread serves its events, so that
// a desktop in this process goes on meanwhile.
class TPadBrowser
{
public:
    // Why no browser can be driven here (chromium or the driver's packages are missing), or
    // empty.
    static QString Missing();

    ~TPadBrowser();
    bool Start(QString& why);
    // One command of padbrowser.mjs, and its answer; a failed one fails the test.
    QJsonObject Command(QJsonObject command);

private:
    QProcess fNode;
};

QJsonArray Point(double x, double y);
// A pointer that draws: down at the first point, through the others, up at the last.
QJsonArray PointerStroke(const QString& pointer, const std::vector<std::pair<double, double>>& at);
// Strokes as the page saw them, in input order: the fractions it was given.
std::vector<TPointF> SeenPoints(const QJsonObject& answer);
// The page's buttons that choose the pen's colour and width.
QString SwatchSelector(QRgb color);
QString WidthSelector(int width);

// The page's canvas (`page` counts from 0 in the order opened) shows `scene` as a desktop whose
// canvas is `canvas` renders it: pixel for pixel, but for the antialiased edges that two
// renderers draw apart. Else the pictures are saved in the temporary folder and the test fails.
void ExpectPageShows(TPadBrowser& browser, int page, TScene& scene, QSize canvas);
