// The link against ping-pongs of the very same bytes on loopback, measured in the same run: raw
// TCP, and TLS set up as the link sets it up. Figures: acknowledged "SceneUpdate" actions
// (strokes of 100 points) per second from a peer to the desktop's handler, and the latency from
// the peer's send to the handler applying the action on the UI thread. The ratios are the figures
// to watch: link / raw for the whole cost, link / TLS ping-pong for the link's own, TLS
// ping-pong / raw for what TLS costs by itself.
#include "linkcertificate.h"
#include "linkmailbox.h"
#include "linktcp.h"
#include "linkwire.h"
#include "tetheringappprofile.h"
#include "tetheringmanager.h"
#include "uScene.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSslSocket>
#include <QTemporaryDir>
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
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
constexpr int Actions = 3000;
constexpr int StrokePoints = 100;
constexpr int PadWindow = 16; // actions the pads keep on their way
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

// Carries all `size` bytes with `step` (a send or a receive of what is left from `done` on),
// which may carry fewer at a time.
template <typename TStep> bool Exactly(qsizetype size, const TStep& step)
{
    for (qsizetype done = 0; done < size;) {
        const ssize_t n = step(done);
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

// One end of a ping-pong's connection, blocking: whole frames out, whole frames in.
class TPingPongEnd
{
public:
    virtual ~TPingPongEnd() = default;
    virtual bool Send(const QByteArray& bytes) = 0;
    // Fills `bytes` up.
    virtual bool Receive(QByteArray& bytes) = 0;
};

// The bytes as they are, straight on the socket.
class TPlainEnd final : public TPingPongEnd
{
public:
    explicit TPlainEnd(int fd) : fFd(fd) {}
    ~TPlainEnd() override { ::close(fFd); }
    bool Send(const QByteArray& bytes) override
    {
        return Exactly(bytes.size(), [&](qsizetype done) {
            return ::send(fFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        });
    }
    bool Receive(QByteArray& bytes) override
    {
        return Exactly(bytes.size(), [&](qsizetype done) {
            return ::recv(fFd, bytes.data() + done, bytes.size() - done, 0);
        });
    }

private:
    const int fFd;
};

// The bytes over TLS, set up as the link's transport sets it up, both ends presenting a
// certificate; waits for the handshake. The socket lives and dies on the thread that makes it.
class TTlsEnd final : public TPingPongEnd
{
public:
    TTlsEnd(int fd, const TLinkCertificate& identity, QSslSocket::SslMode side)
    {
        fSocket.setSocketDescriptor(fd);
        fSocket.setSslConfiguration(
            TTcpTransport::TlsConfiguration(identity.Certificate(), identity.Key(), side));
        if (side == QSslSocket::SslServerMode)
            fSocket.startServerEncryption();
        else
            fSocket.startClientEncryption();
        fUp = fSocket.waitForEncrypted(-1) && fSocket.sessionProtocol() == QSsl::TlsV1_3 &&
              !fSocket.peerCertificate().isNull();
    }
    bool Send(const QByteArray& bytes) override
    {
        if (!fUp || fSocket.write(bytes) != bytes.size() || !fSocket.flush())
            return false;
        while (fSocket.bytesToWrite() > 0)
            if (!fSocket.waitForBytesWritten(-1))
                return false;
        return true;
    }
    bool Receive(QByteArray& bytes) override
    {
        while (fUp && fSocket.bytesAvailable() < bytes.size())
            if (!fSocket.waitForReadyRead(-1))
                return false;
        return fUp && fSocket.read(bytes.data(), bytes.size()) == bytes.size();
    }

private:
    QSslSocket fSocket;
    bool fUp = false;
};

// Makes an end of a connected socket: `accepted` on the listening side.
using TEndMaker = std::function<std::unique_ptr<TPingPongEnd>(int fd, bool accepted)>;

std::unique_ptr<TPingPongEnd> PlainEnd(int fd, bool)
{
    return std::make_unique<TPlainEnd>(fd);
}

// Both ends of a TLS ping-pong, each with a certificate of its own made for the run.
class TTlsEnds
{
public:
    TTlsEnds()
    {
        fAcceptor = TLinkCertificate::CreateTransient(fError);
        if (fAcceptor)
            fConnector = TLinkCertificate::CreateTransient(fError);
    }
    std::unique_ptr<TPingPongEnd> operator()(int fd, bool accepted) const
    {
        return std::make_unique<TTlsEnd>(fd, accepted ? *fAcceptor : *fConnector,
                                         accepted ? QSslSocket::SslServerMode
                                                  : QSslSocket::SslClientMode);
    }
    bool Made() const { return fAcceptor && fConnector; }
    const QString& Error() const { return fError; }

private:
    QString fError;
    std::optional<TLinkCertificate> fAcceptor, fConnector;
};

// The link's Resource frame and ResourceAck frame, bounced over blocking sockets on loopback:
// the peer keeps `window` frames on their way and the other end acknowledges each as it comes.
TFigures PingPong(const QByteArray& stroke, const TEndMaker& makeEnd, int window)
{
    const QByteArray frame = EncodeFrame(
        {TFrameType::Resource, 1, LinkWire::EncodeResource({TResourceKind::Stream, Hint, stroke})});
    const QByteArray ack = EncodeFrame({TFrameType::ResourceAck, 1, {}});

    const int listener = TcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread server([&] {
        const auto end = makeEnd(::accept(listener, nullptr, nullptr), true);
        QByteArray in(frame.size(), '\0');
        while (end->Receive(in) && end->Send(ack))
            ;
    });
    const int fd = TcpSocket();
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    auto client = makeEnd(fd, false);
    std::vector<TClock::time_point> sent(Actions);
    std::vector<double> latencies;
    latencies.reserve(Actions);
    QByteArray reply(ack.size(), '\0');
    bool carried = true;
    const auto start = TClock::now();
    for (int next = 0; carried && std::ssize(latencies) < Actions;) {
        if (next < Actions && next - std::ssize(latencies) < window) {
            sent[next] = TClock::now();
            carried = client->Send(frame);
            ++next;
        } else {
            carried = client->Receive(reply);
            latencies.push_back(Microseconds(TClock::now() - sent[latencies.size()]));
        }
    }
    const auto total = TClock::now() - start;
    client.reset(); // ends the other side's loop
    server.join();
    ::close(listener);
    return carried ? Summarise(latencies, total) : TFigures{};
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
    // Each keeps a certificate, and so speaks TLS, as the programs do.
    const QTemporaryDir identities;
    TTetheringManager desktopManager, peerManager;
    settings.IdentityFolder = identities.filePath("desktop");
    desktopManager.SetSettings(settings);
    settings.IdentityFolder = identities.filePath("peer");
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
            for (unsigned long spin = 0;; ++spin)
                benchmark::DoNotOptimize(spin);
    }
    ~TBusyProcess()
    {
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, nullptr, 0);
    }

private:
    const pid_t fPid;
};

// One way of carrying the actions, one by one and with PadWindow of them on their way.
struct TWays
{
    TFigures OneByOne, Windowed;
    bool Carried() const { return OneByOne.PerSecond > 0 && Windowed.PerSecond > 0; }
};

TWays PingPongs(const QByteArray& stroke, const TEndMaker& makeEnd)
{
    return {PingPong(stroke, makeEnd, 1), PingPong(stroke, makeEnd, PadWindow)};
}

struct TRun
{
    const char* Name;
    TWays Raw, Tls, Link;
    TFigures HandOver;
    bool Carried = false;
};
TRun gIdle{"idle"}, gLoaded{"one busy process beside it"};

void Measure(benchmark::State& state, TRun& run, bool loaded)
{
    const QByteArray stroke = Stroke();
    const TTlsEnds tlsEnds;
    if (!tlsEnds.Made()) {
        const std::string why =
            ("no certificates for the TLS ping-pong: " + tlsEnds.Error()).toStdString();
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        std::optional<TBusyProcess> busy;
        if (loaded)
            busy.emplace();
        run.Raw = PingPongs(stroke, PlainEnd);
        run.Tls = PingPongs(stroke, std::cref(tlsEnds));
        run.HandOver = HandOverPingPong();
        run.Link = {LinkActions(stroke, 1), LinkActions(stroke, PadWindow)};
    }
    run.Carried = run.Raw.Carried() && run.Tls.Carried() && run.Link.Carried();
    if (!run.Carried) {
        state.SkipWithError("a ping-pong or the link did not carry every action");
        return;
    }
    const TFigures &raw = run.Raw.OneByOne, &tls = run.Tls.OneByOne, &link = run.Link.OneByOne;
    state.counters["rate_ratio_one_by_one"] = link.PerSecond / raw.PerSecond;
    state.counters["rate_ratio_windowed"] = run.Link.Windowed.PerSecond / raw.PerSecond;
    state.counters["p50_ratio"] = link.MedianUs / raw.MedianUs;
    state.counters["p99_ratio"] = link.P99Us / raw.P99Us;
    state.counters["hand_over_p50_ratio"] = run.HandOver.MedianUs / raw.MedianUs;
    state.counters["tls_rate_ratio"] = tls.PerSecond / raw.PerSecond;
    state.counters["tls_p99_ratio"] = tls.P99Us / raw.P99Us;
    state.counters["link_tls_rate_ratio_one_by_one"] = link.PerSecond / tls.PerSecond;
    state.counters["link_tls_rate_ratio_windowed"] =
        run.Link.Windowed.PerSecond / run.Tls.Windowed.PerSecond;
    state.counters["link_tls_p99_ratio"] = link.P99Us / tls.P99Us;
}

// Each way's figures, one by one and windowed, then each figure of one way over another's.
void PrintTable(const TRun& run)
{
    std::printf("what TLS costs, %s (%d strokes of %d points, loopback; latency: send to "
                "acknowledged for the ping-pongs, send to applied for the link):\n"
                "  %-24s %-31s| %d on their way\n"
                "  %-24s %10s %10s %9s | %10s %10s %9s\n",
                run.Name, Actions, StrokePoints, "", "one by one", PadWindow, "", "actions/s",
                "median us", "p99 us", "actions/s", "median us", "p99 us");
    const auto figures = [](const char* name, const TWays& ways) {
        const TFigures &one = ways.OneByOne, &windowed = ways.Windowed;
        std::printf("  %-24s %10.0f %10.0f %9.0f | %10.0f %10.0f %9.0f\n", name, one.PerSecond,
                    one.MedianUs, one.P99Us, windowed.PerSecond, windowed.MedianUs, windowed.P99Us);
    };
    const auto ratios = [](const char* name, const TWays& ways, const TWays& anchor) {
        const TFigures &one = ways.OneByOne, &windowed = ways.Windowed;
        const TFigures &oneAnchor = anchor.OneByOne, &windowedAnchor = anchor.Windowed;
        std::printf("  %-24s %9.2fx %9.2fx %8.2fx | %9.2fx %9.2fx %8.2fx\n", name,
                    one.PerSecond / oneAnchor.PerSecond, one.MedianUs / oneAnchor.MedianUs,
                    one.P99Us / oneAnchor.P99Us, windowed.PerSecond / windowedAnchor.PerSecond,
                    windowed.MedianUs / windowedAnchor.MedianUs,
                    windowed.P99Us / windowedAnchor.P99Us);
    };
    figures("raw TCP ping-pong", run.Raw);
    figures("TLS ping-pong", run.Tls);
    figures("link over TLS", run.Link);
    ratios("link / raw", run.Link, run.Raw);
    ratios("link / TLS ping-pong", run.Link, run.Tls);
    ratios("TLS ping-pong / raw", run.Tls, run.Raw);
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
        if (!run->Carried)
            continue;
        const TFigures &raw = run->Raw.OneByOne, &one = run->Link.OneByOne,
                       &windowed = run->Link.Windowed;
        std::printf("link over TLS vs raw TCP ping-pong, %s (%d strokes of %d points, loopback): "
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
        // One by one, each action costs at least a TLS round trip and two hand-overs there and
        // back: between the sender's thread and the peer's network thread, and between the
        // desktop's network thread and its UI thread, which applies the action before it is
        // acknowledged. The way to the handler is at least half of the round trip and of each
        // hand-over.
        const TFigures &tls = run->Tls.OneByOne, &handOver = run->HandOver;
        const double floorRate = 1e6 / (tls.MedianUs + 2 * handOver.MedianUs);
        const double floorMedianUs = (tls.MedianUs + 2 * handOver.MedianUs) / 2;
        std::printf("  the floor TLS and the hand-overs set, one by one, %s: %.0f actions/s "
                    "(x%.2f raw; the link reaches %.0f%% of it), median send to applied %.0f us "
                    "(x%.2f raw; the link takes %.2fx it)\n",
                    run->Name, floorRate, floorRate / raw.PerSecond,
                    100 * one.PerSecond / floorRate, floorMedianUs, floorMedianUs / raw.MedianUs,
                    one.MedianUs / floorMedianUs);
        PrintTable(*run);
    }
    return 0;
}
