#pragma once

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>

#include <memory>

// A private X server (Xvfb) with a window manager (openbox), started for one test and ended with
// it, and the X tools that drive and read it: xdotool, xwininfo, xprop and ImageMagick's import.
class TXSession
{
public:
    TXSession();
    ~TXSession();
    TXSession(const TXSession&) = delete;
    TXSession& operator=(const TXSession&) = delete;

    // Empty when the server and its window manager are up; else why not.
    QString Failure() const { return fFailure; }
    QSize ScreenSize() const { return {1280, 800}; }
    // The environment of this machine with DISPLAY pointing at this server.
    QProcessEnvironment Environment() const;

    // Runs an X tool against this server; its standard output, or empty on failure.
    QString Run(const QString& program, const QStringList& arguments) const;
    // The first visible window whose title is exactly title, waiting for it to appear.
    QString FindWindow(const QString& title) const;
    // Where the window's client area is on the screen, by xwininfo.
    QRect Geometry(const QString& window) const;
    // The window's frame (left, right, top, bottom), by _NET_FRAME_EXTENTS; zeros without one.
    QList<int> FrameExtents(const QString& window) const;
    QImage Screenshot() const;
    // Waits until `part` of the window's client area (in its own coordinates) shows `expected`,
    // pixel for pixel but for the rounding of antialiased edges; `shown` is what it showed last.
    bool WaitUntilShows(const QString& window, const QRect& part, const QImage& expected,
                        QImage& shown) const;

private:
    QString fDisplay;
    QString fFailure;
    std::unique_ptr<QProcess> fServer;
    std::unique_ptr<QProcess> fWindowManager;
};
