// Quendel Desktop: shows, live, the drawing a paired peer makes on another device.
#include "configfile.h"
#include "formMain.h"
#include "linkcertificate.h"
#include "linkcommandline.h"
#include "scenerecorder.h"
#include "tetheringmanager.h"
#include "webpadpanel.h"
#include "webpadserver.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

#include <cstdio>

namespace {

const QCommandLineOption
    RecordOption(QStringLiteral("record"),
                 QStringLiteral("Record every action the drawing gets, as it comes, to this file."),
                 QStringLiteral("file"));
const QCommandLineOption ForceOption(QStringLiteral("force"),
                                     QStringLiteral("--record may replace an existing file."));
const QCommandLineOption WebPortOption(
    QStringLiteral("web-port"),
    QStringLiteral("Serve the browser pad from this port, or the next free one (default 47180; "
                   "QUENDEL_WEB_PORT)."),
    QStringLiteral("port"));
const QCommandLineOption WebTokenOption(
    QStringLiteral("web-token"),
    QStringLiteral("The browser pad's access token (default: a new random one at each start; "
                   "QUENDEL_WEB_TOKEN)."),
    QStringLiteral("token"));
const QCommandLineOption NoWebOption(QStringLiteral("no-web"),
                                     QStringLiteral("Serve no browser pad."));
const QCommandLineOption WebTlsOption(
    QStringLiteral("web-tls"),
    QStringLiteral("Serve the browser pad over HTTPS with the link's own certificate (the browser "
                   "warns once); against those who can change traffic, not only see it."));

// Where the menu's "Record" puts recordings: QUENDEL_RECORDING_FOLDER, else the config file's
// folder, else "Quendel recordings" in the user's documents.
QString recordingFolder()
{
    if (qEnvironmentVariableIsSet("QUENDEL_RECORDING_FOLDER"))
        return qEnvironmentVariable("QUENDEL_RECORDING_FOLDER");
    TConfigFile config;
    QString ignored; // ReadLinkCommandLine has reported a file it could not use
    if (config.Load(ignored) && !config.RecordingFolder().isEmpty())
        return config.RecordingFolder();
    return QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
        .filePath(QStringLiteral("Quendel recordings"));
}

} // namespace

int main(int argc, char* argv[])
{
    TLinkSettings settings;
    QString recordPath;
    bool overwrite = false;
    bool serveWebPad = true;
    bool webTls = false;
    TWebPadSettings webPad;
    const TProgramOptions ownOptions{
        {RecordOption, ForceOption, WebPortOption, WebTokenOption, WebTlsOption, NoWebOption},
        [&](const QCommandLineParser& parser, QString& error) {
            recordPath = parser.value(RecordOption);
            overwrite = parser.isSet(ForceOption);
            serveWebPad = !parser.isSet(NoWebOption);
            webTls = parser.isSet(WebTlsOption);
            return webPad.ReadEnvironment(error) &&
                   (!parser.isSet(WebPortOption) ||
                    webPad.SetPort(parser.value(WebPortOption), error)) &&
                   (!parser.isSet(WebTokenOption) ||
                    webPad.SetToken(parser.value(WebTokenOption), error));
        }};
    if (const std::optional<int> exitCode = ReadLinkCommandLine(
            argc, argv, QStringLiteral("QuendelDesktop"), QStringLiteral(QUENDEL_VERSION),
            QStringLiteral("Shows, live, the drawing that a paired Quendel peer makes.\n"
                           "Full Screen hides everything but the drawing; Escape brings the "
                           "window back. Right-click the drawing to save or record it."),
            settings, ownOptions))
        return *exitCode;

    // The file is made before anything starts, so that a refusal leaves nothing behind.
    std::unique_ptr<TRecordingWriter> recording;
    if (!recordPath.isEmpty()) {
        QString error;
        recording = TRecordingWriter::Create(recordPath, overwrite,
                                             QDateTime::currentMSecsSinceEpoch(), error);
        if (!recording) {
            std::fprintf(stderr, "QuendelDesktop: %s\n", qPrintable(error));
            return 1;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuendelDesktop"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quendel Desktop"));
    QApplication::setDesktopFileName(QStringLiteral("quendel-desktop"));
    TfrmMain window(settings);
    window.Recorder->SetFolder(recordingFolder());
    if (recording)
        window.Recorder->Start(std::move(recording));
    std::unique_ptr<TWebPadServer> webPadServer;
    if (serveWebPad) {
        webPad.DesktopName = TfrmMain::ComputerName();
        webPad.CanvasSize = window.size();
        if (webTls) {
            const auto identity = window.TetheringManager->Identity();
            if (!identity) {
                std::fprintf(stderr, "QuendelDesktop: --web-tls needs the link's certificate, "
                                     "which could not be loaded\n");
                return 1;
            }
            webPad.Certificate = identity->Certificate();
            webPad.Key = identity->Key();
        }
        webPadServer = std::make_unique<TWebPadServer>(std::move(webPad), window.Receiver());
        QObject::connect(&window, &TfrmMain::CanvasSizeChanged, webPadServer.get(),
                         &TWebPadServer::SetCanvasSize);
        QString error;
        if (!webPadServer->Start(error)) {
            std::fprintf(stderr, "QuendelDesktop: %s\n", qPrintable(error));
            return 1;
        }
        // The only place the token is ever printed.
        for (const QString& address : webPadServer->Addresses())
            std::fprintf(stderr, "web pad: %s\n", qPrintable(address));
        new TWebPadButton(webPadServer.get(), window.pnlControl);
    }
    window.show();
    return app.exec();
}
