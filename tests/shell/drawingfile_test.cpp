// What the viewer keeps of a drawing: the picture Ctrl+S saves, and a recording when the disk
// under it fills.
#include "desktopapp.h"
#include "desktopsession.h"
#include "formMain.h"
#include "linktestsupport.h"
#include "paintsurface.h"
#include "recordingformat.h"
#include "rendercache.h"
#include "sceneactions.h"
#include "scenepicture.h"
#include "scenepixels.h"
#include "scenereceiver.h"
#include "scenerecorder.h"
#include "transientnotice.h"

#include <QAction>
#include <QFileDialog>
#include <QPainter>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace {

// Coordinates are fractions of the picture's width and height. A colour or width holds for the
// strokes after it, so the first stroke is red and the second cyan, both 9 wide.
const std::vector<TSceneAction> kDrawing = {
    Control(saBackColor, 0xFF101830),
    Control(saStrokeColor, 0xFFFF0000),
    Control(saPenWidth, 9),
    Stroke({{0.1f, 0.1f}, {0.9f, 0.1f}, {0.9f, 0.97f}}),
    Control(saStrokeColor, 0xFF00FFFF),
    Stroke({{0.05f, 0.99f}, {0.95f, 0.92f}}), // in the bottom band the strip hides
};

// Runs the whole viewer in this process and feeds its receiver directly, with no peer or
// connection between a test and the drawing.
class DrawingFiles : public ::testing::Test
{
protected:
    // The references point into desktop, which is declared first and therefore built before they
    // are bound. The window must be exposed before a test grabs its surface or sends it keys.
    DrawingFiles()
        : desktop(LoopbackSettings(FreeUdpPort())), window(desktop.Window()),
          receiver(*desktop.Session().Receiver()), recorder(desktop.Recorder())
    {
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    void draw(const std::vector<TSceneAction>& actions)
    {
        for (const TSceneAction& action : actions)
            receiver.Apply(action);
    }
    // Grabs the viewport alone, which is shorter than the window by the strip. The fixed format
    // lets its pixels be compared with the converted pictures.
    QImage surface()
    {
        return window.viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    TDesktopApp desktop;
    TfrmMain& window;
    TSceneReceiver& receiver;
    TSceneRecorder& recorder;
};

TEST_F(DrawingFiles, CtrlSSavesTheWholeSurfaceTheDrawingIsScaledTo)
{
    draw(kDrawing);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("board.png"));
    // A home of our own, with a pictures folder.
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(dir.path()));
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    ASSERT_TRUE(QDir().mkpath(pictures));
    QString offered;
    // The key press below does not return until the modal dialog is closed, so a timer has to
    // answer it from inside the dialog's own event loop. Ticks before the dialog is up do nothing.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        poll.stop();
        // The offered name has to be read before selectFile replaces it with the test's own path.
        offered = dialog->selectedFiles().value(0);
        dialog->selectFile(path);
        // QFileDialog's accept is protected, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    poll.start(10);
    QTest::keyClick(&window, Qt::Key_S, Qt::ControlModifier);

    // The default: a dated name in the user's pictures folder.
    const QFileInfo offeredFile(offered);
    EXPECT_EQ(
        offeredFile.absolutePath(),
        QDir(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)).absolutePath());
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral("^Quendel \\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d\\.png$"))
                    .match(offeredFile.fileName())
                    .hasMatch())
        << offered.toStdString();

    // The picture is the client area's size; the surface shows its top, the strip hides the
    // bottom band, which the picture keeps.
    const QImage saved = QImage(path).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(saved.size(), window.size());
    const QImage shown = surface();
    EXPECT_EQ(DifferingPixels(saved.copy(QRect(QPoint(0, 0), shown.size())), shown), 0);
    EXPECT_EQ(DifferingPixels(saved, RenderedScene(*window.Scene(), window.size())), 0);
    // The cyan stroke runs from y 0.99 to 0.92, so halfway across it is at 0.955. Its blue is 255
    // against 48 in the background, which makes 200 a clear divide.
    const QRgb bottomStroke = saved.pixel(window.width() / 2, int(window.height() * 0.955));
    EXPECT_GT(qBlue(bottomStroke), 200) << "the band under the surface is missing";
    // The window says where the picture went.
    EXPECT_TRUE(window.Notice->isVisible());
    EXPECT_EQ(window.Notice->text(), QStringLiteral("Saved board.png"));
}

