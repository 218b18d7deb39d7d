// quendel-peer: finds Quendel desktops on the local network and sends them drawings.
#include "actionscript.h"
#include "desktopconnection.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>
#include <QThread>

#include <cstdio>

namespace {

using namespace std::chrono_literals;

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

int fail(const QString& message)
{
    std::fprintf(stderr, "quendel-peer: %s\n", qPrintable(message));
    return 1;
}

const QString Usage = QStringLiteral(
    "Commands:\n"
    "  discover               list the desktops on the local network\n"
    "  send [FILE|-]          send the drawing of an action script (standard input by default)\n"
    "  demo                   send a built-in drawing\n"
    "\n"
    "The action script format is described in docs/action-script.md.");

int discover(TDesktopConnection& connection, std::chrono::milliseconds timeout,
             const QString& group)
{
    const QList<TDiscoveredManager> found = connection.Discover(timeout, group);
    for (const TDiscoveredManager& desktop : found) {
        QStringList profiles;
        for (const TTetheringProfileInfo& profile : desktop.Profiles)
            profiles
                << QStringLiteral("%1 (group %2)").arg(profile.ProfileText, profile.ProfileGroup);
        out() << TDesktopConnection::Label(desktop.Manager) << '\t'
              << profiles.join(QStringLiteral(", ")) << Qt::endl;
    }
    if (found.isEmpty())
        return fail(
            group == QuendelMessages::Group
                ? QStringLiteral("no desktop found on the local network")
                : QStringLiteral("no manager with a profile of the group \"%1\" found").arg(group));
    return 0;
}

int send(TDesktopConnection& connection, const TDesktopTarget& target, const TActionScript& script,
         std::chrono::milliseconds delay, bool unpair)
{
    QString error;
    if (!connection.Open(target, error))
        return fail(error);
    const std::optional<QString> name = connection.DesktopName(3s);
    out() << "Connected to " << (name ? *name : QStringLiteral("(no name received)")) << Qt::endl;

    for (const TScriptedAction& action : script.Actions) {
        if (!connection.Send(action.Stream))
            return fail(
                QStringLiteral("line %1 was not acknowledged by the desktop").arg(action.Line));
        if (delay.count() > 0)
            QThread::msleep(static_cast<unsigned long>(delay.count()));
    }
    out() << "Sent " << script.Actions.size() << " actions" << Qt::endl;
    if (unpair && !connection.UnPair())
        return fail(QStringLiteral("the desktop did not acknowledge the unpairing"));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quendel-peer"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUENDEL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Sends drawings to a Quendel Desktop on the local network.\n\n") + Usage);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("discover, send or demo"));
    parser.addOptions({
        {QStringLiteral("group"),
         QStringLiteral("discover: managers with a profile of this group (default: Quendel, "
                        "the desktops)."),
         QStringLiteral("group")},
        {QStringLiteral("timeout"),
         QStringLiteral("discover: seconds to listen for answers (default 2)."),
         QStringLiteral("seconds"), QStringLiteral("2")},
        {QStringLiteral("to"),
         QStringLiteral("send, demo: the desktop's name, or HOST[:PORT] to go straight to it."),
         QStringLiteral("desktop")},
        {QStringLiteral("delay"), QStringLiteral("send, demo: pause between actions (default 0)."),
         QStringLiteral("ms"), QStringLiteral("0")},
        {QStringLiteral("unpair"),
         QStringLiteral("send, demo: unpair at the end, which clears the drawing.")},
    });
    TLinkSettings::AddCommandLineOptions(parser);
    parser.process(app);

    TLinkSettings settings = TLinkSettings::FromEnvironment();
    QString error;
    if (!settings.ApplyCommandLine(parser, error))
        return fail(error);
    const QStringList args = parser.positionalArguments();
    const QString command = args.value(0);
    bool ok = false;
    const double seconds = parser.value(QStringLiteral("timeout")).toDouble(&ok);
    if (!ok || seconds <= 0 || seconds > 60)
        return fail(QStringLiteral("--timeout takes seconds from 0 to 60"));
    const int delayMs = parser.value(QStringLiteral("delay")).toInt(&ok);
    if (!ok || delayMs < 0)
        return fail(QStringLiteral("--delay takes a whole number of milliseconds"));
    const std::optional<TDesktopTarget> target =
        TDesktopTarget::Parse(parser.value(QStringLiteral("to")), settings.Port);
    if (!target)
        return fail(QStringLiteral("--to takes a name or HOST[:PORT] with a port from 1 to 65535"));

    if (command == QLatin1String("discover") && args.size() == 1) {
        TDesktopConnection connection(settings, QStringLiteral("quendel-peer"));
        return discover(connection, std::chrono::milliseconds(qint64(seconds * 1000)),
                        parser.isSet(QStringLiteral("group"))
                            ? parser.value(QStringLiteral("group"))
                            : QuendelMessages::Group);
    }

    QString text;
    if (command == QLatin1String("demo") && args.size() == 1) {
        text = DemoActionScript();
    } else if (command == QLatin1String("send") && args.size() <= 2) {
        const QString path = args.value(1, QStringLiteral("-"));
        QFile file(path);
        const bool opened = path == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                       : file.open(QIODevice::ReadOnly);
        if (!opened)
            return fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        text = QString::fromUtf8(file.readAll());
    } else {
        std::fprintf(stderr, "%s", qPrintable(parser.helpText()));
        return 2;
    }
    const TActionScript script = ParseActionScript(text);
    if (!script.IsValid()) {
        for (const QString& line : script.Errors)
            std::fprintf(stderr, "quendel-peer: %s\n", qPrintable(line));
        return fail(QStringLiteral("nothing was sent"));
    }
    TDesktopConnection connection(settings, QStringLiteral("quendel-peer"));
    return send(connection, *target, script, std::chrono::milliseconds(delayMs),
                parser.isSet(QStringLiteral("unpair")));
}
