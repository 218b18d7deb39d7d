// quendel-peer: finds Quendel desktops on the local network and sends them drawings.
#include "actionscript.h"
#include "configfile.h"
#include "desktopconnection.h"
#include "networktext.h"
#include "recordingformat.h"
#include "scenepicture.h"
#include "senderlog.h"
#include "uScene.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QMap>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

// Off unless switched on (QT_LOGGING_RULES="quendel.send.debug=true"): one line for each action
// sent, with when its send began and when it was acknowledged on the monotonic clock, for
// measuring the way from a send to the desktop's paint that shows it.
Q_LOGGING_CATEGORY(lcSend, "quendel.send", QtWarningMsg)

namespace {

// steady_clock never jumps when the wall clock is set, but its zero point is arbitrary: a reading
// means something only beside others of the same clock.
qint64 MonotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using namespace std::chrono_literals;

// Shared by all commands and built at first use. The stream buffers, so a message ends in
// Qt::endl, which flushes it; without that, a result could appear after a later warning, which
// goes to stderr directly.
QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Goes to stderr, so that results on stdout can be piped or saved without warnings among them.
void warn(const QString& message)
{
    std::fprintf(stderr, "quendel-peer: %s\n", qPrintable(message));
}

// Returns the exit status so that a command can stop with "return fail(...)". Failures end with 1,
// a command line that fits no command with 2 (see usageError).
int fail(const QString& message)
{
    warn(message);
    return 1;
}

// The first word of each name is the command itself, the rest its arguments; commandForms relies
// on the single space between them. An entry here reaches the help and the error messages only:
// main needs a branch of its own to run the command.
const QList<TCommandLineUsage::TEntry> Commands{
    {QStringLiteral("discover"),
     QStringLiteral("List the desktops on the local network, each marked pinned (paired with "
                    "before) or new, with its identifier.")},
    {QStringLiteral("forget ID"),
     QStringLiteral("Forget the pinned desktop ID, as discover lists it (after it was "
                    "reinstalled).")},
    {QStringLiteral("send [FILE|-]"),
     QStringLiteral("Send the drawing of an action script (standard input by default).")},
    {QStringLiteral("demo"), QStringLiteral("Send a built-in drawing.")},
    {QStringLiteral("replay FILE"),
     QStringLiteral("Send a recording made with QuendelDesktop --record.")},
    {QStringLiteral("render FILE -o OUT"),
     QStringLiteral("Save the drawing of a recording or an action script as a picture (OUT.png, "
                    "OUT.svg, OUT.jpg...), without a display.")},
};

// Each command's name, with the form its arguments take.
QMap<QString, QString> commandForms()
{
    // "forget ID" is cut at its first space, giving the key "forget" with the value "forget ID". A
    // QMap keeps its keys sorted, so messages list the commands alphabetically, not in the order
    // of Commands.
    QMap<QString, QString> forms;
    for (const TCommandLineUsage::TEntry& entry : Commands)
        forms.insert(entry.Name.section(QLatin1Char(' '), 0, 0), entry.Name);
    return forms;
}

// The path "-" means standard input. Sets error only when it returns false, and then leaves bytes
// as they were. The file is opened without text translation, because a recording is binary.
bool readFile(const QString& path, QByteArray& bytes, QString& error)
{
    QFile file(path);
    const bool opened = path == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                   : file.open(QIODevice::ReadOnly);
    if (!opened) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    bytes = file.readAll();
    return true;
}

// A recording's whole records; a torn tail is reported and left out.
std::optional<TRecording> loadRecording(const QByteArray& bytes, const QString& path)
{
    QString error;
    std::optional<TRecording> recording = ReadRecording(bytes, error);
    // fail is called for its message alone and its status dropped; the empty optional is what
    // tells the caller to stop.
    if (!recording)
        fail(QStringLiteral("%1: %2").arg(path, error));
    else if (!recording->Warning.isEmpty())
        warn(QStringLiteral("%1: %2").arg(path, recording->Warning));
    if (recording && recording->UnknownRecords > 0)
        warn(QStringLiteral("%1: records of kinds this version does not know, left out: %2")
                 .arg(path)
                 .arg(recording->UnknownRecords));
    return recording;
}

// True means there were errors and the caller must stop. Prints them all, so that a script can be
// corrected in one go.
bool reportScriptErrors(const TActionScript& script)
{
    for (const QString& line : script.Errors)
        warn(line);
    return !script.IsValid();
}

int discover(TDesktopConnection& connection, std::chrono::milliseconds timeout,
             const QString& group)
{
    if (!connection.PinsError().isEmpty())
        return fail(connection.PinsError());
    const QList<TDiscoveredManager> found = connection.Discover(timeout, group);
    // One row per desktop, whatever the number of addresses it answered from: its first answer,
    // and every address.
    QList<const TDiscoveredManager*> rows;
    // rows points into found, which is const and lives until the function returns, so the pointers
    // stay good. Addresses are gathered by identifier because one desktop may answer several
    // times.
    QHash<QUuid, QStringList> addresses;
    for (const TDiscoveredManager& desktop : found) {
        const QUuid id = desktop.Manager.ManagerIdentifier;
        // Must come before addresses[id] below, which creates the entry: the missing key is what
        // marks a desktop's first answer. If A answers from two addresses and B from one, rows
        // holds A and B, and addresses[A] two strings.
        if (!addresses.contains(id))
            rows << &desktop;
        const QString address = QStringLiteral("%1:%2")
                                    .arg(desktop.Manager.Address.toString())
                                    .arg(desktop.Manager.Port);
        if (!addresses[id].contains(address))
            addresses[id] << address;
    }
    for (const TDiscoveredManager* desktop : rows) {
        const TTetheringManagerInfo& manager = desktop->Manager;
        const QUuid id = manager.ManagerIdentifier;
        QStringList profiles;
        for (const TTetheringProfileInfo& profile : desktop->Profiles)
            profiles << QStringLiteral("%1 (group %2)")
                            .arg(NetworkText::OneLine(profile.ProfileText),
                                 NetworkText::OneLine(profile.ProfileGroup));
        const QString name =
            manager.DisplayName.isEmpty() ? manager.ManagerText : manager.DisplayName;
        // Four columns with tabs between them: name with addresses, pinned or new, identifier,
        // profiles. The identifier is printed in the form the forget command reads back.
        out() << NetworkText::OneLine(name) << " (" << addresses[id].join(QStringLiteral(", "))
              << ")\t" << (connection.IsPinned(id) ? "pinned" : "new") << '\t'
              << id.toString(QUuid::WithoutBraces) << '\t' << profiles.join(QStringLiteral(", "))
              << Qt::endl;
    }
    // Finding nobody counts as a failure, so a shell script can test the exit status instead of
    // reading the output.
    if (found.isEmpty())
        return fail(
            group == QuendelMessages::Group
                ? QStringLiteral("no desktop found on the local network")
                : QStringLiteral("no manager with a profile of the group \"%1\" found").arg(group));
    return 0;
}

// Finds, pairs and connects, and says which desktop answered; false after saying why not.
bool openConnection(TDesktopConnection& connection, const TDesktopTarget& target)
{
    // A busy desktop (pairing another device of this machine, say) takes the same request a
    // moment later: a few tries, further apart each time, for about half a minute in all.
    constexpr std::chrono::milliseconds BusyWaits[] = {500ms, 1s, 2s, 4s, 8s, 8s};
    QString error;
    bool opened = connection.Open(target, error);
    bool newDesktop = connection.IsNewDesktop();
    // At most seven tries: the one above and one after each wait. The waits add up to 0.5 + 1 + 2
    // + 4 + 8 + 8 = 23.5 s, and the tries take their own time on top. Any failure other than a
    // busy desktop ends the loop at once.
    for (const std::chrono::milliseconds wait : BusyWaits) {
        if (opened || !connection.DesktopBusy())
            break;
        warn(QStringLiteral("%1; trying again in %2 s").arg(error).arg(wait.count() / 1000.0));
        QThread::msleep(static_cast<unsigned long>(wait.count()));
        error.clear();
        opened = connection.Open(target, error);
        // Stays true once any try met a new desktop. A try can pair and still fail, and a later
        // one need not report the desktop as new again, yet the user must still be shown the code.
        newDesktop = newDesktop || connection.IsNewDesktop();
    }
    // Said even when the connection failed after the pairing: the desktop has shown its code.
    if (newDesktop)
        out() << "New desktop, now pinned. Verification code " << connection.VerificationCode()
              << ": the desktop shows the same one unless someone is in between" << Qt::endl;
    if (!opened) {
        // error still holds the text of the last try; the hint is added only when a password is
        // what was missing.
        if (connection.PasswordWanted())
            error += QStringLiteral(": give it with --password PW, QUENDEL_PASSWORD or the "
                                    "config file's [link] password");
        warn(error);
        return false;
    }
    // A missing name does not undo the connection. After up to 3 s without one the optional is
    // empty, which is reported differently from a name that arrived but is blank.
    const std::optional<QString> name = connection.DesktopName(3s);
    out() << "Connected to "
          << (!name             ? QStringLiteral("(no name received)")
              : name->isEmpty() ? QStringLiteral("an unnamed desktop")
                                : NetworkText::OneLine(*name))
          << Qt::endl;
    return true;
}

// What this run sends a desktop that keeps a session: its actions numbered on after what the
// desktop holds of this peer's, so that one run continues another.
class TPeerSender
{
public:
    // The connection must be open already, since the session state is asked for here, once.
    // Without a session the log is never joined, and Send falls back to plain updates.
    explicit TPeerSender(TDesktopConnection& connection) : fConnection(connection)
    {
        if (const std::optional<SessionMessages::TSessionState> state = connection.Session())
            fLog.Join(*state); // a fresh log: nothing to send yet
    }

