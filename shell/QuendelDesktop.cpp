// Quendel Desktop: shows, live, the drawing a paired peer makes on another device.
#include "configfile.h"
#include "desktopapp.h"
#include "desktopsession.h"
#include "formMain.h"
#include "linkcertificate.h"
#include "linkcommandline.h"
#include "mqtturl.h"
#include "room.h"
#include "sceneexporter.h"
#include "scenepicture.h"
#include "scenerecorder.h"
#include "singleinstance.h"
#include "tetheringmanager.h"
#include "unixsignals.h"
#include "webpadserver.h"
#include "webpadtoken.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QMessageBox>
#include <QStandardPaths>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

const QCommandLineOption RecordOption(
    QStringLiteral("record"),
    QStringLiteral("Record every action the drawing gets, with its time and sender, to "
                   "this file, readable by its owner only; quendel-peer replay plays "
                   "it back. An existing file is kept unless --force is given; a "
                   "symbolic link is never followed."),
    QStringLiteral("file"));
const QCommandLineOption SaveToOption(
    QStringLiteral("save-to"),
    QStringLiteral("Save the drawing to this picture (FILE.png, FILE.svg...), at the window's "
                   "size, whenever the desktop gets SIGUSR1 (kill -USR1 PID), replacing it: a "
                   "script can keep what the board shows, at a lesson's end for example."),
    QStringLiteral("file"));
const QCommandLineOption ForceOption(QStringLiteral("force"),
                                     QStringLiteral("--record may replace an existing file."));
const QCommandLineOption WebPortOption(
    QStringLiteral("web-port"),
    QStringLiteral("Serve the browser pad from this port, or the next free one (default 47180, "
                   "env QUENDEL_WEB_PORT)."),
    QStringLiteral("port"));
const QCommandLineOption WebTokenOption(
    QStringLiteral("web-token"),
    QStringLiteral("The browser pad's access token, for this run only (default the one kept in "
                   "web-token beside the desktop's identity, made at the first start; env "
                   "QUENDEL_WEB_TOKEN)."),
    QStringLiteral("token"));
const QCommandLineOption NewWebTokenOption(
    QStringLiteral("new-web-token"),
    QStringLiteral("Make and keep a new browser pad token, as the panel's \"New address\" does: "
                   "pages open with the old one are refused and must scan the new QR code."));
const QCommandLineOption NoWebOption(QStringLiteral("no-web"),
                                     QStringLiteral("Serve no browser pad."));
const QCommandLineOption WebTlsOption(
    QStringLiteral("web-tls"),
    QStringLiteral("Serve the browser pad over HTTPS with the link's own certificate (the browser "
                   "warns once); against those who can change traffic, not only see it."));
const QCommandLineOption ErrorDialogOption(
    QStringLiteral("error-dialog"),
    QStringLiteral("Show a start-up error in a dialog too, not only on standard error (the menu "
                   "entry gives it: there is no terminal to read)."));
const QCommandLineOption InstanceOption(
    QStringLiteral("instance"),
    QStringLiteral("Run a second desktop beside the usual one, with an identity and a name of its "
                   "own (letters, digits, '-' and '_'). Without it, starting the desktop again "
                   "shows the window already open."),
    QStringLiteral("name"));

const QCommandLineOption RoomOption(
    QStringLiteral("room"),
    QStringLiteral("Join this room: one drawing on every desktop in it (default the config "
                   "file's [room] name). Needs --broker; the secret is QUENDEL_ROOM_SECRET, else "
                   "the config file's, else a new one that the window's room panel shows."),
    QStringLiteral("name"));
const QCommandLineOption BrokerOption(
    QStringLiteral("broker"),
    QStringLiteral("The room's MQTT 5 broker, mqtt:// or mqtts://[USER[:PASSWORD]@]HOST[:PORT] "
                   "(default the config file's [room] broker)."),
    QStringLiteral("url"));
const QCommandLineOption BrokerCaOption(
    QStringLiteral("broker-ca"),
    QStringLiteral("Trust the broker's certificate if it chains to one of this PEM file's (its "
                   "CA, or its own certificate, pinned) instead of the system's CAs."),
    QStringLiteral("file"));

const QList<TCommandLineUsage::TEntry> Environment{
    {QStringLiteral("QUENDEL_WEB_PORT"),
     QStringLiteral("Port of the browser pad, unless --web-port is given.")},
    {QStringLiteral("QUENDEL_WEB_TOKEN"),
     QStringLiteral("The browser pad's access token for this run, kept nowhere, unless "
                    "--web-token or --new-web-token is given.")},
    {QStringLiteral("QUENDEL_RECORDING_FOLDER"),
     QStringLiteral("Where the drawing's menu puts recordings (default the config file's "
                    "recording folder, else \"Quendel recordings\" in the documents folder).")},
    {QStringLiteral("QUENDEL_ROOM_SECRET"),
     QStringLiteral("The secret of the room --room joins (over the config file's [room] "
                    "secret); never shown nor logged.")},
    {QStringLiteral("COMPUTERNAME"),
     QStringLiteral("The desktop's name, which peers show (default the host name); set, even "
                    "empty, it is used as it is.")},
};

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

