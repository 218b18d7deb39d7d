#include "xsession.h"

#include "linktestsupport.h"
#include "scenepixels.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

TXSession::TXSession()
{
    for (const char* tool :
         {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "xdpyinfo", "import"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            fFailure = QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
            return;
        }
    }
    // A display number no other server holds. Tests run side by side, so a number can be taken
    // between the check and the start: then another one is tried.
    for (int attempt = 0; attempt < 8 && fDisplay.isEmpty(); ++attempt) {
        const int n = 100 + QRandomGenerator::global()->bounded(800);
        if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
            QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            continue;
        const QString display = QStringLiteral(":%1").arg(n);
        fServer = std::make_unique<QProcess>();
        fServer->setStandardOutputFile(QProcess::nullDevice());
        fServer->setStandardErrorFile(QProcess::nullDevice());
        fServer->start(
            QStringLiteral("Xvfb"),
            {display, QStringLiteral("-screen"), QStringLiteral("0"),
             QStringLiteral("%1x%2x24").arg(ScreenSize().width()).arg(ScreenSize().height()),
             QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        const bool up =
            fServer->waitForStarted() && WaitUntil([&] {
                return fServer->state() != QProcess::Running ||
                       QProcess::execute(
                           QStringLiteral("sh"),
                           {QStringLiteral("-c"),
                            QStringLiteral("DISPLAY=%1 xdpyinfo >/dev/null 2>&1").arg(display)}) ==
                           0;
            });
        if (up && fServer->state() == QProcess::Running)
            fDisplay = display;
    }
    if (fDisplay.isEmpty()) {
        fFailure = QStringLiteral("Xvfb did not start");
        return;
    }
    fWindowManager = std::make_unique<QProcess>();
    fWindowManager->setProcessEnvironment(Environment());
    fWindowManager->setStandardOutputFile(QProcess::nullDevice());
    fWindowManager->setStandardErrorFile(QProcess::nullDevice());
    fWindowManager->start(QStringLiteral("openbox"), {});
    // A machine busy with other builds and tests may take a while to start it.
    if (!WaitUntil(
            [this] {
                return Run(QStringLiteral("xprop"),
                           {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                    .contains(QLatin1String("window id"));
            },
            60s))
        fFailure = QStringLiteral("openbox did not start");
}

TXSession::~TXSession()
{
    for (auto* process : {fWindowManager.get(), fServer.get()}) {
        if (process && process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(3000))
                process->kill();
            process->waitForFinished(3000);
        }
    }
}

QProcessEnvironment TXSession::Environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), fDisplay);
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return environment;
}

QString TXSession::Run(const QString& program, const QStringList& arguments) const
{
    QProcess process;
    process.setProcessEnvironment(Environment());
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

QString TXSession::FindWindow(const QString& title) const
{
    QString window;
    WaitUntil([&] {
        window = Run(QStringLiteral("xdotool"),
                     {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                      QStringLiteral("--name"),
                      QStringLiteral("^%1$").arg(QRegularExpression::escape(title))})
                     .section(QLatin1Char('\n'), 0, 0)
                     .trimmed();
        return !window.isEmpty();
    });
    return window;
}

QRect TXSession::Geometry(const QString& window) const
{
    const QString info = Run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
    auto field = [&](const char* name) {
        const QRegularExpression line(QStringLiteral("%1:\\s+(-?\\d+)").arg(QLatin1String(name)));
        return line.match(info).captured(1).toInt();
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
            field("Height")};
}

QList<int> TXSession::FrameExtents(const QString& window) const
{
    const QString text = Run(QStringLiteral("xprop"),
                             {QStringLiteral("-id"), window, QStringLiteral("_NET_FRAME_EXTENTS")});
    QList<int> extents;
    static const QRegularExpression number(QStringLiteral("\\d+"));
    for (const auto& match : number.globalMatch(text.section(QLatin1Char('='), 1)))
        extents << match.captured().toInt();
    return extents.size() == 4 ? extents : QList<int>{0, 0, 0, 0};
}

QImage TXSession::Screenshot() const
{
    QProcess process;
    process.setProcessEnvironment(Environment());
    process.start(QStringLiteral("import"),
                  {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:-")});
    process.waitForFinished(20000);
    return QImage::fromData(process.readAllStandardOutput(), "PNG");
}

bool TXSession::WaitUntilShows(const QString& window, const QRect& part, const QImage& expected,
                               QImage& shown) const
{
    const QRect on = part.translated(Geometry(window).topLeft());
    return WaitUntil([&] {
        shown = Screenshot().copy(on);
        return DifferingPixels(shown, expected) == 0;
    });
}
