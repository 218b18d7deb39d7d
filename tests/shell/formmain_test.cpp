// The main window on Qt's offscreen platform, in the desktop as the program puts it together:
// layout, painting the scene it is given as pixels, full-screen mode and the status it shows.
#include "desktopapp.h"
#include "desktopname.h"
#include "desktoproom.h"
#include "desktopsession.h"
#include "formMain.h"
#include "linkcertificate.h"
#include "linktestsupport.h"
#include "paintsurface.h"
#include "roompanel.h"
#include "sceneactions.h"
#include "scenepixels.h"
#include "scenereceiver.h"
#include "transientnotice.h"
#include "uScene.h"

#include <QAbstractButton>
#include <QAction>
#include <QDebug>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr QRgb kGreen = 0xFF008000;

// Serves events until value() equals expected or five seconds pass. (QTRY_COMPARE would report a
// failure to Qt Test, which GoogleTest does not hear.)
template <typename Value, typename T>
::testing::AssertionResult becomes(Value value, const T& expected)
{
    if (QTest::qWaitFor([&] { return value() == expected; }))
        return ::testing::AssertionSuccess();
    QString text;
    QDebug(&text).nospace() << "still " << value() << ", not " << expected;
    return ::testing::AssertionFailure() << text.toStdString();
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
    MainWindow() : desktop(LoopbackSettings(FreeUdpPort())), window(desktop.Window())
    {
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // What the link does to the drawing: apply one action a peer sent, or clear it.
    void apply(const TSceneAction& action, const TInputSender& sender = {})
    {
        desktop.Session().Receiver()->Apply(action, sender);
    }
    void clear() { desktop.Session().Receiver()->Clear(); }

    QImage expected(QSize clientSize) { return RenderedScene(*window.Scene(), clientSize); }
    QImage shown() { return window.grab().toImage().convertToFormat(QImage::Format_RGB32); }

    void pressKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent press(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(&window, &press);
        EXPECT_FALSE(press.isAccepted()) << "the window consumed key " << key;
    }

    TDesktopApp desktop;
    TfrmMain& window;
};

TEST_F(MainWindow, LayoutAtStart)
{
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
    for (const TSceneAction& action : {Control(saStrokeColor, 0xFFFF0000), Control(saPenWidth, 3),
                                       Stroke({{0.1f, 0.1f}, {0.9f, 0.5f}, {0.5f, 0.99f}})})
        apply(action);

    const QImage reference = expected(window.size());
    const QImage image = shown();
    // The surface shows the client-sized picture from its own origin, cut 49 rows short.
    EXPECT_EQ(DifferingPixels(image.copy(0, 49, 640, 431), reference.copy(0, 0, 640, 431)), 0);
    EXPECT_EQ(image.pixel(64, 49 + 48), 0xFFFF0000u) << "(0.1, 0.1) of 640 x 480";
}

TEST_F(MainWindow, ALaserPointerShowsOverTheDrawingForAMomentAndNeverInIt)
{
    apply(Stroke({{0, 0.25f}, {1, 0.25f}}));
    const TInputSender presenter{TSenderId::OfWebPad("presenter"), "Pad"};
    TSceneAction laser = Stroke({{0.4f, 0.5f}, {0.5f, 0.5f}});
    laser.Action = saLaser;
    apply(laser, presenter);

    // The dot is where the pointer went last, on the surface (x 320, y 240 of the canvas), red
    // around a lighter core.
    const auto red = [this] {
        const QRgb dot = shown().pixel(320, 49 + 240 + 4);
        return qRed(dot) > 200 && qGreen(dot) < 120 && qBlue(dot) < 120;
    };
    EXPECT_TRUE(becomes(red, true));
    EXPECT_EQ(window.Scene()->ActionCount(), 1u) << "the laser is not in the drawing";
    EXPECT_EQ(expected(window.size()).pixel(320, 240), kGreen) << "nor in a picture of it";

    // A second after its last move the pointer is gone, and the surface shows the drawing alone.
    QTest::qWait(1500);
    EXPECT_EQ(DifferingPixels(shown().copy(0, 49, 640, 431),
                              expected(window.size()).copy(0, 0, 640, 431)),
              0);
}

TEST_F(MainWindow, ResizingRescalesTheDrawing)
{
    apply(Stroke({{0, 0.5f}, {1, 0.5f}}));
    window.resize(400, 300);
    ASSERT_TRUE(becomes([&] { return window.viewport->size(); }, QSize(400, 251)));
    EXPECT_EQ(DifferingPixels(shown().copy(0, 49, 400, 251),
                              expected(QSize(400, 300)).copy(0, 0, 400, 251)),
              0);
}

// What the link does reaches the screen by the window's own paint passes, several changes made
// before a pass all served by that one pass.
TEST_F(MainWindow, ChangesBeforeAPaintAreServedByOnePass)
{
    QApplication::processEvents();
    PaintCounter paints(window.viewport);
    auto onScreen = [&] {
        // The platform's copy of the window: what the last paint pass left, not a fresh render.
        return window.screen()
            ->grabWindow(window.winId())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };

    for (const TSceneAction& action :
         {Control(saBackColor, 0xFF0000FF), Control(saStrokeColor, 0xFFFFFFFF),
          Stroke({{0, 0.5f}, {1, 0.5f}}), Stroke({{0.5f, 0}, {0.5f, 1}})})
        apply(action);
    ASSERT_TRUE(becomes([&] { return paints.count; }, 1));
    QTest::qWait(50);
    EXPECT_EQ(paints.count, 1);
    EXPECT_EQ(DifferingPixels(onScreen().copy(0, 49, 640, 431),
                              expected(window.size()).copy(0, 0, 640, 431)),
              0);

    clear();
    clear();
    ASSERT_TRUE(becomes([&] { return paints.count; }, 2));
    const QImage cleared = onScreen();
    EXPECT_EQ(cleared.pixel(320, 49 + 240), kGreen) << "the crossing of the strokes";
    EXPECT_EQ(cleared.pixel(10, 60), kGreen) << "the blue background";
}

// A window paints only the scene it is given: without one, the surface's own fill, whatever the
// scene it had goes through.
TEST_F(MainWindow, PaintWithoutASceneDrawsNothing)
{
    window.SetScene(nullptr);
    EXPECT_EQ(window.Scene(), nullptr);
    apply(Stroke({{0, 0}, {1, 1}}));
    clear();
    EXPECT_EQ(window.Scene(), nullptr) << "the link cannot bring a scene back";
    const QImage image = shown();
    EXPECT_EQ(image.pixel(320, 240), 0xFFFFFFFFu) << "only the surface's own white fill";
    window.SetScene(desktop.Session().Scene());
    EXPECT_FALSE(window.FullScreenMode());
    EXPECT_EQ(shown().pixel(320, 240), kGreen);
}

// The window alone, with no link behind it, paints whatever scene it is handed, as it changes.
TEST(BareWindow, PaintsTheSceneItIsGiven)
{
    TfrmMain window;
    TScene scene;
    scene.AddAction(Control(saBackColor, 0xFF0000FF));
    window.SetScene(&scene);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto surface = [&] {
        return window.viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    EXPECT_EQ(DifferingPixels(surface(), RenderedScene(scene, window.size()).copy(0, 0, 640, 431)),
              0);

    scene.AddAction(Stroke({{0, 0.5f}, {1, 0.5f}}));
    window.ActionApplied();
    EXPECT_EQ(DifferingPixels(surface(), RenderedScene(scene, window.size()).copy(0, 0, 640, 431)),
              0);
    window.SetScene(nullptr);
}

TEST_F(MainWindow, FullScreenAndBack)
{
    window.move(30, 40);
    ASSERT_TRUE(becomes([&] { return window.pos(); }, QPoint(30, 40)));
    const QRect before = window.frameGeometry();
    apply(Stroke({{0, 1}, {1, 0}}));
    // Keys that never switch the mode; Escape only leaves it.
    const QList<int> otherKeys = {Qt::Key_A, Qt::Key_Return, Qt::Key_F11, Qt::Key_Space};

    for (int key : otherKeys + QList<int>{Qt::Key_Escape})
        pressKey(key);
    EXPECT_FALSE(window.FullScreenMode());
    EXPECT_EQ(window.frameGeometry(), before);

    QTest::mouseClick(window.btnFullScreen, Qt::LeftButton);
    ASSERT_TRUE(window.FullScreenMode());
    const QRect screen = window.screen()->geometry();
    ASSERT_TRUE(becomes([&] { return window.geometry(); }, screen));
    EXPECT_TRUE(window.isVisible());
    // The re-created window still has the keyboard. (QApplication's active window is left empty
    // here: the offscreen platform never reports losing the focus, so never its return.)
    EXPECT_EQ(QGuiApplication::focusWindow(), window.windowHandle());
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window.pnlControl->isVisible());
    ASSERT_TRUE(
        becomes([&] { return window.viewport->geometry(); }, QRect(QPoint(0, 0), screen.size())));
    EXPECT_EQ(window.viewport->ClipRect(),
              (TRectF{0, 0, float(screen.width()), float(screen.height())}));
    // The surface: a notice may be over it for a moment.
    EXPECT_EQ(
        DifferingPixels(window.viewport->grab().toImage().convertToFormat(QImage::Format_RGB32),
                        expected(screen.size())),
        0)
        << "the drawing fills the screen";

    // A second click (were the button reachable) and other keys change nothing.
    window.btnFullScreen->click();
    for (int key : otherKeys)
        pressKey(key);
    EXPECT_TRUE(window.FullScreenMode());
    EXPECT_EQ(window.geometry(), screen);

    // Escape, shift keys playing no part, from the platform to whatever has the keyboard.
    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_FALSE(window.FullScreenMode());
    ASSERT_TRUE(becomes([&] { return window.frameGeometry(); }, before));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(QGuiApplication::focusWindow(), window.windowHandle());
    EXPECT_FALSE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window.isMaximized());
    EXPECT_TRUE(window.pnlControl->isVisible());
    ASSERT_TRUE(becomes([&] { return window.viewport->geometry(); }, QRect(0, 49, 640, 431)));
}

