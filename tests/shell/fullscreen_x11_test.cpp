// The real program in a real X server with a window manager: the window as a user meets it, and
// full-screen mode entered with a click and left with Escape.
#include "linktestsupport.h"
#include "xsession.h"

#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// QImage::pixel returns alpha in the top byte and the tests compare the whole value, so the opaque
// 0xFF is part of the match.
constexpr QRgb kGreen = 0xFF008000;

// How many pixels of rect in image are not the given colour.
int pixelsNot(const QImage& image, const QRect& rect, QRgb color)
{
    // QRect's right() and bottom() are the last column and row inside it, hence <= in both loops:
    // QRect(0, 0, 200, 100) covers x 0 to 199 and y 0 to 99, 20000 pixels. An empty rect gives 0,
    // the same answer as a full match, so callers pass rects of known size.
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            n += image.pixel(x, y) != color;
    return n;
}

QString describe(const QRect& r)
{
    return QStringLiteral("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

// Starts the desktop program as a separate process inside an X session and judges it from outside,
// through window properties, xdotool input and screenshots. Each test has a fresh session and
// process.
class RealWindow : public ::testing::Test
{
protected:
    // Whether the window manager has window (a decimal id, as xdotool gives it) as the active one.
    bool isActive(const QString& window) const
    {
        // xprop prints the id in hex after a '#': "# 0x1400007" becomes 20971527, which equals the
        // decimal id from xdotool. With no '#' in the output the result is 0, and an empty window
        // also converts to 0, so callers first assert that they have an id.
        const QString text = x.Run(QStringLiteral("xprop"),
                                   {QStringLiteral("-root"), QStringLiteral("_NET_ACTIVE_WINDOW")});
        return text.section(QLatin1Char('#'), 1).trimmed().toULongLong(nullptr, 16) ==
               window.toULongLong();
    }

    void SetUp() override
    {
        // The skip returns from SetUp and the test body does not run. TearDown still does, and
        // finds the process not running.
        if (!x.Failure().isEmpty())
            GTEST_SKIP() << "no X server for this test: " << x.Failure().toStdString();
        QProcessEnvironment environment = x.Environment();
        const TLinkSettings link = LoopbackSettings(FreeUdpPort());
        // The loopback network's broadcast address, together with a discovery port that was free a
        // moment ago, is meant to keep discovery on this machine.
        environment.insert(QStringLiteral("QUENDEL_BROADCAST"), QStringLiteral("127.255.255.255"));
        environment.insert(QStringLiteral("QUENDEL_DISCOVERY_PORT"),
                           QString::number(link.DiscoveryPort));
        environment.insert(QStringLiteral("QUENDEL_PORT"), QStringLiteral("0"));
        // QProcess hands over the environment at start(), so it must be complete by then.
        // QUENDEL_DESKTOP has to expand to a string literal for QStringLiteral to accept it.
        desktop.setProcessEnvironment(environment);
        desktop.setProcessChannelMode(QProcess::ForwardedChannels);
        desktop.start(QStringLiteral(QUENDEL_DESKTOP), {});
        // This proves only that the process launched; each test still waits for its window.
        ASSERT_TRUE(desktop.waitForStarted());
    }
    void TearDown() override
    {
        if (desktop.state() != QProcess::NotRunning) {
            // A polite request first, then a kill after five seconds, so a hung desktop cannot
            // stall the run.
            desktop.terminate();
            if (!desktop.waitForFinished(5000))
                desktop.kill();
        }
    }

    // Declared before the process so that it is destroyed after it: the X session outlives its
    // client.
    TXSession x;
    QProcess desktop;
};

TEST_F(RealWindow, FullScreenWithAClickAndBackWithEscape)
{
    const QString window = x.FindWindow(QStringLiteral("Quendel Desktop"));
    ASSERT_FALSE(window.isEmpty()) << "no window titled \"Quendel Desktop\" appeared";
    QRect client;
    // Frame and focus can come after the window itself, so all are awaited together; client and
    // frame are the reference for the return from full screen. client lives outside the lambda so
    // the failure message can show the last geometry seen.
    ASSERT_TRUE(WaitUntil([&] {
        client = x.Geometry(window);
        return client.size() == QSize(640, 480) && x.FrameExtents(window)[2] > 0 &&
               isActive(window);
    })) << "client "
        << describe(client).toStdString();
    const QList<int> frame = x.FrameExtents(window);
    const QRect strip(client.topLeft(), QSize(640, 49));
    // Moving the top edge down 49 rows leaves 640 x 431 of the 640 x 480 client area, in screen
    // coordinates like the screenshot.
    const QRect surface = client.adjusted(0, 49, 0, 0);

    QImage shot = x.Screenshot();
    EXPECT_EQ(pixelsNot(shot, surface, kGreen), 0) << "green surface";
    EXPECT_GT(pixelsNot(shot, strip, kGreen), 0) << "the control strip";

    // "Full Screen" sits at the strip's left: click inside it with a real X event.
    x.Run(QStringLiteral("xdotool"),
          {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("40"),
           QStringLiteral("25"), QStringLiteral("click"), QStringLiteral("1")});
    const QRect screen(QPoint(0, 0), x.ScreenSize());
    // window is still the id found at the start, so isActive also requires the switch to keep that
    // id.
    ASSERT_TRUE(WaitUntil([&] { return x.Geometry(window) == screen && isActive(window); }))
        << "full screen never came: " << describe(x.Geometry(window)).toStdString()
        << (isActive(window) ? "" : ", not active");
    EXPECT_EQ(x.FrameExtents(window), (QList<int>{0, 0, 0, 0})) << "borderless";
    // Painting may lag behind the new geometry, so the pixels get a wait of their own.
    ASSERT_TRUE(WaitUntil([&] { return pixelsNot(x.Screenshot(), screen, kGreen) == 0; }))
        << "the surface fills the whole screen";

    // The window, re-created without a frame, still gets the keyboard.
    x.Run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(WaitUntil([&] { return x.Geometry(window) == client && isActive(window); }))
        << "not back at " << describe(client).toStdString() << " but "
        << describe(x.Geometry(window)).toStdString() << (isActive(window) ? "" : ", not active");
    EXPECT_EQ(x.FrameExtents(window), frame) << "the frame is back";
    ASSERT_TRUE(WaitUntil([&] {
        shot = x.Screenshot();
        return pixelsNot(shot, surface, kGreen) == 0 && pixelsNot(shot, strip, kGreen) > 0;
    })) << "strip and surface are back";
    // Uses the last screenshot the wait took. All 20000 pixels must differ from green, which
    // presumes that the window manager placed the surface clear of this corner.
    EXPECT_EQ(pixelsNot(shot, QRect(0, 0, 200, 100), kGreen), 200 * 100)
        << "the screen outside the window is no longer covered";

    // Escape in windowed mode changes nothing.
    x.Run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    // Nothing is expected to happen, so there is no condition to wait for; the pause gives a wrong
    // switch time to show.
    QTest::qWait(300);
    EXPECT_EQ(x.Geometry(window), client);
    EXPECT_EQ(x.FrameExtents(window), frame);
}

TEST_F(RealWindow, ASecondStartShowsTheFirstWindowAndAnInstanceRunsBesideIt)
{
    const QString window = x.FindWindow(QStringLiteral("Quendel Desktop"));
    ASSERT_FALSE(window.isEmpty()) << "no window titled \"Quendel Desktop\" appeared";
    ASSERT_TRUE(WaitUntil([&] { return isActive(window); }));
    // xdotool takes the name as a pattern: the anchors keep "Quendel Desktop" from matching
    // "Quendel Desktop (hall)" too. It prints one id per line.
    const auto visibleWindows = [&](const QString& title) {
        return x
            .Run(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                  QStringLiteral("--name"), QStringLiteral("^%1$").arg(title)})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    x.Run(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), window});
    // The window must be gone first, or the later check that it is active could pass without the
    // second start doing anything.
    ASSERT_TRUE(
        WaitUntil([&] { return visibleWindows(QStringLiteral("Quendel Desktop")).isEmpty(); }));

    QProcess second;
    // The same display and link settings as the first desktop. The output channels are not
    // forwarded here, so standard error can be read below.
    second.setProcessEnvironment(desktop.processEnvironment());
    second.start(QStringLiteral(QUENDEL_DESKTOP), {});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("already running"));
    EXPECT_TRUE(WaitUntil([&] { return isActive(window); })) << "the first window came back";
    // The same single id: the old window was shown again and no other opened under that title.
    EXPECT_EQ(visibleWindows(QStringLiteral("Quendel Desktop")), QStringList{window});

    // A deliberate second desktop has its own window.
    QProcess beside;
    beside.setProcessEnvironment(desktop.processEnvironment());
    beside.setProcessChannelMode(QProcess::ForwardedChannels);
    beside.start(QStringLiteral(QUENDEL_DESKTOP),
                 {QStringLiteral("--instance"), QStringLiteral("hall")});
    EXPECT_FALSE(x.FindWindow(QStringLiteral("Quendel Desktop (hall)")).isEmpty());
    EXPECT_EQ(beside.state(), QProcess::Running);
    beside.terminate();
    EXPECT_TRUE(beside.waitForFinished(10000));
}