    // Sends one action and waits for its acknowledgement: numbered when the desktop keeps a
    // session, else (an older desktop, or the laser) as a plain "SceneUpdate".
    bool Send(const QByteArray& action)
    {
        // Both conditions are needed for a number: a joined log and an action of a kind the log
        // keeps. Everything else goes out unnumbered and takes no number from the sequence.
        if (!fLog.IsOpen() || !TSenderLog::IsLogged(action))
            return fConnection.Send(action);
        const std::optional<TSenderLog::TEntry> entry = fLog.Add(action);
        return fConnection.SendMessage(
            QuendelMessages::NumberedUpdate,
            SessionMessages::EncodeNumberedUpdate(entry->Number, entry->Action));
    }

private:
    // Only borrowed: the connection must outlive the sender. Here the sender is a local of send or
    // replay, and the connection belongs to their caller.
    TDesktopConnection& fConnection;
    TSenderLog fLog;
};

// Stops at the first action that is not acknowledged; the ones before it have already reached the
// desktop and are not taken back. The script must have been checked for errors beforehand.
int send(TDesktopConnection& connection, const TDesktopTarget& target, const TActionScript& script,
         std::chrono::milliseconds delay, bool unpair)
{
    if (!openConnection(connection, target))
        return 1;

    TPeerSender sender(connection);
    for (const TScriptedAction& action : script.Actions) {
        // Read before the send, while the end time is read inside the qCDebug statement below,
        // after the acknowledgement. With the category off, qCDebug does not evaluate its
        // arguments, so the second reading is skipped.
        const qint64 start = MonotonicNs();
        if (!sender.Send(action.Stream))
            return fail(
                QStringLiteral("line %1 was not acknowledged by the desktop").arg(action.Line));
        qCDebug(lcSend).nospace() << "sent line=" << action.Line << " start=" << start
                                  << " end=" << MonotonicNs();
        // Also waits after the last action. With a delay of 500 ms, three actions take at least
        // 1.5 s, and the finished drawing stays up for 500 ms before --unpair clears it.
        if (delay.count() > 0)
            QThread::msleep(static_cast<unsigned long>(delay.count()));
    }
    out() << "Sent " << script.Actions.size() << " actions" << Qt::endl;
    // Comes after the count is printed: a failed unpairing gives status 1 although every action
    // was delivered.
    if (unpair && !connection.UnPair())
        return fail(QStringLiteral("the desktop did not acknowledge the unpairing"));
    return 0;
}

// Sends the recorded actions and laser moves in order, each when its time has come (the
// recording's pace divided by speed), or each as soon as the last is acknowledged when speed is 0.
// A clear an unpairing caused is sent as a clear action: it paints the same and keeps the
// connection for what follows.
int replay(TDesktopConnection& connection, const TDesktopTarget& target,
           const TRecording& recording, double speed)
{
    if (!openConnection(connection, target))
        return 1;

    TPeerSender sender(connection);
    // Encoded once and sent for each record of the kind Clear, in place of the record's own bytes.
    const QByteArray clear = EncodeAction({saClear, 0, {}, 0});
    QElapsedTimer clock;
    clock.start();
    // Times count from the first record, so playback starts at once even if the recording began
    // with a long pause. The empty case is split off because front() needs an element.
    const std::int64_t firstMs = recording.Events.empty() ? 0 : recording.Events.front().TimeMs;
    for (std::size_t i = 0; i < recording.Events.size(); ++i) {
        const TRecordedEvent& event = recording.Events[i];
        if (speed > 0) {
            // Measured from the start of playback, not from the previous record, so slow
            // acknowledgements do not add up: a late record has a wait of zero or less and goes
            // out immediately. Records at 5000 and 7000 ms played at speed 2 are due at 0 and 1000
            // ms.
            const qint64 due = qint64(double(event.TimeMs - firstMs) / speed);
            if (const qint64 wait = due - clock.elapsed(); wait > 0)
                QThread::msleep(static_cast<unsigned long>(wait));
        }
        // The record number in the message below counts from 0, unlike the line numbers of a
        // script.
        if (!sender.Send(event.Kind == TRecordKind::Clear ? clear : event.Action))
            return fail(QStringLiteral("record %1 was not acknowledged by the desktop").arg(i));
    }
    out() << "Replayed " << recording.Events.size() << " records" << Qt::endl;
    return 0;
}

// Paints what a desktop would show after the actions of a recording or an action script; laser
// pointers, gone a moment after they moved, are left out.
int render(const QString& input, const QString& output, QSize size)
{
    QByteArray bytes;
    QString error;
    if (!readFile(input, bytes, error))
        return fail(error);
    TScene scene;
    // The content decides, not the file's name, so either kind may also come from standard input.
    // Whatever is not a recording is read as an action script.
    if (IsRecording(bytes)) {
        const std::optional<TRecording> recording = loadRecording(bytes, input);
        if (!recording)
            return 1;
        for (const TRecordedEvent& event : recording->Events)
            ApplyRecordedEvent(event, scene);
    } else {
        const TActionScript script = ParseActionScript(QString::fromUtf8(bytes));
        if (reportScriptErrors(script))
            return fail(QStringLiteral("nothing was rendered"));
        // Each script action is wrapped as a recorded event at time 0, so both kinds of input are
        // painted by the same ApplyRecordedEvent and cannot come to differ.
        for (const TScriptedAction& line : script.Actions)
            ApplyRecordedEvent({TRecordKind::Action, 0, {}, line.Stream}, scene);
    }
    // Reached only when the whole input was read and applied, so a bad script or recording leaves
    // no picture behind.
    if (!SaveScenePicture(scene, size, output, error))
        return fail(error);
    return 0;
}

// What is wrong with a command line whose command is not known or takes other arguments.
int usageError(const QString& command, qsizetype arguments)
{
    // arguments leaves out the command itself: "forget" alone reports that 0 arguments do not fit
    // "forget ID". With nothing on the command line it is -1, but then command is empty and the
    // first case, which does not print it, applies.
    const QMap<QString, QString> forms = commandForms();
    if (command.isEmpty())
        warn(QStringLiteral("give a command: %1 (see --help)")
                 .arg(forms.keys().join(QStringLiteral(", "))));
    else if (!forms.contains(command))
        warn(QStringLiteral("unknown command \"%1\"; the commands are %2 (see --help)")
                 .arg(command, forms.keys().join(QStringLiteral(", "))));
    else
        warn(QStringLiteral("%1 arguments do not fit \"%2\" (see --help)")
                 .arg(arguments)
                 .arg(forms[command]));
    return 2;
}

// render paints with Qt's GUI classes on the offscreen platform, whatever the session's, so that
// it needs no display; the other commands need no GUI at all.
std::unique_ptr<QCoreApplication> makeApplication(int& argc, char* argv[])
{
    // Looks at argv directly because the parser runs only after the application exists. The
    // platform variable has to be set before QGuiApplication is constructed, which is when Qt
    // picks its platform plugin. argc is passed by reference since Qt keeps referring to it for
    // the application's lifetime.
    if (argc > 1 && qstrcmp(argv[1], "render") == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return std::make_unique<QGuiApplication>(argc, argv);
    }
    return std::make_unique<QCoreApplication>(argc, argv);
}

} // namespace