TEST_F(MainWindow, SaysWhatToDoUntilTheFirstDrawingArrives)
{
    EXPECT_TRUE(window.lblHint->isVisible());
    EXPECT_TRUE(window.lblHint->text().contains(QStringLiteral("quendel-peer demo")));
    EXPECT_GE(window.lblHint->x(), window.btnFullScreen->geometry().right());
    apply(Stroke({{0, 0}, {1, 1}}));
    EXPECT_FALSE(window.lblHint->isVisible());
}

TEST_F(MainWindow, FullScreenSaysForAMomentHowToLeaveIt)
{
    EXPECT_FALSE(window.Notice->isVisible());
    QTest::mouseClick(window.btnFullScreen, Qt::LeftButton);
    ASSERT_TRUE(becomes([&] { return window.geometry(); }, window.screen()->geometry()));
    EXPECT_TRUE(window.Notice->isVisible());
    EXPECT_EQ(window.Notice->text(), QStringLiteral("Press Esc to leave full screen"));
    EXPECT_LE(std::abs(window.Notice->geometry().center().x() - window.width() / 2), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.Notice->isVisible(); }, 10000));
    // It was over the drawing, never in it.
    EXPECT_EQ(DifferingPixels(shown(), expected(window.size())), 0);
}

// From the first to the last row of `image` where a pixel is not `background`; 0 for none.
int InkHeight(const QImage& image, QRgb background)
{
    int first = -1;
    int last = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != background) {
                first = first < 0 ? y : first;
                last = y;
                break;
            }
        }
    }
    return first < 0 ? 0 : last - first + 1;
}

