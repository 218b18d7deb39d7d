// Ten desktops in one room, each the real program in a process of its own (offscreen, with a home
// of its own), on a real mosquitto with TLS and a password; three quendel-peer senders draw on
// two of them. Every desktop saves its drawing on SIGUSR1 (--save-to), and every one must show,
// pixel for pixel, what the senders drew.
#include "actionscript.h"
#include "brokertest.h"
#include "linktestsupport.h"
#include "recordingformat.h"
#include "rendercache.h"
#include "scenepixels.h"
#include "uScene.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <vector>

namespace {

constexpr int DesktopCount = 10;
const QString RoomName = QStringLiteral("Room 4 physics");
const QByteArray Secret = QByteArrayLiteral("ten desktops share this room's secret");

quint16 FreeTcpPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0;
}

// A program's environment in a home of its own, talking on the loopback link only.
QProcessEnvironment HomeEnvironment(const QString& home, quint16 discoveryPort)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    for (const char* name : {"CONFIG", "DATA", "CACHE", "STATE"})
        environment.insert(QStringLiteral("XDG_%1_HOME").arg(QLatin1String(name)),
                           QDir(home).filePath(QLatin1String(name).toString().toLower()));
    const QString runtime = QDir(home).filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QUENDEL_BROADCAST"), QStringLiteral("127.255.255.255"));
    environment.insert(QStringLiteral("QUENDEL_DISCOVERY_PORT"), QString::number(discoveryPort));
    return environment;
}

// One QuendelDesktop in the room.
struct TDesktopProcess
{
    TDesktopProcess(int index, const TMosquittoBroker& broker, quint16 discoveryPort)
        : Port(FreeTcpPort()), Picture(Home.filePath(QStringLiteral("drawing.png")))
    {
        QProcessEnvironment environment = HomeEnvironment(Home.path(), discoveryPort);
        environment.insert(QStringLiteral("QUENDEL_PORT"), QString::number(Port));
        environment.insert(QStringLiteral("COMPUTERNAME"), QStringLiteral("desk-%1").arg(index));
        environment.insert(QStringLiteral("QUENDEL_ROOM_SECRET"), QString::fromUtf8(Secret));
        Process.setProcessEnvironment(environment);
        Process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&Process, &QProcess::readyRead, [this] { Log += Process.readAll(); });
        Process.start(QStringLiteral(QUENDEL_DESKTOP),
                      {QStringLiteral("--room"), RoomName, QStringLiteral("--broker"), broker.Url(),
                       QStringLiteral("--broker-ca"), broker.CaFile(), QStringLiteral("--no-web"),
                       QStringLiteral("--save-to"), Picture});
    }
    ~TDesktopProcess()
    {
        Process.terminate();
        if (!Process.waitForFinished(10000))
            Process.kill();
    }
    // It says so once it shows the room's drawing.
    bool InTheRoom() const { return Log.contains("in the room " + RoomName.toUtf8()); }
    // Asks for the drawing as it now shows it; Saved() tells when it is there.
    void AskForPicture()
    {
        QFile::remove(Picture);
        ::kill(pid_t(Process.processId()), SIGUSR1);
    }
    bool Saved() const { return QFile::exists(Picture); }

    QTemporaryDir Home;
    const quint16 Port;
    const QString Picture;
    QProcess Process;
    QByteArray Log;
};

// A person drawing with quendel-peer, from a home of its own: one sender whichever run it is.
struct TSender
{
    // Starts a run that sends `script` to the desktop.
    void Send(const TDesktopProcess& desktop, const QByteArray& script, quint16 discoveryPort)
    {
        Process = std::make_unique<QProcess>();
        Process->setProcessEnvironment(HomeEnvironment(Home.path(), discoveryPort));
        Process->setProcessChannelMode(QProcess::MergedChannels);
        Process->start(QStringLiteral(QUENDEL_PEER),
                       {QStringLiteral("send"), QStringLiteral("-"), QStringLiteral("--to"),
                        QStringLiteral("127.0.0.1:%1").arg(desktop.Port)});
        Process->write(script);
        Process->closeWriteChannel();
    }
    bool Done() const { return Process->state() == QProcess::NotRunning; }
    bool Succeeded() const
    {
        return Process->exitStatus() == QProcess::NormalExit && Process->exitCode() == 0;
    }

