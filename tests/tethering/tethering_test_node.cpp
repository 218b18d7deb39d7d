// A manager in a process of its own, for the suites that need one: `desktop` waits for peers
// the way the viewer does; `peer` finds a desktop, pairs, connects and sends actions. It says
// what happens one line at a time on stdout and ends when its stdin closes.
#include "tetheringappprofile.h"
#include "tetheringmanager.h"
#include "uScene.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace {

// Link events become lines of text on stdout, and the end of stdin ends the event loop. main reads
// the settings, starts the stdin watcher and passes a manager and a profile to one of two role
// functions, whose result is the exit code. Both roles set their handlers before attaching the
// profile to the manager, so that no early event is missed. The desktop then stays in its event
// loop, while the peer goes through its steps in order and stays only if told to hold.
void Say(const QString& line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    // Output to a pipe is buffered in blocks, so without the flush a waiting reader would not see
    // the line in time.
    std::fflush(stdout);
}

void QuitWhenStdinCloses(QCoreApplication& app)
{
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, notifier] {
        char buffer[256];
        // Input is read and thrown away; 0 means the end of it and a negative value an error, and
        // both quit.
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            // A closed stdin stays readable, so the notifier would otherwise keep firing.
            notifier->setEnabled(false);
            app.quit();
        }
    });
}

int RunDesktop(QCoreApplication& app, TTetheringManager& manager, TTetheringAppProfile& profile)
{
    profile.OnAfterConnectProfile = [&](QObject*, const TTetheringProfileInfo& peer) {
        // The variable wins over the host name whenever it is set, even if it is empty.
        const QString name = qEnvironmentVariableIsSet("COMPUTERNAME")
                                 ? qEnvironmentVariable("COMPUTERNAME")
                                 : QHostInfo::localHostName();
        const bool sent = profile.SendString(peer, "DesktopName", name);
        Say(QStringLiteral("connected %1 %2").arg(peer.ProfileText).arg(sent));
    };
    profile.OnResourceReceived = [](QObject*, const TRemoteResource& resource) {
        const TMemoryStream* stream = resource.Value.AsStream();
        // A resource without a stream prints "-", while an empty stream prints nothing after its
        // hint, so the two can be told apart.
        Say(QStringLiteral("resource %1 %2")
                .arg(resource.Hint, stream ? QString::fromLatin1(stream->Bytes().toHex()) : "-"));
    };
    manager.OnUnPairManager = [](QObject*, const TTetheringManagerInfo& peer) {
        Say(QStringLiteral("unpaired %1").arg(peer.ManagerIdentifier.toString()));
    };
    profile.SetManager(&manager);
    if (!manager.Enabled())
        return 1;
    // The port is asked of the manager because it can differ from the one in the settings.
    Say(QStringLiteral("listening %1").arg(manager.Port()));
    return app.exec();
}

QByteArray Stroke(int i)
{
    // The index shows in the first X and the last Y: stroke 50 runs from (0.5, 0.25) through (0.5,
    // 0.5) to (0.75, 0.5).
    return EncodeAction(
        {saFreehand, 0, {{i / 100.0f, 0.25f}, {0.5f, 0.5f}, {0.75f, i / 100.0f}}, 3});
}

int RunPeer(QCoreApplication& app, TTetheringManager& manager, TTetheringAppProfile& profile,
            int count, bool hold)
{
    QString desktopName;
    // A flag of its own, since an empty desktop name is still an answer.
    bool named = false;
    profile.OnResourceReceived = [&](QObject*, const TRemoteResource& resource) {
        if (resource.Hint == "DesktopName") {
            desktopName = resource.Value.AsString();
            named = true;
        }
    };
    profile.SetManager(&manager);
    const auto found = manager.DiscoverManagers(std::chrono::seconds(5), {"Quendel", {}}, 1);
    if (found.isEmpty()) {
        Say("found nothing");
        return 2;
    }
    Say(QStringLiteral("found %1").arg(found[0].Manager.Address.toString()));
    // Connect is tried only if pairing succeeded.
    if (!manager.PairManager(found[0].Manager) || !profile.Connect(found[0].Profiles[0])) {
        Say("not connected");
        return 3;
    }
    Say("connected");
    // Events are processed while waiting. A name that does not come within 5 seconds leaves out
    // its line but does not stop the run.
    if (QTest::qWaitFor([&] { return named; }, 5000))
        Say(QStringLiteral("desktop-name %1").arg(desktopName));
    for (int i = 0; i < count; ++i)
        Say(QStringLiteral("ack %1 %2")
                .arg(i)
                .arg(profile.SendStream(found[0].Profiles[0], "SceneUpdate", Stroke(i))));
    if (hold) {
        Say("holding");
        return app.exec();
    }
    Say(QStringLiteral("unpaired %1")
            .arg(manager.UnPairManager(manager.PairedManagers().value(0))));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addPositionalArgument("role", "desktop or peer");
    parser.addOption({"count", "Actions a peer sends.", "n", "0"});
    parser.addOption({"hold", "A peer stays connected until stdin closes."});
    parser.addOptions(TLinkSettings::CommandLineOptions());
    parser.process(app);
    TLinkSettings settings = TLinkSettings::FromEnvironment();
    QString error;
    // The environment gives the starting values and the command line is applied on top of them.
    // With a wrong number of roles the second test is skipped, so the usage line carries no error
    // text.
    if (parser.positionalArguments().size() != 1 || !settings.ApplyCommandLine(parser, error)) {
        Say("usage: " + error);
        return 64;
    }
    QuitWhenStdinCloses(app);

    TTetheringManager manager;
    manager.SetSettings(settings);
    TTetheringAppProfile profile;
    profile.SetGroup("Quendel");
    // Any role other than "desktop" runs as a peer.
    if (parser.positionalArguments()[0] == "desktop")
        return RunDesktop(app, manager, profile);
    profile.SetText("Pad");
    // A count that is not a number becomes 0, and no action is sent.
    return RunPeer(app, manager, profile, parser.value("count").toInt(), parser.isSet("hold"));
}