// Whether a character would break a line, reorder it or hide itself.
bool Misleads(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// A peer names itself: whatever its text holds (lines, separators, direction overrides), the strip
// shows the pairing's own code where the text cannot reach, and the text as one line after it.
class PairingStrip : public MainWindow, public ::testing::WithParamInterface<const char16_t*>
{};

TEST_P(PairingStrip, ShowsTheRealCodeWhateverThePeerCallsItself)
{
    TLogCapture log(QStringLiteral("quendel.link"));
    TTestNode peer(QStringLiteral("Pad"), QStringLiteral("Pad"), LoopbackSettings(0));
    peer.Manager.SetText(QString::fromUtf16(GetParam()));
    const TTetheringManagerInfo where{
        {}, {}, QHostAddress::LocalHost, desktop.Session().Manager()->Port()};
    ASSERT_TRUE(OffMainThread([&] { return peer.Manager.PairManager(where); }));
    const auto* code = window.findChild<QLabel*>(QStringLiteral("lblPairingCode"));
    const auto* name = window.findChild<QLabel*>(QStringLiteral("lblPairing"));
    ASSERT_TRUE(code && name);
    ASSERT_TRUE(WaitUntil([&] { return code->isVisible() && name->isVisible(); }));

    const QString real =
        VerificationCode(desktop.Session().Manager()->Fingerprint(), peer.Manager.Fingerprint());
    EXPECT_EQ(code->text(), QStringLiteral("Verification code ") + real);
    EXPECT_TRUE(window.pnlControl->rect().contains(code->geometry()));
    EXPECT_GT(name->x(), code->geometry().right()) << "the name comes after the code";
    EXPECT_FALSE(std::any_of(name->text().cbegin(), name->text().cend(), Misleads))
        << name->text().toStdString();
    // The desktop's log names the peer as one line too.
    const QStringList lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [&](const QString& line) {
        return line.contains(QStringLiteral("(verification code %1)").arg(real));
    })) << lines.join(QLatin1Char('\n')).toStdString();
    for (const QString& line : lines)
        EXPECT_FALSE(std::any_of(line.cbegin(), line.cend(), Misleads)) << line.toStdString();
    const QImage strip = shown();
    const QImage nameShown = strip.copy(QRect(name->mapTo(&window, QPoint()), name->size()));
    const int inkHeight = InkHeight(nameShown, window.pnlControl->palette().window().color().rgb());
    EXPECT_GT(inkHeight, 0) << "the name shows";
    EXPECT_LT(inkHeight, name->fontMetrics().lineSpacing() + 2)
        << "the name is one line: " << name->text().toStdString();

    // The strip's pixels where the code is are those of the code alone.
    QLabel alone(code->text());
    alone.setFont(code->font());
    alone.setPalette(window.pnlControl->palette());
    alone.setAutoFillBackground(true);
    alone.resize(code->size());
    const QImage expectedCode = alone.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(strip.copy(QRect(code->mapTo(&window, QPoint()), code->size())), expectedCode);
}