TEST_F(DrawingFiles, AnSvgPictureAtAGivenSizePaintsLikeThePng)
{
    draw(kDrawing);
    QTemporaryDir dir;
    const QSize size(300, 200);
    const QString path = dir.filePath(QStringLiteral("board.svg"));
    QString error;
    ASSERT_TRUE(SaveScenePicture(*window.Scene(), size, path, error)) << error.toStdString();

    QSvgRenderer svg(path);
    ASSERT_TRUE(svg.isValid());
    EXPECT_EQ(svg.viewBox(), QRect(QPoint(0, 0), size));
    QImage painted(size, QImage::Format_RGB32);
    QPainter painter(&painted);
    svg.render(&painter);
    painter.end();
    // Vector and raster edges are antialiased differently; the rest must be the same.
    const QImage png = RenderSceneImage(*window.Scene(), size, 1.0, QImage::Format_RGB32);
    // With 300 by 200 pixels, fewer than 1200 may differ, which is 2 percent of the picture.
    EXPECT_LT(DifferingPixels(painted, png, 48), size.width() * size.height() / 50);
}

// Ink and the places an eraser went are in both kinds of picture.
TEST_F(DrawingFiles, PicturesShowInkAndErasedPlaces)
{
    draw(kDrawing);
    TSceneAction ink{saInk, ifBegins | ifEnds, {{0.2f, 0.5f}, {0.5f, 0.45f}, {0.8f, 0.5f}}, 3};
    // One pressure for each of the three points, with the full value at the middle one, where the
    // test samples the ink.
    ink.Pressures = {0.3f, 1.0f, 0.3f};
    TSceneAction eraser{saEraser, ifBegins | ifEnds, {{0.9f, 0.05f}, {0.9f, 0.3f}}, 2};
    // The eraser comes last and runs down x 0.9 from y 0.05 to 0.3, over the upper part of the red
    // stroke's vertical side, which goes on to 0.97.
    draw({Control(saStrokeColor, 0xFF00FF00), Control(saPenWidth, 30), ink, eraser});
    QTemporaryDir dir;
    const QSize size(300, 200);
    QString error;
    const QString pngPath = dir.filePath(QStringLiteral("board.png"));
    const QString svgPath = dir.filePath(QStringLiteral("board.svg"));
    ASSERT_TRUE(SaveScenePicture(*window.Scene(), size, pngPath, error)) << error.toStdString();
    ASSERT_TRUE(SaveScenePicture(*window.Scene(), size, svgPath, error)) << error.toStdString();

    QImage svg(size, QImage::Format_RGB32);
    QPainter painter(&svg);
    QSvgRenderer(svgPath).render(&painter);
    painter.end();
    const QImage png = QImage(pngPath).convertToFormat(QImage::Format_RGB32);
    // The samples are the fractions times 300 by 200: (150, 90) is the middle ink point at 0.5,
    // 0.45; (270, 20) is the red corner at 0.9, 0.1, within the eraser's path; (270, 100) is at y
    // 0.5, below its end.
    for (const QImage& picture : {png, svg}) {
        EXPECT_EQ(picture.pixel(150, 90), 0xFF00FF00) << "ink";
        EXPECT_EQ(picture.pixel(270, 20), 0xFF101830) << "the red stroke, erased";
        EXPECT_EQ(picture.pixel(270, 100), 0xFFFF0000) << "the red stroke past the eraser";
    }
}

// A tmpfs of a few pages, mounted for one test (as root) and gone after it.
class SmallDisk
{
public:
    // A failed mount is kept as text instead of failing here, so that the test can skip itself
    // where it lacks the rights.
    SmallDisk()
    {
        if (::mount("tmpfs", QFile::encodeName(fDir.path()).constData(), "tmpfs", 0, "size=16k") ==
            0)
            fMounted = true;
        else
            fFailure = QString::fromLocal8Bit(std::strerror(errno));
    }
    // Unmounts before fDir, destroyed after this body, removes the folder, which cannot be deleted
    // while it is a mount point. MNT_DETACH lets the unmount go through even if a file on it is
    // still open.
    ~SmallDisk()
    {
        if (fMounted)
            ::umount2(QFile::encodeName(fDir.path()).constData(), MNT_DETACH);
    }
    // Empty when the mount succeeded.
    QString Failure() const { return fFailure; }
    QString FilePath(const QString& name) const { return fDir.filePath(name); }

private:
    QTemporaryDir fDir;
    bool fMounted = false;
    QString fFailure;
};