// Started from the menu there is no terminal: a start-up error shows in a dialog as well.
TEST(RealStart, AStartErrorFromTheMenuShowsInADialog)
{
    // No fixture here, as SetUp would start a desktop without these arguments. The session is
    // again declared before the process.
    TXSession x;
    if (!x.Failure().isEmpty())
        GTEST_SKIP() << "no X server for this test: " << x.Failure().toStdString();
    QProcess desktop;
    desktop.setProcessEnvironment(x.Environment());
    // Arguments go as a list with no shell between, so "not a port" arrives as one value.
    desktop.start(
        QStringLiteral(QUENDEL_DESKTOP),
        {QStringLiteral("--error-dialog"), QStringLiteral("--port"), QStringLiteral("not a port")});
    const QString dialog = x.FindWindow(QStringLiteral("Quendel Desktop cannot start"));
    ASSERT_FALSE(dialog.isEmpty())
        << "no dialog; the desktop said: " << desktop.readAllStandardError().toStdString();
    // --sync holds the chained key press back until the dialog is active, so Return goes to it and
    // not to another window.
    x.Run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                      dialog, QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(desktop.waitForFinished(10000));
    EXPECT_EQ(desktop.exitCode(), 1);
    EXPECT_TRUE(desktop.readAllStandardError().contains("port")) << "and on standard error";
}

} // namespace
