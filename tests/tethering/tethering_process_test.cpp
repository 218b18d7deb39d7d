// Managers in separate processes: on loopback, and in two network namespaces joined by a
// bridge, so that discovery really crosses a broadcast domain.
#include "linktestsupport.h"
#include "testnamespaces.h"
#include "uScene.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

// tests/tethering/tethering_test_node, run directly or through `ip netns exec`.
class TNodeProcess
{
public:
    // With an empty prefix the node itself is the program started; otherwise the prefix's first
    // word is, and the node's path becomes one of its arguments. The variables are removed so that
    // settings in the developer's shell cannot reach the node. Standard error goes to the test's
    // own, which leaves standard output to WaitForLine.
    TNodeProcess(const QStringList& prefix, const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"QUENDEL_DISCOVERY_PORT", "QUENDEL_PORT", "QUENDEL_BROADCAST", "QUENDEL_PASSWORD"})
            environment.remove(name);
        fProcess.setProcessEnvironment(environment);
        fProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList command = prefix + QStringList{TETHERING_TEST_NODE} + arguments;
        // Returns before the program runs. If it cannot be started, the next WaitForLine finds it
        // not running and reports the missing line.
        fProcess.start(command.first(), command.mid(1));
    }
    ~TNodeProcess()
    {
        // The child sees the end of its input and gets five seconds to finish before it is killed.
        // If it has already ended, waitForFinished returns false and kill does nothing.
        fProcess.closeWriteChannel();
        if (!fProcess.waitForFinished(5000))
            fProcess.kill();
        fProcess.waitForFinished(5000);
    }

    // Waits, serving this process's events, for an output line starting with `prefix`.
    QString WaitForLine(const QString& prefix, std::chrono::milliseconds timeout = 15s)
    {
        QString found;
        WaitUntil(
            [&] {
                // Takes complete lines only; half a line stays in the process's buffer until its
                // end arrives. Lines are kept, so a later call can still find one that came before
                // the line awaited earlier.
                while (fProcess.canReadLine())
                    fLines.append(QString::fromUtf8(fProcess.readLine()).trimmed());
                // Searches from the oldest line, so asking twice for the same prefix returns the
                // same line.
                for (const QString& line : fLines)
                    if (line.startsWith(prefix))
                        return !(found = line).isEmpty();
                // Ends the wait early once the child is gone and its output is used up, since no
                // further line can come.
                return fProcess.state() == QProcess::NotRunning && !fProcess.canReadLine();
            },
            timeout);
        // Fails the test without stopping it: the caller goes on with an empty string.
        if (found.isEmpty())
            ADD_FAILURE() << "no line '" << prefix.toStdString()
                          << "' in: " << fLines.join(" | ").toStdString();
        return found;
    }
    // Holds what WaitForLine has read so far; it does not read any output itself.
    QStringList Lines() const { return fLines; }
    // Zero when the child is not running, which ::kill takes as the caller's own process group, so
    // read it while the child is alive.
    qint64 Pid() const { return fProcess.processId(); }

private:
    QProcess fProcess;
    QStringList fLines;
};

