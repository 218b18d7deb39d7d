/*
 * Drives a browser through a Node.js child process and checks its drawing against a desktop
 * render. A command goes to the child's standard input as one line of JSON, and its answer comes
 * back as one line on standard output. They are paired by order alone, so one command must be
 * answered before the next. Start has to succeed before the first Command.
 */
#include "padbrowser.h"

#include "linktestsupport.h"
#include "scenepixels.h"

#include <QColor>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

#include <gtest/gtest.h>

QString TPadBrowser::Missing()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/chromium")))
        return QStringLiteral("Debian's chromium is not installed (make deps installs it)");
    if (!QFile::exists(QStringLiteral(QUENDEL_WEBPAD_TESTS "/node_modules/puppeteer-core")))
        return QStringLiteral("puppeteer-core is not installed (make build runs npm ci)");
    return {};
}

bool TPadBrowser::Start(QString& why)
{
    fNode.setProgram(QStringLiteral("node"));
    fNode.setArguments({QStringLiteral(QUENDEL_WEBPAD_TESTS "/padbrowser.mjs")});
    // Errors go to the test's own error output, which leaves standard output to the answers.
    fNode.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fNode.start();
    if (!fNode.waitForStarted()) {
        why = fNode.errorString();
        return false;
    }
    return true;
}

TPadBrowser::~TPadBrowser()
{
    if (fNode.state() == QProcess::NotRunning)
        return;
    fNode.write(R"({"cmd":"quit"})"
                "\n");
    // Asking first gives the driver time to close down by itself; kill is the fallback, and does
    // nothing to a process that has ended.
    WaitUntil([&] { return fNode.state() == QProcess::NotRunning; }, 20s);
    fNode.kill();
    fNode.waitForFinished();
}

QJsonObject TPadBrowser::Command(QJsonObject command)
{
    fNode.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    // Served by an event loop that wakes for the desktop's events as they come, not at a
    // polling interval: the pads' actions are applied on this thread meanwhile.
    QEventLoop loop;
    QObject::connect(&fNode, &QProcess::readyReadStandardOutput, &loop, [&] {
        if (fNode.canReadLine())
            loop.quit();
    });
    QObject::connect(&fNode, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(90s, &loop, &QEventLoop::quit);
    // An answer already buffered would bring no further signal, so it is looked for before the
    // loop starts. Part of a line doesn't end the loop; the process ending or 90 seconds passing
    // does.
    if (!fNode.canReadLine() && fNode.state() == QProcess::Running)
        loop.exec();
    if (!fNode.canReadLine())
        return {{"ok", false}, {"error", "no answer"}};
    const QJsonObject answer = QJsonDocument::fromJson(fNode.readLine()).object();
    EXPECT_TRUE(answer.value("ok").toBool()) << qPrintable(answer.value("error").toString());
    return answer;
}

QJsonArray Point(double x, double y)
{
    return {x, y};
}

QJsonArray PointerStroke(const QString& pointer, const std::vector<std::pair<double, double>>& at)
{
    QJsonArray steps;
    for (std::size_t i = 0; i < at.size(); ++i) {
        // Three points give down, move, up; two give down, up. A single point gives only "down",
        // because the first index is tested first.
        const char* type = i == 0 ? "down" : i + 1 == at.size() ? "up" : "move";
        steps.append(QJsonObject{
            {"pointer", pointer}, {"type", type}, {"at", Point(at[i].first, at[i].second)}});
    }
    return steps;
}

std::vector<TPointF> SeenPoints(const QJsonObject& answer)
{
    std::vector<TPointF> points;
    for (const QJsonValue& value : answer.value("seen").toArray()) {
        const QJsonArray at = value.toArray();
        points.push_back({float(at[0].toDouble()), float(at[1].toDouble())});
    }
    return points;
}

QString SwatchSelector(QRgb color)
{
    // name() leaves out the alpha: 0xffff0000 becomes "#ff0000".
    return QStringLiteral("#palette [data-color='%1']").arg(QColor(color).name());
}

QString WidthSelector(int width)
{
    return QStringLiteral("#widths [data-width='%1']").arg(width);
}

void ExpectPageShows(TPadBrowser& browser, int page, TScene& scene, QSize canvas)
{
    SCOPED_TRACE(page);
    const QString url =
        browser.Command({{"cmd", "canvas"}, {"page", page}}).value("value").toString();
    // The value is a data URL; the base64 picture starts after its first comma.
    const QByteArray png = QByteArray::fromBase64(url.section(QLatin1Char(','), 1).toLatin1());
    const QImage shown = QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(shown.isNull());
    // Rendered at the desktop's canvas size, then stretched to the page's, since pixels can only
    // be compared at equal sizes.
    const QImage wanted =
        RenderedScene(scene, canvas)
            .scaled(shown.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage background(shown.size(), QImage::Format_RGB32);
    background.fill(QColor::fromRgba(scene.ClearColor()));
    // The drawing's own pixels, and how many of them the page may draw otherwise: its edges.
    const int drawn = DifferingPixels(wanted, background, 48);
    const int differing = DifferingPixels(shown, wanted, 48);
    // Requiring over 500 drawn pixels keeps two blank pictures from passing as equal. The
    // allowance grows with the drawing: 3000 drawn pixels permit at most 299 differing ones.
    EXPECT_GT(drawn, 500);
    EXPECT_LT(differing, drawn / 10) << drawn << " pixels drawn";
    if (differing >= drawn / 10) {
        // A parameterised test's name holds a slash, which would read as a folder: "Draws/0" on
        // page 1 gives "Draws-0-page1".
        const QString stem = QDir::temp().filePath(
            QStringLiteral("%1-page%2")
                .arg(QString::fromLatin1(
                         ::testing::UnitTest::GetInstance()->current_test_info()->name())
                         .replace(QLatin1Char('/'), QLatin1Char('-')))
                .arg(page));
        shown.save(stem + QStringLiteral("-shown.png"));
        wanted.save(stem + QStringLiteral("-wanted.png"));
        ADD_FAILURE() << "pictures: " << qPrintable(stem) << "-{shown,wanted}.png";
    }
}