// The room to join at start: the options over QUENDEL_ROOM_SECRET over the config file's [room]
// section. Nothing, and no error, when no room is asked for.
bool readRoom(const QCommandLineParser& parser, std::optional<TRoomSettings>& room, QString& error)
{
    TConfigFile config;
    QString ignored; // ReadLinkCommandLine has reported a file it could not use
    config.Load(ignored);
    const QString name =
        parser.isSet(RoomOption) ? parser.value(RoomOption) : config.Room(QStringLiteral("name"));
    const QString broker = parser.isSet(BrokerOption) ? parser.value(BrokerOption)
                                                      : config.Room(QStringLiteral("broker"));
    if (name.isEmpty() && broker.isEmpty())
        return true;
    if (name.isEmpty() || broker.isEmpty()) {
        error = QStringLiteral("a room needs both --room and --broker");
        return false;
    }
    const std::optional<TMqttUrl> url = TMqttUrl::Parse(broker);
    if (!url) {
        // Not repeated: the text may hold a password.
        error = QStringLiteral("--broker takes mqtt:// or mqtts://[USER[:PASSWORD]@]HOST[:PORT]");
        return false;
    }
    room.emplace();
    room->Name = name;
    room->Broker = *url;
    room->TrustFile = parser.value(BrokerCaOption);
    room->Secret = qEnvironmentVariableIsSet("QUENDEL_ROOM_SECRET")
                       ? qgetenv("QUENDEL_ROOM_SECRET")
                       : config.Room(QStringLiteral("secret")).toUtf8();
    return true;
}

// Shows why the desktop cannot start in a dialog, for a start from the menu.
void showStartError(const QString& reason, int& argc, char* argv[])
{
    const std::unique_ptr<QApplication> app =
        qApp ? nullptr : std::make_unique<QApplication>(argc, argv);
    QMessageBox::critical(nullptr, QStringLiteral("Quendel Desktop cannot start"), reason);
}