// Whether every thread of process `pid` is stopped (state T in /proc/<pid>/task/*/stat).
bool IsStopped(pid_t pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // An empty list means the process is gone, which does not count as stopped; all_of alone would
    // return true for it.
    return !ids.isEmpty() && std::all_of(ids.begin(), ids.end(), [&](const QString& id) {
        QFile stat(tasks.filePath(id + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            return true; // the thread is gone
        const QByteArray line = stat.readAll();
        // The state follows the command name, which stands in parentheses and may itself contain
        // spaces or parentheses. Searching from the end copes with that: in "12 (a) b) T 1" the
        // last ") " is the one before T.
        const qsizetype end = line.lastIndexOf(") ");
        return end >= 0 && line.mid(end + 2, 1) == "T";
    });
}

QStringList LoopbackOptions(quint16 discoveryPort)
{
    // Port 0 lets the system choose a free port, so nodes on one machine do not collide. The
    // broadcast address stays within loopback, and both ends must use the same discovery port.
    return {"--discovery-port", QString::number(discoveryPort), "--port", "0", "--broadcast",
            "127.255.255.255"};
}

TEST(TetheringProcesses, APeerProcessFindsPairsAndSendsInOrder)
{
    const quint16 discoveryPort = FreeUdpPort();
    TTestNode desktop("Quendel", "TetheringAppProfile", LoopbackSettings(discoveryPort));
    // Set before the peer starts, so the handler is in place for its first connection.
    desktop.SetAfterConnect([&](const TTetheringProfileInfo& peer) {
        desktop.Profile.SendString(peer, "DesktopName", "viewer");
    });
    TNodeProcess peer({}, QStringList{"peer", "--count", "5"} + LoopbackOptions(discoveryPort));

    EXPECT_EQ(peer.WaitForLine("found"), "found 127.0.0.1");
    EXPECT_EQ(peer.WaitForLine("desktop-name"), "desktop-name viewer");
    // Sends are numbered from 0, so this is the last of the five.
    EXPECT_EQ(peer.WaitForLine("ack 4"), "ack 4 1");
    EXPECT_EQ(peer.WaitForLine("unpaired"), "unpaired 1");
    // The peer may print its line before this process has handled the unpairing, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return desktop.UnPaired().size() == 1; }));
    const QList<TReceived> received = desktop.Received();
    ASSERT_EQ(received.size(), 5);
    for (int i = 0; i < 5; ++i) {
        TMemoryStream stream(received[i].Bytes);
        TSceneAction action;
        TScene::ActionFromStream(action, stream);
        // The X of the first point tells the actions apart: 0, 0.01 and so on up to 0.04. A
        // swapped or repeated one would not match its index.
        EXPECT_FLOAT_EQ(action.Points[0].X, i / 100.0f);
    }
}

TEST(TetheringProcesses, SendStringGivesUpOnAStoppedPeerAndAKilledPeerIsNoUnpair)
{
    const quint16 discoveryPort = FreeUdpPort();
    TTestNode desktop("Quendel", "TetheringAppProfile", LoopbackSettings(discoveryPort));
    desktop.SetAfterConnect([&](const TTetheringProfileInfo& peer) {
        desktop.Profile.SendString(peer, "DesktopName", "viewer");
    });
    TNodeProcess peer({}, QStringList{"peer", "--hold"} + LoopbackOptions(discoveryPort));
    peer.WaitForLine("holding");
    // The peer may hold before the desktop's after-connect handler has finished recording.
    ASSERT_TRUE(WaitUntil([&] { return desktop.Connected().size() == 1; }));
    const TTetheringProfileInfo remote = desktop.Connected()[0];

    // Kept for both signals, so that stop and kill reach the same process.
    const auto pid = static_cast<pid_t>(peer.Pid());
    ::kill(pid, SIGSTOP);
    // The signal takes effect a little later; until then the peer may still acknowledge.
    ASSERT_TRUE(WaitUntil([&] { return IsStopped(pid); }));
    QElapsedTimer timer;
    timer.start();
    // A stopped process keeps its sockets open, so the connection looks alive and only the missing
    // acknowledgement can end this call.
    EXPECT_FALSE(desktop.Profile.SendString(remote, "DesktopName", "nobody answers"));
    // The lower bound shows that the call waited for an answer instead of failing at once; the
    // upper one, that it does not hang.
    EXPECT_GE(timer.elapsed(), 1900);
    EXPECT_LT(timer.elapsed(), 10000);

    ::kill(pid, SIGKILL);
    // Killing the process makes the system close its sockets, and that is how the desktop learns
    // of it. The connection goes, but the pairing and the remote profile stay, so the peer could
    // come back.
    ASSERT_TRUE(WaitUntil([&] { return !desktop.Profile.IsConnected(remote); }));
    EXPECT_TRUE(desktop.UnPaired().isEmpty());
    EXPECT_EQ(desktop.Manager.RemoteProfiles().size(), 1);
}

TEST(TetheringProcesses, ADesktopProcessServesAPeerInThisProcess)
{
    const quint16 discoveryPort = FreeUdpPort();
    TNodeProcess desktop({}, QStringList{"desktop"} + LoopbackOptions(discoveryPort));
    // Without this wait the search below could go out before the desktop is there to answer.
    desktop.WaitForLine("listening");
    TTestNode peer("Quendel", "Pad", LoopbackSettings(discoveryPort));
    const auto found = peer.Manager.DiscoverManagers(5s, {"Quendel", "TetheringAppProfile"}, 1);
    // Stops the test here if nothing was found, since found[0] is used from now on.
    ASSERT_EQ(found.size(), 1);
    ASSERT_TRUE(peer.Manager.PairManager(found[0].Manager));
    ASSERT_TRUE(peer.Profile.Connect(found[0].Profiles[0]));
    // The desktop process sends its name after the connection is made; it arrives as a resource
    // whose hint is "DesktopName".
    ASSERT_TRUE(WaitUntil([&] { return peer.Received().size() == 1; }));
    EXPECT_EQ(peer.Received()[0].Hint, "DesktopName");
    EXPECT_TRUE(peer.Profile.SendStream(found[0].Profiles[0], "SceneUpdate", "\x01\x02"));
    EXPECT_EQ(desktop.WaitForLine("resource"), "resource SceneUpdate 0102");
    EXPECT_TRUE(peer.Manager.UnPairManager(found[0].Manager));
    EXPECT_TRUE(desktop.WaitForLine("unpaired").startsWith("unpaired"));
}

// Two namespaces, a and b, each with one veth end (10.77.0.1 and .2/24) on a bridge in a third.
class TNamespaces
{
public:
    // The tag keeps the names of separate runs apart: tag 1234 gives qlt1234a, qlt1234b and
    // qlt1234s.
    explicit TNamespaces(const QString& tag)
        : fA("qlt" + tag + "a"), fB("qlt" + tag + "b"), fSwitch("qlt" + tag + "s")
    {
        // The && chain stops at the first command that fails, and the loop below then skips its
        // commands too.
        fOk = fNamespaces.Add(fSwitch) &&
              fNamespaces.Ip({"-n", fSwitch, "link", "add", "br0", "type", "bridge"}) &&
              fNamespaces.Ip({"-n", fSwitch, "link", "set", "br0", "up"});
        int host = 1;
        for (const QString& ns : {fA, fB}) {
            // Both bridge ends live in fSwitch, so each needs its own name, and Linux allows an
            // interface name 15 characters at most. Both inner ends can be called eth0 because
            // each is alone in its namespace.
            const QString port = ns + "p";
            fOk = fOk && fNamespaces.Add(ns) &&
                  fNamespaces.Ip({"link", "add", "eth0", "netns", ns, "type", "veth", "peer",
                                  "name", port, "netns", fSwitch}) &&
                  fNamespaces.Ip({"-n", fSwitch, "link", "set", port, "master", "br0", "up"}) &&
                  fNamespaces.Ip({"-n", ns, "addr", "add",
                                  QStringLiteral("10.77.0.%1/24").arg(host++), "brd", "+", "dev",
                                  "eth0"}) &&
                  fNamespaces.Ip({"-n", ns, "link", "set", "lo", "up"}) &&
                  fNamespaces.Ip({"-n", ns, "link", "set", "eth0", "up"});
        }
    }

    bool Ok() const { return fOk; }
    QString Error() const { return fNamespaces.Error(); }
    QStringList In(const QString& ns) const { return TTestNamespaces::In(ns); }
    const QString fA, fB, fSwitch;

private:
    TTestNamespaces fNamespaces;
    bool fOk = false;
};

TEST(TetheringNamespaces, DiscoveryCrossesABroadcastDomain)
{
    // Where namespaces cannot be used, the test is skipped instead of failing.
    if (const QString why = TTestNamespaces::Unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // Declared before the two processes, so it is destroyed after them and outlives what runs
    // inside it.
    TNamespaces namespaces(QString::number(::getpid()));
    if (!namespaces.Ok())
        GTEST_SKIP() << "cannot build network namespaces: " << namespaces.Error().toStdString();

    // Inside the namespaces the defaults hold: every interface, default ports.
    TNodeProcess desktop(namespaces.In(namespaces.fB), {"desktop"});
    desktop.WaitForLine("listening");
    TNodeProcess peer(namespaces.In(namespaces.fA), {"peer", "--count", "3"});

    // The address of fB, so the answer came over the bridge and not over loopback.
    EXPECT_EQ(peer.WaitForLine("found"), "found 10.77.0.2");
    EXPECT_TRUE(peer.WaitForLine("desktop-name").startsWith("desktop-name"));
    EXPECT_EQ(peer.WaitForLine("ack 2"), "ack 2 1");
    EXPECT_EQ(peer.WaitForLine("unpaired"), "unpaired 1");
    EXPECT_EQ(desktop.WaitForLine("connected"), "connected Pad 1");
    // Reading up to this line also collects the resource lines printed before it, which the count
    // below needs.
    desktop.WaitForLine("unpaired");
    int resources = 0;
    for (const QString& line : desktop.Lines())
        resources += line.startsWith("resource SceneUpdate ");
    EXPECT_EQ(resources, 3);
}

} // namespace
