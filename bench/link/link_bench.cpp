// The link against a raw TCP ping-pong of the very same bytes on loopback, measured in the same
// run: acknowledged "SceneUpdate" actions (strokes of 100 points) per second from a peer to the
// desktop's handler, and the latency from the peer's send to the handler applying the action on
// the UI thread. The ratios (link / raw) are the figures to watch.
#include "linkmailbox.h"
#include "linkwire.h"
#include "tetheringappprofile.h"
#include "tetheringmanager.h"
#include "uScene.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
constexpr int Actions = 3000;
constexpr int StrokePoints = 100;
const QString Hint = QStringLiteral("SceneUpdate");

struct TFigures
{
    double PerSecond = 0;
    double MedianUs = 0;
    double P99Us = 0;
};

TFigures Summarise(std::vector<double> latenciesUs, TClock::duration total)
{
    std::sort(latenciesUs.begin(), latenciesUs.end());
    return {latenciesUs.size() / std::chrono::duration<double>(total).count(),
            latenciesUs[latenciesUs.size() / 2], latenciesUs[latenciesUs.size() * 99 / 100]};
}

double Microseconds(TClock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

QByteArray Stroke()
{
    std::vector<TPointF> points;
    for (int i = 0; i < StrokePoints; ++i)
        points.push_back({i / float(StrokePoints), 1.0f - i / float(StrokePoints)});
    return EncodeAction({saFreehand, 0, points, StrokePoints});
}

bool Exactly(int fd, char* bytes, qsizetype size, bool sending)
{
    for (qsizetype done = 0; done < size;) {
        const ssize_t n = sending ? ::send(fd, bytes + done, size - done, MSG_NOSIGNAL)
                                  : ::recv(fd, bytes + done, size - done, 0);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

int TcpSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The link's Resource frame and ResourceAck frame, bounced over plain blocking sockets.
TFigures RawPingPong(const QByteArray& stroke)
{
    QByteArray frame = EncodeFrame(
        {TFrameType::Resource, 1, LinkWire::EncodeResource({TResourceKind::Stream, Hint, stroke})});
    QByteArray ack = EncodeFrame({TFrameType::ResourceAck, 1, {}});

    const int listener = TcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread server([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        QByteArray in(frame.size(), '\0');
        QByteArray out = ack;
        while (Exactly(fd, in.data(), in.size(), false) &&
               Exactly(fd, out.data(), out.size(), true))
            ;
        ::close(fd);
    });
    const int client = TcpSocket();
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::vector<double> latencies;
    QByteArray reply(ack.size(), '\0');
    const auto start = TClock::now();
    for (int i = 0; i < Actions; ++i) {
        const auto sent = TClock::now();
        Exactly(client, frame.data(), frame.size(), true);
        Exactly(client, reply.data(), reply.size(), false);
        latencies.push_back(Microseconds(TClock::now() - sent));
    }
    const auto total = TClock::now() - start;
    ::close(client);
    server.join();
    ::close(listener);
    return Summarise(latencies, total);
}

// The floor under the link's latency: work handed to another thread's event loop and back, through
// the mailboxes the link hands work over with. Sending an action and applying it takes at least
// two such hand-overs (the caller's thread to the network thread, the network thread to the UI
// thread), which a raw ping-pong does not pay.
TFigures HandOverPingPong()
{
    QThread other;
    other.start();
    TLinkMailbox there, back;
    there.moveToThread(&other);
    QEventLoop loop;
    std::vector<double> latencies;
    latencies.reserve(Actions);
    TClock::time_point sent;
    std::function<void()> next = [&] {
        if (latencies.size() == Actions) {
            loop.quit();
            return;
        }
        sent = TClock::now();
        there.Post([&] {
            back.Post([&] {
                latencies.push_back(Microseconds(TClock::now() - sent));
                next();
            });
        });
    };
    const auto start = TClock::now();
    next();
    loop.exec();
    const auto total = TClock::now() - start;
    other.quit();
    other.wait();
    return Summarise(latencies, total);
}

// A desktop and a peer in this process: the peer sends from a thread of its own, and the desktop
// applies each action to a scene on this (the UI) thread, as the viewer does. With a window of
// one the peer waits for each acknowledgement (as quendel-peer sends); with more, that many
// actions are on their way at once (as the pads send).
TFigures LinkActions(const QByteArray& stroke, int window)
{
    TLinkSettings settings;
    settings.Port = 0;
    settings.DiscoveryPort = 0; // the peer pairs by address
    TTetheringManager desktopManager, peerManager;
    desktopManager.SetSettings(settings);
    peerManager.SetSettings(settings);
    TTetheringAppProfile desktop, peer;
    desktop.SetGroup("Quendel");
    peer.SetGroup("Quendel");
    TScene scene;
    QEventLoop loop; // runs until every action is applied, or one was not acknowledged
    std::vector<TClock::time_point> applied;
    applied.reserve(Actions);
    desktop.OnResourceReceived = [&](QObject*, const TRemoteResource& resource) {
        TSceneAction action;
        TScene::ActionFromStream(action, *resource.Value.AsStream());
        scene.AddAction(action);
        applied.push_back(TClock::now());
        if (applied.size() == Actions)
            loop.quit();
    };
    desktop.SetManager(&desktopManager);
    peer.SetManager(&peerManager);
    if (!peerManager.PairManager({{}, {}, QHostAddress::LocalHost, desktopManager.Port()}))
        return {};
    const TTetheringProfileInfo remote = peerManager.RemoteProfiles().value(0);
    if (!peer.Connect(remote))
        return {};

    std::vector<TClock::time_point> sent(Actions);
    int acknowledged = 0;
    const auto start = TClock::now();
    std::thread sender([&] {
        if (window == 1) {
            for (int i = 0; i < Actions; ++i) {
                sent[i] = TClock::now();
                acknowledged += peer.SendStream(remote, Hint, stroke);
            }
        } else {
            QEventLoop senderLoop;
            QObject context;
            int next = 0, inFlight = 0, answered = 0;
            std::function<void()> fill = [&] {
                for (; inFlight < window && next < Actions; ++next, ++inFlight) {
                    sent[next] = TClock::now();
                    peer.SendStreamAsync(remote, Hint, stroke, &context, [&](const bool& ok) {
                        --inFlight;
                        acknowledged += ok;
                        if (++answered == Actions)
                            senderLoop.quit();
                        fill();
                    });
                }
            };
            fill();
            senderLoop.exec();
        }
        // Acknowledged actions are all applied in the end; the others never will be.
        if (acknowledged != Actions)
            QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    // Waits for events without polling: a busy UI thread would take a core from the link.
    loop.exec();
    sender.join();
    if (acknowledged != Actions)
        return {};
    const auto total = applied.back() - start;
    std::vector<double> latencies;
    for (int i = 0; i < Actions; ++i)
        latencies.push_back(Microseconds(applied[i] - sent[i]));
    return Summarise(latencies, total);
}

// One process beside the measurement that keeps a core busy until it is killed.
class TBusyProcess
{
public:
    TBusyProcess() : fPid(::fork())
    {
        if (fPid == 0)
            for (volatile unsigned long spin = 0;; ++spin)
                ;
    }
    ~TBusyProcess()
    {
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, nullptr, 0);
    }

private:
    const pid_t fPid;
};

constexpr int PadWindow = 16; // actions the pads keep on their way

struct TRun
{
    const char* Name;
    TFigures Raw, OneByOne, Windowed, HandOver;
};
TRun gIdle{"idle"}, gLoaded{"one busy process beside it"};

void Measure(benchmark::State& state, TRun& run, bool loaded)
{
    const QByteArray stroke = Stroke();
    for (auto _ : state) {
        std::optional<TBusyProcess> busy;
        if (loaded)
            busy.emplace();
        run.Raw = RawPingPong(stroke);
        run.HandOver = HandOverPingPong();
        run.OneByOne = LinkActions(stroke, 1);
        run.Windowed = LinkActions(stroke, PadWindow);
    }
    if (run.OneByOne.PerSecond == 0 || run.Windowed.PerSecond == 0) {
        state.SkipWithError("the link did not carry every action");
        return;
    }
    state.counters["rate_ratio_one_by_one"] = run.OneByOne.PerSecond / run.Raw.PerSecond;
    state.counters["rate_ratio_windowed"] = run.Windowed.PerSecond / run.Raw.PerSecond;
    state.counters["p50_ratio"] = run.OneByOne.MedianUs / run.Raw.MedianUs;
    state.counters["p99_ratio"] = run.OneByOne.P99Us / run.Raw.P99Us;
    state.counters["hand_over_p50_ratio"] = run.HandOver.MedianUs / run.Raw.MedianUs;
}

void BM_LinkAgainstRawTcp(benchmark::State& state)
{
    Measure(state, gIdle, false);
}
BENCHMARK(BM_LinkAgainstRawTcp)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LinkAgainstRawTcpUnderLoad(benchmark::State& state)
{
    Measure(state, gLoaded, true);
}
BENCHMARK(BM_LinkAgainstRawTcpUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const TRun* run : {&gIdle, &gLoaded}) {
        if (run->Windowed.PerSecond == 0)
            continue;
        const TFigures &raw = run->Raw, &one = run->OneByOne, &windowed = run->Windowed;
        std::printf("link vs raw TCP ping-pong, %s (%d strokes of %d points, loopback): "
                    "acknowledged actions/s x%.2f with %d on their way (%.0f vs %.0f), x%.2f one "
                    "by one (%.0f); send to applied, one by one: median x%.2f (%.0f vs %.0f us "
                    "round trip), p99 x%.2f (%.0f vs %.0f us)\n",
                    run->Name, Actions, StrokePoints, windowed.PerSecond / raw.PerSecond, PadWindow,
                    windowed.PerSecond, raw.PerSecond, one.PerSecond / raw.PerSecond, one.PerSecond,
                    one.MedianUs / raw.MedianUs, one.MedianUs, raw.MedianUs, one.P99Us / raw.P99Us,
                    one.P99Us, raw.P99Us);
        std::printf("  a hand-over to another thread and back, %s: median x%.2f of the raw round "
                    "trip (%.0f us), p99 x%.2f (%.0f us)\n",
                    run->Name, run->HandOver.MedianUs / raw.MedianUs, run->HandOver.MedianUs,
                    run->HandOver.P99Us / raw.P99Us, run->HandOver.P99Us);
    }
    return 0;
}
