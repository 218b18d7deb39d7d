// The main window on Qt's offscreen platform: layout, the scene's lifetime, painting as pixels,
// and full-screen mode.
#include "formMain.h"
#include "scenepixels.h"
#include "linktestsettings.h"
#include "paintsurface.h"
#include "uScene.h"

#include <QAbstractButton>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr QRgb kGreen = 0xFF008000;

TSceneAction control(TSceneActionType type, std::uint64_t data = 0)
{
    return {type, data, {}, 0};
}

TSceneAction stroke(std::vector<TPointF> points)
{
    const auto count = static_cast<std::uint32_t>(points.size());
    return {saFreehand, 0, std::move(points), count};
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->type() == QEvent::Paint;
        return false;
    }
};

class MainWindow : public ::testing::Test
{
protected:
    MainWindow() : window(LoopbackLinkSettings())
    {
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    QImage expected(QSize clientSize) { return RenderedScene(*window.Scene(), clientSize); }
    QImage shown() { return window.grab().toImage().convertToFormat(QImage::Format_RGB32); }

    void pressKey(int key)
    {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&window, &press);
        EXPECT_FALSE(press.isAccepted()) << "the window consumed key " << key;
    }

    TfrmMain window;
};

TEST_F(MainWindow, LayoutAtStart)
{
    EXPECT_EQ(frmMain, &window);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quendel Desktop"));
    EXPECT_EQ(window.size(), QSize(640, 480));
    EXPECT_FALSE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window.pnlControl->geometry(), QRect(0, 0, 640, 49));
    EXPECT_EQ(window.btnFullScreen->geometry(), QRect(0, 0, 89, 49));
    EXPECT_EQ(window.btnFullScreen->text(), QStringLiteral("Full Screen"));
    EXPECT_EQ(window.btnFullScreen->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(window.viewport->geometry(), QRect(0, 49, 640, 431));
    EXPECT_EQ(window.viewport->ClipRect(), (TRectF{0, 0, 640, 431}));
    EXPECT_FALSE(window.FullScreenMode());
}

TEST_F(MainWindow, SurfaceStartsGreen)
{
    const QImage image = shown();
    for (QPoint p : {QPoint(0, 49), QPoint(639, 479), QPoint(320, 240), QPoint(100, 60)})
        EXPECT_EQ(image.pixel(p), kGreen) << p.x() << "," << p.y();
    EXPECT_NE(image.pixel(300, 20), kGreen) << "the strip is not part of the surface";
}

TEST_F(MainWindow, StrokeScalesToTheClientAreaAndLosesTheBottomStrip)
{
    window.Scene()->AddAction(control(saStrokeColor, 0xFFFF0000));
    window.Scene()->AddAction(control(saPenWidth, 3));
    window.Scene()->AddAction(stroke({{0.1f, 0.1f}, {0.9f, 0.5f}, {0.5f, 0.99f}}));
    window.viewport->update();
    QApplication::processEvents();

    const QImage reference = expected(window.size());
    const QImage image = shown();
    // The surface shows the client-sized picture from its own origin, cut 49 rows short.
    EXPECT_EQ(DifferingPixels(image.copy(0, 49, 640, 431), reference.copy(0, 0, 640, 431)), 0);
    EXPECT_EQ(image.pixel(64, 49 + 48), 0xFFFF0000u) << "(0.1, 0.1) of 640 x 480";
}

TEST_F(MainWindow, ResizingRescalesTheDrawing)
{
    window.Scene()->AddAction(stroke({{0, 0.5f}, {1, 0.5f}}));
    window.resize(400, 300);
    QTRY_COMPARE(window.viewport->size(), QSize(400, 251));
    EXPECT_EQ(DifferingPixels(shown().copy(0, 49, 400, 251),
                              expected(QSize(400, 300)).copy(0, 0, 400, 251)),
              0);
}

TEST_F(MainWindow, InvalidationsBeforeAPaintAreServedByOnePass)
{
    QApplication::processEvents();
    PaintCounter paints(window.viewport);
    for (int i = 0; i < 10; ++i)
        window.viewport->update();
    QTRY_COMPARE(paints.count, 1);
    QTest::qWait(50);
    EXPECT_EQ(paints.count, 1);
}

TEST_F(MainWindow, PaintWithoutASceneDrawsNothing)
{
    window.FormDestroy();
    EXPECT_EQ(window.Scene(), nullptr);
    const QImage image = shown();
    EXPECT_EQ(image.pixel(320, 240), 0xFFFFFFFFu) << "only the surface's own white fill";
    window.FormCreate();
    EXPECT_EQ(shown().pixel(320, 240), kGreen);
}

TEST_F(MainWindow, FullScreenAndBack)
{
    window.move(30, 40);
    QTRY_COMPARE(window.pos(), QPoint(30, 40));
    const QRect before = window.frameGeometry();
    window.Scene()->AddAction(stroke({{0, 1}, {1, 0}}));

    pressKey(Qt::Key_Escape); // windowed: nothing happens
    EXPECT_EQ(window.frameGeometry(), before);

    QTest::mouseClick(window.btnFullScreen, Qt::LeftButton);
    ASSERT_TRUE(window.FullScreenMode());
    const QRect screen = window.screen()->geometry();
    QTRY_COMPARE(window.geometry(), screen);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window.pnlControl->isVisible());
    QTRY_COMPARE(window.viewport->geometry(), QRect(QPoint(0, 0), screen.size()));
    EXPECT_EQ(window.viewport->ClipRect().Bottom, float(screen.height()));
    EXPECT_EQ(DifferingPixels(shown(), expected(screen.size())), 0)
        << "the drawing fills the screen";

    // A second click (were the button reachable) and other keys change nothing.
    window.btnFullScreen->click();
    for (int key : {Qt::Key_A, Qt::Key_Return, Qt::Key_F11, Qt::Key_Space})
        pressKey(key);
    EXPECT_TRUE(window.FullScreenMode());

    pressKey(Qt::Key_Escape);
    EXPECT_FALSE(window.FullScreenMode());
    QTRY_COMPARE(window.frameGeometry(), before);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window.isMaximized());
    EXPECT_TRUE(window.pnlControl->isVisible());
    QTRY_COMPARE(window.viewport->geometry(), QRect(0, 49, 640, 431));
}

TEST(ComputerName, EnvironmentFirstThenHostName)
{
    const QByteArray saved = qgetenv("COMPUTERNAME");
    const bool wasSet = qEnvironmentVariableIsSet("COMPUTERNAME");
    qputenv("COMPUTERNAME", "DRAWING-ROOM");
    EXPECT_EQ(TfrmMain::ComputerName(), QStringLiteral("DRAWING-ROOM"));
    qunsetenv("COMPUTERNAME");
    EXPECT_FALSE(TfrmMain::ComputerName().isEmpty());
    EXPECT_EQ(TfrmMain::ComputerName(), QSysInfo::machineHostName());
    if (wasSet)
        qputenv("COMPUTERNAME", saved);
}

} // namespace