TEST_F(DrawingFiles, AFullDiskStopsTheRecordingOnceAndTheDrawingGoesOn)
{
    SmallDisk disk;
    if (!disk.Failure().isEmpty())
        GTEST_SKIP() << "cannot mount a small tmpfs (needs root): " << disk.Failure().toStdString();
    const QString path = disk.FilePath(QStringLiteral("lesson.qrec"));
    QString error;
    ASSERT_TRUE(recorder.Start(path, false, error)) << error.toStdString();
    QSignalSpy failed(&recorder, &TSceneRecorder::Failed);

    // Strokes of 300 points, about 2.4 kB each, until the disk is full, and as many after.
    std::vector<TPointF> points;
    // A zigzag between y 0.5 and 0.8. At 8 bytes a point a stroke takes 2400 bytes, so 16 kB has
    // room for about six.
    for (int i = 0; i < 300; ++i)
        points.push_back({float(i) / 300, 0.5f + 0.3f * float(i % 2)});
    int drawn = 0;
    auto drawStroke = [&] {
        receiver.Apply(Stroke(points));
        ++drawn;
    };
    // The limit of 100 ends the loop if no failure is ever reported. The short wait lets pending
    // events run between strokes.
    while (failed.isEmpty() && drawn < 100) {
        drawStroke();
        QTest::qWait(1);
    }
    ASSERT_EQ(failed.size(), 1) << "a 16 kB disk took " << drawn << " strokes";
    EXPECT_FALSE(recorder.IsRecording());
    EXPECT_FALSE(recorder.RecordAction()->isChecked());
    const int atFailure = drawn;
    // As many strokes again, now with the recording stopped: they must reach the drawing without a
    // second report.
    for (int i = 0; i < atFailure; ++i)
        drawStroke();
    draw({Control(saStrokeColor, 0xFFFFFF00), Stroke({{0, 0.1f}, {1, 0.1f}})});
    // A later round trip through the event loop: nothing more was said.
    QTest::qWait(0);
    EXPECT_EQ(failed.size(), 1);

    // The strokes before and after the failure, plus the colour and the last line: if the seventh
    // stroke failed, 2 * 7 + 2 = 16 actions.
    EXPECT_EQ(window.Scene()->ActionCount(), std::uint32_t(2 * atFailure + 2));
    // The window repaints through the event loop, so the comparison is repeated until it holds.
    // The expected picture is cropped to the part the viewport shows.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return DifferingPixels(
                   surface(),
                   RenderedScene(*window.Scene(), window.size()).copy(window.viewport->rect())) ==
               0;
    }));

    // The file holds whole records up to the full disk, in order.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::optional<TRecording> recording = ReadRecording(file.readAll(), error);
    ASSERT_TRUE(recording) << error.toStdString();
    EXPECT_GT(recording->Events.size(), 0u);
    // The stroke that met the full disk is not in the file, so there are fewer events than strokes
    // drawn by then.
    EXPECT_LT(recording->Events.size(), std::size_t(atFailure));
    for (const TRecordedEvent& event : recording->Events)
        EXPECT_EQ(event.Action, EncodeAction(Stroke(points)));
}

TEST_F(DrawingFiles, TheMenusRecordStartsADatedFileInTheFolderAndStopsIt)
{
    QTemporaryDir dir;
    // The folder does not exist yet, so starting the recording has to create it.
    const QString folder = dir.filePath(QStringLiteral("not yet made"));
    recorder.SetFolder(folder);
    QAction* record = recorder.RecordAction();
    ASSERT_TRUE(window.viewport->actions().contains(record));

    // One action does both: the first trigger starts the recording and the second stops it, with
    // the check mark following.
    record->trigger();
    ASSERT_TRUE(recorder.IsRecording());
    EXPECT_TRUE(record->isChecked());
    const QFileInfo file(recorder.FileName());
    EXPECT_EQ(file.absolutePath(), QDir(folder).absolutePath());
    EXPECT_TRUE(file.fileName().startsWith(QStringLiteral("Quendel ")));
    EXPECT_TRUE(file.fileName().endsWith(QStringLiteral(".qrec")));
    draw(kDrawing);
    receiver.Clear();

    record->trigger();
    EXPECT_FALSE(recorder.IsRecording());
    EXPECT_FALSE(record->isChecked());
    QFile written(file.filePath());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    QString error;
    const std::optional<TRecording> recording = ReadRecording(written.readAll(), error);
    ASSERT_TRUE(recording) << error.toStdString();
    // The six actions of kDrawing and the clear, which is a record of its own kind at the end:
    // seven events.
    ASSERT_EQ(recording->Events.size(), kDrawing.size() + 1);
    for (std::size_t i = 0; i < kDrawing.size(); ++i)
        EXPECT_EQ(recording->Events[i].Action, EncodeAction(kDrawing[i])) << i;
    EXPECT_EQ(recording->Events.back().Kind, TRecordKind::Clear);
}