// Works in a fixed order: application, command line, help or version, settings, checks of the
// options, then the branch of the command. Each branch checks its input before it makes a
// connection, so a mistake is reported without a desktop being contacted.
int main(int argc, char* argv[])
{
    const std::unique_ptr<QCoreApplication> app = makeApplication(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quendel-peer"));

    const TCommandLineUsage usage{
        QStringLiteral("quendel-peer"),
        QStringLiteral("Sends drawings to a Quendel Desktop on the local network. The action "
                       "script format is described in docs/action-script.md, recordings in "
                       "docs/recording.md."),
        Commands,
        QList<QCommandLineOption>{
            {QStringLiteral("group"),
             QStringLiteral("discover: managers with a profile of this group (default: Quendel, "
                            "the desktops)."),
             QStringLiteral("group")},
            {QStringLiteral("timeout"),
             QStringLiteral("discover: seconds to listen for answers (default 2)."),
             QStringLiteral("seconds"), QStringLiteral("2")},
            {QStringLiteral("to"),
             QStringLiteral("send, demo, replay: the desktop's name, or HOST[:PORT] to go "
                            "straight to it. Without it: the pinned desktop used last among "
                            "those that answer, or the first to answer when none is pinned."),
             QStringLiteral("desktop")},
            {QStringLiteral("delay"),
             QStringLiteral("send, demo: pause between actions (default 0)."), QStringLiteral("ms"),
             QStringLiteral("0")},
            {QStringLiteral("unpair"),
             QStringLiteral("send, demo: unpair at the end, which clears the drawing.")},
            {QStringLiteral("speed"),
             QStringLiteral("replay: play the recording this many times faster (default 1)."),
             QStringLiteral("factor"), QStringLiteral("1")},
            {QStringLiteral("instant"),
             QStringLiteral("replay: send each action as soon as the last is acknowledged.")},
            {{QStringLiteral("o"), QStringLiteral("output")},
             QStringLiteral("render: the picture to write, its kind by its name's end (OUT.png, "
                            "OUT.svg, OUT.jpg...)."),
             QStringLiteral("file")},
            {QStringLiteral("size"),
             QStringLiteral("render: the picture's size (default 640x480, the window's)."),
             QStringLiteral("WxH"), QStringLiteral("640x480")},
            {{QStringLiteral("v"), QStringLiteral("verbose")},
             QStringLiteral("Also say what the link does.")},
        } + TLinkSettings::CommandLineOptions(),
        TLinkSettings::EnvironmentVariables(),
    };
    QCommandLineParser parser;
    usage.SetUp(parser);
    parser.addPositionalArgument(QStringLiteral("command"),
                                 commandForms().keys().join(QStringLiteral(", ")));
    // parse, unlike process, returns on an error instead of ending the program, so the message
    // goes through fail like the others.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText());
    // Answered before the config file is loaded, so that help and version still work when that
    // file cannot be read.
    if (const std::optional<int> printed =
            usage.PrintAsked(parser, QStringLiteral(QUENDEL_VERSION)))
        return *printed;
    // Results, warnings and errors only; QT_LOGGING_RULES still overrides this.
    if (!parser.isSet(QStringLiteral("verbose")))
        QLoggingCategory::setFilterRules(
            QStringLiteral("quendel.link*.info=false\nquendel.link*.debug=false"));

    QString error;
    TConfigFile config;
    if (!config.Load(error))
        return fail(error);
    // The settings are built in layers: the config file's values first, then the environment, then
    // the command line, each working on the result of the one before. Reordering these calls would
    // change which source wins.
    TLinkSettings settings = TLinkSettings::FromEnvironment(config.LinkSettings());
    settings.IdentityFolder = TLinkSettings::DefaultIdentityFolder(QStringLiteral("quendel-peer"));
    if (!settings.ApplyCommandLine(parser, error))
        return fail(error);
    const QStringList args = parser.positionalArguments();
    const QString command = args.value(0);
    // Set anew by each conversion below, so it must be tested before the next one. These options
    // are checked whatever the command is: a malformed --timeout stops a send too.
    bool ok = false;
    const double seconds = parser.value(QStringLiteral("timeout")).toDouble(&ok);
    if (!ok || seconds <= 0 || seconds > 60)
        return fail(QStringLiteral("--timeout takes seconds from 0 to 60"));
    const int delayMs = parser.value(QStringLiteral("delay")).toInt(&ok);
    if (!ok || delayMs < 0)
        return fail(QStringLiteral("--delay takes a whole number of milliseconds"));
    // Uses settings.Port as the port for a HOST given without one, and so has to follow
    // ApplyCommandLine.
    const std::optional<TDesktopTarget> target =
        TDesktopTarget::Parse(parser.value(QStringLiteral("to")), settings.Port);
    if (!target)
        return fail(QStringLiteral("--to takes a name or HOST[:PORT] with a port from 1 to 65535"));

    // Each branch tests the name together with the number of words, the command included. A known
    // command with the wrong number matches none of them and ends in usageError at the bottom.
    if (command == QLatin1String("discover") && args.size() == 1) {
        TDesktopConnection connection(settings, QStringLiteral("quendel-peer"));
        // Converted to whole milliseconds, so fractions work: --timeout 0.5 listens for 500 ms.
        return discover(connection, std::chrono::milliseconds(qint64(seconds * 1000)),
                        parser.isSet(QStringLiteral("group"))
                            ? parser.value(QStringLiteral("group"))
                            : QuendelMessages::Group);
    }

    if (command == QLatin1String("forget") && args.size() == 2) {
        const QUuid desktop = QUuid::fromString(args[1]);
        // fromString gives the null identifier for text it cannot read, so a typing error stops
        // here, before any folder is touched.
        if (desktop.isNull())
            return fail(
                QStringLiteral("forget takes a desktop's identifier, as discover lists it"));
        // The pad pins the desktops it pairs with too, in its own folder.
        const QStringList folders{settings.IdentityFolder, TLinkSettings::DefaultIdentityFolder(
                                                               QStringLiteral("quendel-pad"))};
        if (!TDesktopConnection::Forget(folders, desktop, error))
            return fail(error);
        out() << "Forgot " << desktop.toString(QUuid::WithoutBraces) << Qt::endl;
        return 0;
    }

    if (command == QLatin1String("render") && args.size() == 2) {
        const std::optional<QSize> size = ParsePictureSize(parser.value(QStringLiteral("size")));
        if (!size)
            return fail(
                QStringLiteral("--size takes WIDTHxHEIGHT, each from 1 to %1").arg(MaxPictureSide));
        const QString output = parser.value(QStringLiteral("output"));
        if (output.isEmpty())
            return fail(
                QStringLiteral("render needs -o OUT, a picture such as OUT.png or OUT.svg"));
        // Checked before the input is read, so that a wrong ending is reported straight away.
        if (!IsPictureFileName(output))
            return fail(QStringLiteral("%1: render writes %2 pictures; end the name with one of "
                                       "these")
                            .arg(output, PictureSuffixes().join(QStringLiteral(", "))));
        return render(args[1], output, *size);
    }
    if (command == QLatin1String("replay") && args.size() == 2) {
        const double speed = parser.value(QStringLiteral("speed")).toDouble(&ok);
        // Written as a negated range so that NaN is refused too: every comparison with it is
        // false. Zero has to be refused because replay takes it to mean no pacing at all.
        if (!ok || !(speed > 0 && speed <= 1e6))
            return fail(QStringLiteral("--speed takes a factor above 0"));
        // The speed has a default of 1, so its value alone does not show whether it was given;
        // isSet does.
        if (parser.isSet(QStringLiteral("speed")) && parser.isSet(QStringLiteral("instant")))
            return fail(QStringLiteral("give --speed or --instant, not both"));
        QByteArray bytes;
        if (!readFile(args[1], bytes, error))
            return fail(error);
        const std::optional<TRecording> recording = loadRecording(bytes, args[1]);
        if (!recording)
            return 1;
        TDesktopConnection connection(settings, QStringLiteral("quendel-peer"));
        return replay(connection, *target, *recording,
                      parser.isSet(QStringLiteral("instant")) ? 0.0 : speed);
    }

    // demo and send differ only in where the text comes from; from here on both take the same
    // path.
    QString text;
    if (command == QLatin1String("demo") && args.size() == 1) {
        text = DemoActionScript();
    } else if (command == QLatin1String("send") && args.size() <= 2) {
        QByteArray bytes;
        // Without a file argument the name falls back to "-", which readFile takes as standard
        // input.
        if (!readFile(args.value(1, QStringLiteral("-")), bytes, error))
            return fail(error);
        text = QString::fromUtf8(bytes);
    } else {
        return usageError(command, args.size() - 1);
    }
    const TActionScript script = ParseActionScript(text);
    // One bad line holds back the whole script, so a desktop never receives half a drawing because
    // of a typing error.
    if (reportScriptErrors(script))
        return fail(QStringLiteral("nothing was sent"));
    TDesktopConnection connection(settings, QStringLiteral("quendel-peer"));
    return send(connection, *target, script, std::chrono::milliseconds(delayMs),
                parser.isSet(QStringLiteral("unpair")));
}