    QTemporaryDir Home;
    std::unique_ptr<QProcess> Process;
};

// One sender's script for a phase of the drawing.
struct TTurn
{
    int Sender;
    int Desktop;
    QByteArray Script;
};

class RoomDesktops : public TBrokerTest
{
protected:
    void TearDown() override
    {
        TBrokerTest::TearDown();
        if (!HasFailure())
            return;
        for (const auto& desktop : Desktops)
            std::cerr << "desktop on port " << desktop->Port << ":\n" << desktop->Log.toStdString();
    }

    void StartDesktops(int from, int to)
    {
        for (int i = from; i < to; ++i)
            Desktops.push_back(std::make_unique<TDesktopProcess>(i, Broker, DiscoveryPort));
    }
    bool AllInTheRoom() const
    {
        return std::all_of(Desktops.begin(), Desktops.end(),
                           [](const auto& desktop) { return desktop->InTheRoom(); });
    }
    // Runs the turns' senders, those of different desktops at once; true when each sent all it
    // had. A desktop takes one connection from an address at a time (its key for that address
    // is being derived), so the senders of one desktop, all on 127.0.0.1, take turns.
    bool Draw(const std::vector<TTurn>& turns)
    {
        std::vector<bool> started(turns.size(), false);
        const auto drawingOn = [&](int desktop) {
            for (std::size_t i = 0; i < turns.size(); ++i)
                if (started[i] && turns[i].Desktop == desktop && !Senders[turns[i].Sender].Done())
                    return true;
            return false;
        };
        const auto done = [&] {
            bool all = true;
            for (std::size_t i = 0; i < turns.size(); ++i) {
                if (!started[i] && !drawingOn(turns[i].Desktop)) {
                    Senders[turns[i].Sender].Send(*Desktops[turns[i].Desktop], turns[i].Script,
                                                  DiscoveryPort);
                    started[i] = true;
                }
                all = all && started[i] && Senders[turns[i].Sender].Done();
            }
            return all;
        };
        if (!WaitUntil(done, 120s))
            return false;
        bool sent = true;
        for (const TTurn& turn : turns) {
            if (!Senders[turn.Sender].Succeeded()) {
                ADD_FAILURE() << "sender " << turn.Sender << ":\n"
                              << Senders[turn.Sender].Process->readAll().toStdString();
                sent = false;
            }
        }
        return sent;
    }
    // Whether every desktop saves exactly `expected` now.
    bool AllShow(const QImage& expected)
    {
        for (const auto& desktop : Desktops)
            desktop->AskForPicture();
        const auto saved = [&] {
            return std::all_of(Desktops.begin(), Desktops.end(),
                               [](const auto& desktop) { return desktop->Saved(); });
        };
        if (!WaitUntil(saved, 30s))
            return false;
        Shown.clear();
        for (const auto& desktop : Desktops)
            Shown.push_back(QImage(desktop->Picture));
        return std::all_of(Shown.begin(), Shown.end(), [&](const QImage& shown) {
            return DifferingPixels(shown, expected, 0) == 0;
        });
    }
    // Waits until every desktop shows what the turns' scripts draw, one sender after the other,
    // after `before`; says which do not when they never do.
    void ExpectAllShow(const QByteArray& before, const std::vector<TTurn>& turns)
    {
        QByteArray script = before;
        for (const TTurn& turn : turns)
            script += turn.Script;
        TScene scene;
        for (const TScriptedAction& line : ParseActionScript(QString::fromUtf8(script)).Actions)
            ApplyRecordedEvent({TRecordKind::Action, 0, {}, line.Stream}, scene);
        const QImage expected = RenderSceneImage(scene, PictureSize, 1.0, QImage::Format_RGB32);
        const bool same = WaitUntil([&] { return AllShow(expected); }, 120s);
        EXPECT_TRUE(same);
        if (same)
            return;
        expected.save(QStringLiteral("/tmp/room-desktops-expected.png"));
        for (std::size_t i = 0; i < Shown.size(); ++i) {
            const int differing = DifferingPixels(Shown[i], expected, 0);
            std::cerr << "desktop " << i << ": " << differing << " pixels differ\n";
            if (differing != 0)
                Shown[i].save(QStringLiteral("/tmp/room-desktops-%1.png").arg(i));
        }
    }