// Two people drawing at once, one undoing below the other's strokes: the recording, read back
// onto a plain scene, makes the drawing the window shows, and names who caused each record.
TEST_F(DrawingFiles, ARecordingOfTwoSendersReplaysToTheSameDrawing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("together.qrec"));
    QString error;
    ASSERT_TRUE(recorder.Start(path, false, error)) << error.toStdString();
    const TInputSender red{TSenderId::OfWebPad("red"), "Red"};
    const TInputSender blue{TSenderId::OfWebPad("blue"), "Blue"};
    // Both senders change the stroke colour, so each must keep its own. Red's undo arrives after
    // blue's line at y 0.7 and takes back red's line at 0.5, which is not the newest in the
    // drawing.
    const std::pair<const TInputSender&, TSceneAction> sent[] = {
        {red, Control(saStrokeColor, 0xFFFF0000)},
        {red, Control(saPenWidth, 9)},
        {blue, Control(saStrokeColor, 0xFF0000FF)},
        {red, Stroke({{0.1f, 0.1f}, {0.9f, 0.1f}})},
        {blue, Stroke({{0.1f, 0.3f}, {0.9f, 0.3f}})},
        {red, Stroke({{0.1f, 0.5f}, {0.9f, 0.5f}})},
        {blue, Stroke({{0.1f, 0.7f}, {0.9f, 0.7f}})},
        {red, Control(saUndo)}, // below blue's last stroke
        {blue, Control(saBackColor, 0xFF101830)},
        {red, Stroke({{0.5f, 0.05f}, {0.5f, 0.95f}})},
        {blue, Control(saUndo)}, // below red's last stroke
        {blue, Stroke({{0.3f, 0.05f}, {0.3f, 0.95f}})},
    };
    for (const auto& [sender, action] : sent)
        receiver.Apply(action, sender);
    // The recording is stopped before the file is read back, so that everything sent is in it.
    recorder.Stop();

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::optional<TRecording> recording = ReadRecording(file.readAll(), error);
    ASSERT_TRUE(recording) << error.toStdString();
    // The replay goes straight onto a bare scene, without the receiver that sorted out the two
    // senders, so the recorded events alone must carry the result.
    TScene replayed;
    for (const TRecordedEvent& event : recording->Events) {
        EXPECT_TRUE(event.Sender == QLatin1String("Red") || event.Sender == QLatin1String("Blue"));
        ApplyRecordedEvent(event, replayed);
    }
    const TScene& shown = *window.Scene();
    // The loop below indexes both scenes by the shown count, so a difference has to end the test
    // here.
    ASSERT_EQ(replayed.ActionCount(), shown.ActionCount());
    for (std::uint32_t i = 0; i < shown.ActionCount(); ++i)
        EXPECT_EQ(EncodeAction(replayed.Action(i)), EncodeAction(shown.Action(i))) << i;
    EXPECT_EQ(RenderedScene(replayed, {640, 480}), RenderedScene(*window.Scene(), {640, 480}));
    EXPECT_GT(recording->Events.size(), std::size(sent)) << "the pens stored for each sender";
}

TEST(PictureSize, TakesWidthByHeightWithinBounds)
{
    // Each side may be 1 to 16384: both limits pass, while 0 and 16385 are refused. Spaces around
    // the text and a capital X are accepted; a sign, a missing side or a third number gives no
    // size.
    const std::vector<std::pair<const char*, std::optional<QSize>>> cases = {
        {"640x480", QSize(640, 480)},
        {" 1X1 ", QSize(1, 1)},
        {"16384x16384", QSize(16384, 16384)},
        {"0x480", std::nullopt},
        {"16385x10", std::nullopt},
        {"640*480", std::nullopt},
        {"640x", std::nullopt},
        {"-640x480", std::nullopt},
        {"640x480x2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, size] : cases)
        EXPECT_EQ(ParsePictureSize(QString::fromLatin1(text)), size) << text;
}

} // namespace