INSTANTIATE_TEST_SUITE_P(
    PeerTexts, PairingStrip,
    ::testing::Values(u"Pad",
                      // 43 bytes: a forged code pushing the real one out of sight.
                      u"Pad paired \u2014 verification code 000000\n\n\n\n\n",
                      u"\u202e\u2066000000\u2028\u2029\r\n\u200b\u200f\u061c\u202a\u2069"));

TEST_F(MainWindow, InARoomTheStripAndItsPanelShowTheRoomAndItsJoinLine)
{
    const auto* button = window.findChild<QAbstractButton*>(QStringLiteral("btnRoom"));
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isVisible());
    EXPECT_TRUE(desktop.RoomControls().JoinAction()->isVisible());
    EXPECT_FALSE(desktop.RoomControls().LeaveAction()->isVisible());

    // No broker answers there: the room stays joining, which is all the window needs.
    TRoomSettings room;
    room.Broker = *TMqttUrl::Parse(QStringLiteral("mqtt://room4:pw@127.0.0.1:1"));
    room.Name = QStringLiteral("Room 4");
    room.Secret = TRoomSettings::NewSecret();
    desktop.Session().JoinRoom(room);
    EXPECT_TRUE(button->isVisible());
    EXPECT_TRUE(button->text().startsWith(QStringLiteral("Room “Room 4”: ")))
        << button->text().toStdString();
    EXPECT_FALSE(desktop.RoomControls().JoinAction()->isVisible());
    EXPECT_TRUE(desktop.RoomControls().LeaveAction()->isVisible());

    QTest::mouseClick(const_cast<QAbstractButton*>(button), Qt::LeftButton);
    const auto* line = window.findChild<QLabel*>(QStringLiteral("roomJoinLine"));
    const auto* code = window.findChild<QLabel*>(QStringLiteral("roomCode"));
    ASSERT_NE(line, nullptr);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(line->text(), room.JoinLine());
    EXPECT_FALSE(code->pixmap().isNull());

    desktop.RoomControls().LeaveAction()->trigger();
    EXPECT_FALSE(button->isVisible());
    EXPECT_TRUE(desktop.RoomControls().JoinAction()->isVisible());
}

// "Join a room..." asks for the room in a dialog and the desktop joins it; with no secret given
// the room gets a new one, which its join line carries.
TEST_F(MainWindow, JoinARoomAsksForTheRoomAndTheDesktopJoinsIt)
{
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<TRoomDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        poll.stop();
        dialog->RoomEdit->setText(QStringLiteral("Room 5"));
        dialog->BrokerEdit->setText(QStringLiteral("mqtt://room5:pw@127.0.0.1:1"));
        dialog->accept();
    });
    poll.start(10);
    desktop.RoomControls().JoinAction()->trigger();

    const TDesktopRoom* room = desktop.Session().Room();
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->Name(), QStringLiteral("Room 5"));
    EXPECT_TRUE(room->JoinLine().contains(QStringLiteral("room=Room%205&secret=")));
    EXPECT_EQ(room->JoinLine().section(QStringLiteral("secret="), 1).size(), 43) << "a new secret";
    const auto* button = window.findChild<QAbstractButton*>(QStringLiteral("btnRoom"));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    EXPECT_TRUE(button->text().startsWith(QStringLiteral("Room “Room 5”: ")))
        << button->text().toStdString();
    EXPECT_TRUE(desktop.RoomControls().LeaveAction()->isVisible());
}

TEST(ComputerName, EnvironmentFirstThenHostName)
{
    const QByteArray saved = qgetenv("COMPUTERNAME");
    const bool wasSet = qEnvironmentVariableIsSet("COMPUTERNAME");
    qputenv("COMPUTERNAME", "DRAWING-ROOM");
    EXPECT_EQ(DesktopName::ComputerName(), QStringLiteral("DRAWING-ROOM"));
    qunsetenv("COMPUTERNAME");
    EXPECT_FALSE(DesktopName::ComputerName().isEmpty());
    EXPECT_EQ(DesktopName::ComputerName(), QSysInfo::machineHostName());
    if (wasSet)
        qputenv("COMPUTERNAME", saved);
}

} // namespace