// Says why the desktop cannot start, on standard error and, when asked, in a dialog.
int startFailed(const QString& reason, bool dialog, int& argc, char* argv[])
{
    std::fprintf(stderr, "QuendelDesktop: %s\n", qPrintable(reason));
    if (dialog)
        showStartError(reason, argc, argv);
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    TLinkSettings settings;
    QString recordPath;
    QString saveTo;
    bool overwrite = false;
    bool serveWebPad = true;
    bool webTls = false;
    TWebPadSettings webPad;
    QString instance;
    std::optional<TRoomSettings> room;
    // Looked for before the options are read, so that an error among them shows too; the parser
    // knows the option only so that --help lists it and it is not refused.
    const bool errorDialog = std::any_of(argv + 1, argv + argc, [](const char* argument) {
        return qstrcmp(argument, "--error-dialog") == 0;
    });
    const TProgramOptions ownOptions{
        {RecordOption, SaveToOption, ForceOption, WebPortOption, WebTokenOption, NewWebTokenOption,
         WebTlsOption, NoWebOption, InstanceOption, RoomOption, BrokerOption, BrokerCaOption,
         ErrorDialogOption},
        Environment,
        [&](const QCommandLineParser& parser, QString& error) {
            instance = parser.value(InstanceOption);
            if (parser.isSet(InstanceOption) && !TSingleInstance::IsValidName(instance)) {
                error = QStringLiteral("--instance takes 1 to 32 letters, digits, '-' and '_'");
                return false;
            }
            if (!instance.isEmpty())
                settings.IdentityFolder = TLinkSettings::DefaultIdentityFolder(
                    QStringLiteral("QuendelDesktop-%1").arg(instance));
            recordPath = parser.value(RecordOption);
            saveTo = parser.value(SaveToOption);
            if (parser.isSet(SaveToOption) && !IsPictureFileName(saveTo)) {
                error = QStringLiteral("--save-to takes a picture's name ending in one of %1")
                            .arg(PictureSuffixes().join(QStringLiteral(", ")));
                return false;
            }
            overwrite = parser.isSet(ForceOption);
            serveWebPad = !parser.isSet(NoWebOption);
            webTls = parser.isSet(WebTlsOption);
            webPad.TokenFile = WebPadToken::FileIn(settings.IdentityFolder);
            if (!webPad.ReadEnvironment(error) ||
                (parser.isSet(WebPortOption) &&
                 !webPad.SetPort(parser.value(WebPortOption), error)) ||
                (parser.isSet(WebTokenOption) &&
                 !webPad.SetToken(parser.value(WebTokenOption), error)))
                return false;
            if (parser.isSet(NewWebTokenOption)) {
                if (parser.isSet(WebTokenOption)) {
                    error = QStringLiteral("--new-web-token and --web-token: give one of them");
                    return false;
                }
                // Over QUENDEL_WEB_TOKEN, as the command line is over the environment.
                webPad.Token.clear();
                webPad.NewToken = true;
            }
            return readRoom(parser, room, error);
        }};
    QString commandLineError;
    if (const std::optional<int> exitCode = ReadLinkCommandLine(
            argc, argv, QStringLiteral("QuendelDesktop"), QStringLiteral(QUENDEL_VERSION),
            QStringLiteral("Shows, live, the drawing that a paired Quendel peer makes.\n"
                           "Full Screen hides everything but the drawing; Escape brings the "
                           "window back. Right-click the drawing to save or record it."),
            settings, ownOptions, &commandLineError)) {
        if (*exitCode != 0 && errorDialog)
            showStartError(commandLineError, argc, argv);
        return *exitCode;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuendelDesktop"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quendel Desktop"));
    QApplication::setDesktopFileName(QStringLiteral("quendel-desktop"));
    TSingleInstance single(instance);
    if (single.AskRunningToShow()) {
        std::fprintf(stderr, "QuendelDesktop: already running; its window is shown. Give "
                             "--instance NAME to run a second desktop.\n");
        return 0;
    }

    // Watched from before the link starts: a signal sent once peers can reach the desktop waits
    // for the event loop instead of ending the program.
    QList<int> watched{SIGTERM, SIGINT, SIGHUP};
    if (!saveTo.isEmpty())
        watched << SIGUSR1;
    TUnixSignals unixSignals(watched);

    // The file is made before the link starts, so that a refusal leaves nothing behind.
    std::unique_ptr<TRecordingWriter> recording;
    if (!recordPath.isEmpty()) {
        QString error;
        recording = TRecordingWriter::Create(recordPath, overwrite,
                                             QDateTime::currentMSecsSinceEpoch(), error);
        if (!recording)
            return startFailed(error, errorDialog, argc, argv);
    }

    TDesktopApp desktop(settings, instance);
    TDesktopSession& session = desktop.Session();
    TfrmMain& window = desktop.Window();
    if (!session.Manager()->Enabled())
        return startFailed(QStringLiteral("no peer can reach this desktop: no TCP port from %1 "
                                          "on could be listened on, or its identity could not be "
                                          "loaded (see the lines above)")
                               .arg(settings.Port),
                           errorDialog, argc, argv);
    if (QString error; !single.Listen(error))
        std::fprintf(stderr, "QuendelDesktop: %s; a second start will not find this one\n",
                     qPrintable(error));
    QObject::connect(&single, &TSingleInstance::ShowRequested, &window, [&window] {
        if (window.isMinimized())
            window.showNormal();
        window.raise();
        window.activateWindow();
    });
    desktop.Recorder().SetFolder(recordingFolder());
    if (recording)
        desktop.Recorder().Start(std::move(recording));
    if (serveWebPad) {
        if (webTls) {
            const auto identity = session.Manager()->Identity();
            if (!identity) {
                return startFailed(QStringLiteral("--web-tls needs the link's certificate, which "
                                                  "could not be loaded"),
                                   errorDialog, argc, argv);
            }
            webPad.Tls = TWebPadSettings::TTls{identity->Certificate(), identity->Key()};
        }
        if (QString error; !desktop.StartWebPad(std::move(webPad), error))
            return startFailed(error, errorDialog, argc, argv);
        // The only place the token is ever printed.
        for (const QString& address : session.WebPad()->Addresses())
            std::fprintf(stderr, "web pad: %s\n", qPrintable(address));
    }
    if (room) {
        if (room->Secret.isEmpty()) {
            room->Secret = TRoomSettings::NewSecret();
            // The only place a room's secret is ever printed: the one this desktop made.
            std::fprintf(stderr, "room %s: a new secret, %s (the room panel shows the join line)\n",
                         qPrintable(room->Name), room->Secret.constData());
        }
        session.JoinRoom(*std::move(room));
    }
    QObject::connect(
        &unixSignals, &TUnixSignals::Received, &app, [&desktop, &window, &saveTo](int signal) {
            if (signal == SIGUSR1) {
                QString error;
                if (desktop.Exporter().Save(saveTo, window.size(), error))
                    std::fprintf(stderr, "QuendelDesktop: the drawing saved to %s\n",
                                 qPrintable(saveTo));
                else
                    std::fprintf(stderr, "QuendelDesktop: %s\n", qPrintable(error));
                return;
            }
            // Asked to end from outside (a logout, kill, Ctrl+C in a terminal): closed as by its
            // window.
            std::fprintf(stderr, "QuendelDesktop: %s received, closing\n", strsignal(signal));
            QCoreApplication::quit();
        });
    window.show();
    return app.exec();
}