    // The window's client size, at which the desktops save.
    const QSize PictureSize{640, 480};
    const quint16 DiscoveryPort = FreeUdpPort();
    std::vector<std::unique_ptr<TDesktopProcess>> Desktops;
    TSender Senders[3];
    std::vector<QImage> Shown;
};

} // namespace

TEST_F(RoomDesktops, TenDesktopsShowWhatThreeSendersDrawOnTwoOfThemThroughABrokerRestart)
{
    // The first makes the room's drawing; the others join it.
    StartDesktops(0, 1);
    ASSERT_TRUE(WaitUntil([&] { return AllInTheRoom(); }, 60s));
    StartDesktops(1, DesktopCount);
    ASSERT_TRUE(WaitUntil([&] { return AllInTheRoom(); }, 120s));

    // Each sender in a band of its own, with its own pen, and an undo of its own: the senders'
    // inputs interleave in the room's order, and none of their strokes touch another's.
    const std::vector<TTurn> first = {
        {0, 0,
         "stroke-color #FFFF0000\npen-width 8\nfreehand 0.05,0.08 0.95,0.12\n"
         "freehand 0.05,0.2 0.5,0.25\nundo\nfreehand 0.1,0.22 0.9,0.18\n"},
        {1, 0,
         "stroke-color #FF00FFFF\npen-width 4\nink 0.1,0.45,0.2 0.5,0.4,1 0.9,0.45,0.5\n"
         "freehand 0.05,0.55 0.95,0.5\nfreehand 0.3,0.5 0.6,0.58\nundo\n"},
        {2, 1,
         "stroke-color #FFFFFF00\npen-width 12\nfreehand 0.1,0.75 0.9,0.8\nundo\n"
         "pen-width 5\nfreehand 0.1,0.85 0.5,0.72 0.9,0.9\n"},
    };
    ASSERT_TRUE(Draw(first));
    ExpectAllShow({}, first);

    // A person's clear, then a background, each in the order after all that came before.
    const QByteArray cleared = "clear\n";
    ASSERT_TRUE(Draw({{2, 1, cleared}}));
    ExpectAllShow({}, {});
    const QByteArray background = "back-color #FF202040\n";
    ASSERT_TRUE(Draw({{1, 0, background}}));
    ExpectAllShow(background, {});

    // One sender draws while the broker restarts: its desktop keeps the inputs until the broker
    // is back, and every desktop comes back to the room with its session.
    Broker.Stop();
    const std::vector<TTurn> during = {
        {0, 0, "stroke-color #FFFF8000\npen-width 6\nfreehand 0.1,0.1 0.9,0.3\n"},
    };
    ASSERT_TRUE(Draw(during));
    ASSERT_TRUE(Broker.Start()) << Broker.Log().toStdString();
    const std::vector<TTurn> after = {
        {0, 0, "freehand 0.1,0.2 0.5,0.3\nundo\n"},
        {1, 0, "stroke-color #FFFFFFFF\npen-width 3\nfreehand 0.1,0.5 0.9,0.6\n"},
        {2, 1,
         "stroke-color #FF80FF80\npen-width 9\nfreehand 0.2,0.8 0.8,0.85\n"
         "freehand 0.2,0.9 0.8,0.9\nundo\n"},
    };
    ASSERT_TRUE(Draw(after));
    std::vector<TTurn> third = during;
    third.insert(third.end(), after.begin(), after.end());
    ExpectAllShow(background, third);
}
