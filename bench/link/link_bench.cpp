// The link against a raw TCP ping-pong of the very same bytes on loopback, measured in the same
// run: acknowledged "SceneUpdate" actions (strokes of 100 points) per second from a peer to the
// desktop's handler, and the latency from the peer's send to the handler applying the action on
// the UI thread. The ratios (link / raw) are the figures to watch.
#include "linkwire.h"
#include "tetheringappprofile.h"
#include "tetheringmanager.h"
#include "uScene.h"

#include <QCoreApplication>
#include <QUdpSocket>

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include <algorithm>
#include <atomic>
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

// A desktop and a peer in this process: the peer sends from a worker thread, and the desktop
// applies each action to a scene on this (the UI) thread, as the viewer does.
TFigures LinkActions(const QByteArray& stroke)
{
    QUdpSocket probe;
    probe.bind(QHostAddress::AnyIPv4, 0);
    TLinkSettings settings;
    settings.DiscoveryPort = probe.localPort();
    settings.Port = 0;
    settings.BroadcastAddresses = {QHostAddress(QStringLiteral("127.255.255.255"))};
    probe.close();

    TTetheringManager desktopManager, peerManager;
    desktopManager.SetSettings(settings);
    peerManager.SetSettings(settings);
    TTetheringAppProfile desktop, peer;
    desktop.SetGroup("Quendel");
    peer.SetGroup("Quendel");
    TScene scene;
    std::vector<TClock::time_point> applied;
    applied.reserve(Actions);
    desktop.OnResourceReceived = [&](QObject*, const TRemoteResource& resource) {
        TSceneAction action;
        TScene::ActionFromStream(action, *resource.Value.AsStream());
        scene.AddAction(action);
        applied.push_back(TClock::now());
    };
    desktop.SetManager(&desktopManager);
    peer.SetManager(&peerManager);
    if (!peerManager.PairManager({{}, {}, QHostAddress::LocalHost, desktopManager.Port()}))
        return {};
    const TTetheringProfileInfo remote = peerManager.RemoteProfiles().value(0);
    if (!peer.Connect(remote))
        return {};

    std::vector<TClock::time_point> sent(Actions);
    std::atomic<bool> done{false};
    std::atomic<int> acknowledged{0};
    const auto start = TClock::now();
    std::thread sender([&] {
        for (int i = 0; i < Actions; ++i) {
            sent[i] = TClock::now();
            acknowledged += peer.SendStream(remote, Hint, stroke);
        }
        done = true;
    });
    while (!done || applied.size() < std::size_t(acknowledged))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    sender.join();
    const auto total = applied.back() - start;
    if (acknowledged != Actions)
        return {};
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

struct TRun
{
    const char* Name;
    TFigures Raw, Link;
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
        run.Link = LinkActions(stroke);
    }
    if (run.Link.PerSecond == 0) {
        state.SkipWithError("the link did not carry every action");
        return;
    }
    state.counters["link_actions_per_s"] = run.Link.PerSecond;
    state.counters["raw_actions_per_s"] = run.Raw.PerSecond;
    state.counters["rate_ratio"] = run.Link.PerSecond / run.Raw.PerSecond;
    state.counters["link_p50_us"] = run.Link.MedianUs;
    state.counters["raw_p50_us"] = run.Raw.MedianUs;
    state.counters["p50_ratio"] = run.Link.MedianUs / run.Raw.MedianUs;
    state.counters["link_p99_us"] = run.Link.P99Us;
    state.counters["raw_p99_us"] = run.Raw.P99Us;
    state.counters["p99_ratio"] = run.Link.P99Us / run.Raw.P99Us;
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
    for (const TRun* run : {&gIdle, &gLoaded})
        if (run->Link.PerSecond > 0)
            std::printf("link vs raw TCP ping-pong, %s (%d strokes of %d points, loopback): "
                        "throughput x%.2f (%.0f vs %.0f actions/s), median latency x%.2f (%.0f vs "
                        "%.0f us), p99 latency x%.2f (%.0f vs %.0f us)\n",
                        run->Name, Actions, StrokePoints, run->Link.PerSecond / run->Raw.PerSecond,
                        run->Link.PerSecond, run->Raw.PerSecond,
                        run->Link.MedianUs / run->Raw.MedianUs, run->Link.MedianUs,
                        run->Raw.MedianUs, run->Link.P99Us / run->Raw.P99Us, run->Link.P99Us,
                        run->Raw.P99Us);
    return 0;
}
