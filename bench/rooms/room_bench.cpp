// N desktops in one room on one local mosquitto, each a process of its own with a TRoom whose
// order is applied to a scene: one of them draws (50 inputs a second) and each input's time
// from publish to applied on every desktop (the last to apply it) is measured, p50 and p99.
// The baseline, in the same run and through the same broker: a plain MQTT ping-pong (publish, a
// peer process echoes it back, received), at the same pace with payloads of the same size. The
// room's figures are given as ratios against it, for N = 10 and 50, with the memory (RSS) of a
// desktop and how latency and memory grow from 10 to 50. A plain fan-out of the same payloads to
// N - 1 subscriber processes (TMqttClient, no seal, no order) is given besides.
//
// The broker listens without TLS on loopback: TLS costs the room and the baseline alike. Payloads
// are sealed end to end as always. It sends every message at once (set_tcp_nodelay), as
// dist/mosquitto.conf has it: else a round trip waits some 40 ms for a delayed ACK.
#include "room.h"
#include "scenereceiver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Inputs = 200;
constexpr int InputsPerSecond = 50;
const QByteArray Secret = QByteArrayLiteral("the bench room's secret, 32 byte");

std::int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

long RssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

void Print(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Child side: says "ready", then "t NUMBER MICROSECONDS" for each input applied (or payload
// received), and "rss KB" when its standard input closes, then leaves.
void QuitOnStdinClosed(const std::function<void()>& atEnd)
{
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier, atEnd] {
        char buffer[64];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            notifier->setEnabled(false);
            atEnd();
            Print("rss " + QByteArray::number(qlonglong(RssKb())));
            QCoreApplication::quit();
        }
    });
}

TRoomSettings RoomSettings(const QString& url, const QString& room)
{
    TRoomSettings settings;
    settings.Broker = *TMqttUrl::Parse(url);
    settings.Name = room;
    settings.Secret = Secret;
    settings.InputBurst = 100000;
    return settings;
}

int RunMember(const QString& url, const QString& name)
{
    TRoom room(RoomSettings(url, name));
    TScene scene;
    TSceneReceiver receiver;
    receiver.SetScene(&scene);
    const auto apply = [&](const TRoomInput& input) {
        TDecodedAction decoded = TDecodedAction::Decode(input.Action);
        if (decoded.Error.isEmpty())
            receiver.Apply(std::move(decoded.Action),
                           {*TSenderId::FromBytes(input.SenderId), {}, 0, input.Number});
    };
    QObject::connect(&room, &TRoom::Ordered, [&](const TRoomInput& input) {
        apply(input);
        Print("t " + QByteArray::number(quint64(input.Number)) + ' ' +
              QByteArray::number(qlonglong(NowUs())));
    });
    QObject::connect(&room, &TRoom::Replaced, [&](const std::vector<TRoomInput>& inputs) {
        receiver.Clear();
        for (const TRoomInput& input : inputs)
            apply(input);
    });
    QObject::connect(&room, &TRoom::StateChanged, [](TRoom::EState state) {
        if (state == TRoom::EState::Live)
            Print("ready");
    });
    QuitOnStdinClosed([&] { room.Stop(); });
    room.Start();
    return QCoreApplication::exec();
}

int RunSubscriber(const QString& url, const QString& topic)
{
    TMqttSettings settings;
    settings.Broker = *TMqttUrl::Parse(url);
    TMqttClient client(settings);
    QObject::connect(&client, &TMqttClient::Subscribed, [] { Print("ready"); });
    QObject::connect(&client, &TMqttClient::MessageReceived,
                     [](const QString&, const QByteArray& payload, bool) {
                         Print("t " + payload.left(payload.indexOf(' ')) + ' ' +
                               QByteArray::number(qlonglong(NowUs())));
                     });
    client.Subscribe(topic);
    client.Start();
    QuitOnStdinClosed([&] { client.Stop(); });
    return QCoreApplication::exec();
}

// The ping-pong's other end: publishes on `pong` every payload that comes on `ping`.
int RunEcho(const QString& url, const QString& ping, const QString& pong)
{
    TMqttSettings settings;
    settings.Broker = *TMqttUrl::Parse(url);
    TMqttClient client(settings);
    QObject::connect(&client, &TMqttClient::Subscribed, [] { Print("ready"); });
    QObject::connect(
        &client, &TMqttClient::MessageReceived,
        [&](const QString&, const QByteArray& payload, bool) { client.Publish(pong, payload); });
    client.Subscribe(ping);
    client.Start();
    QuitOnStdinClosed([&] { client.Stop(); });
    return QCoreApplication::exec();
}

// Runs the event loop until `done` holds or `seconds` pass.
bool Wait(const std::function<bool()>& done, int seconds)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// The parent's view of the children: when each number arrived at each of them, and their RSS.
class TChildren
{
public:
    TChildren(int count, const QStringList& arguments)
    {
        for (int i = 0; i < count; ++i) {
            auto process = std::make_unique<QProcess>();
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            QProcess* raw = process.get();
            QObject::connect(raw, &QProcess::readyReadStandardOutput, [this, raw, i] {
                while (raw->canReadLine())
                    Read(i, raw->readLine().trimmed());
            });
            process->start(QCoreApplication::applicationFilePath(), arguments);
            fProcesses.push_back(std::move(process));
        }
    }
    int Ready() const { return fReady; }
    // Every child has had `number`: when the last one had it.
    std::optional<std::int64_t> LastArrival(std::uint64_t number) const
    {
        const auto found = fArrivals.find(number);
        if (found == fArrivals.end() || int(found->second.size()) < int(fProcesses.size()))
            return std::nullopt;
        return *std::max_element(found->second.begin(), found->second.end());
    }
    // Closes their standard inputs and waits for their RSS; the mean, in KiB.
    long Finish()
    {
        for (const auto& process : fProcesses)
            process->closeWriteChannel();
        Wait([&] { return fRss.size() == fProcesses.size(); }, 30);
        for (const auto& process : fProcesses)
            process->waitForFinished(5000);
        long total = 0;
        for (const long kb : fRss)
            total += kb;
        return fRss.empty() ? 0 : total / long(fRss.size());
    }

private:
    void Read(int, const QByteArray& line)
    {
        const QList<QByteArray> words = line.split(' ');
        if (words[0] == "ready")
            ++fReady;
        else if (words[0] == "t" && words.size() == 3)
            fArrivals[words[1].toULongLong()].push_back(words[2].toLongLong());
        else if (words[0] == "rss" && words.size() == 2)
            fRss.push_back(words[1].toLong());
    }

    std::vector<std::unique_ptr<QProcess>> fProcesses;
    int fReady = 0;
    std::map<std::uint64_t, std::vector<std::int64_t>> fArrivals;
    std::vector<long> fRss;
};

struct TFigures
{
    double P50Ms = 0;
    double P99Ms = 0;
    int Lost = 0;
    long RssKb = 0;
};

TFigures Figures(std::vector<std::int64_t> latenciesUs, int lost, long rss)
{
    std::sort(latenciesUs.begin(), latenciesUs.end());
    TFigures figures;
    figures.Lost = lost;
    figures.RssKb = rss;
    if (latenciesUs.empty())
        return figures;
    const auto at = [&](double q) {
        return double(latenciesUs[std::min(latenciesUs.size() - 1,
                                           size_t(q * double(latenciesUs.size())))]) /
               1000.0;
    };
    figures.P50Ms = at(0.5);
    figures.P99Ms = at(0.99);
    return figures;
}

// When a payload numbered so had reached everyone it was for, if it had.
using TArrival = std::function<std::optional<std::int64_t>(std::uint64_t)>;

// Publishes `Inputs` payloads at the bench's rate with `publish(number)`, waits for each to have
// arrived everywhere, and gives each one's time from publish to its last arrival, with the rest
// counted as lost.
TFigures Measure(const std::function<void(std::uint64_t)>& publish, const TArrival& arrival)
{
    std::map<std::uint64_t, std::int64_t> sent;
    std::uint64_t next = 1;
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] {
        if (next > std::uint64_t(Inputs))
            return pace.stop();
        sent[next] = NowUs();
        publish(next++);
    });
    pace.start(1000 / InputsPerSecond);
    Wait([&] { return next > std::uint64_t(Inputs) && arrival(Inputs).has_value(); }, 60);
    std::vector<std::int64_t> latencies;
    int lost = 0;
    for (const auto& [number, at] : sent) {
        if (const std::optional<std::int64_t> last = arrival(number)) {
            latencies.push_back(*last - at);
            if (qEnvironmentVariableIsSet("ROOM_BENCH_TRACE"))
                std::fprintf(stderr, "%llu %lld\n", qulonglong(number), qlonglong(*last - at));
        } else {
            ++lost;
        }
    }
    return Figures(std::move(latencies), lost, 0);
}

// Measures the children's arrivals, then gives them back their memory.
TFigures MeasureChildren(TChildren& children, const std::function<void(std::uint64_t)>& publish)
{
    TFigures figures =
        Measure(publish, [&](std::uint64_t number) { return children.LastArrival(number); });
    figures.RssKb = children.Finish();
    return figures;
}

// A stroke of a pen's piece: 12 points, as a pad sends a frame's worth.
QByteArray Piece(std::uint64_t number)
{
    std::vector<TPointF> points;
    for (int i = 0; i < 12; ++i)
        points.push_back({float(number % 100) / 100.0f, float(i) / 12.0f});
    return EncodeAction({saFreehand, 0, std::move(points), 12});
}

TFigures RoomRun(const QString& url, int desktops)
{
    // A room of each run's own: every run starts from an empty drawing.
    const QString name = QStringLiteral("bench room %1").arg(desktops);
    TRoom drawer(RoomSettings(url, name));
    drawer.Start();
    Wait([&] { return drawer.State() == TRoom::EState::Live; }, 30);
    TChildren members(desktops - 1, {QStringLiteral("member"), url, name});
    if (!Wait([&] { return members.Ready() == desktops - 1; }, 120)) {
        std::fprintf(stderr, "room_bench: only %d of %d desktops joined\n", members.Ready(),
                     desktops - 1);
        return {};
    }
    // Joining is over: the answers to the joiners' requests settle first.
    Wait([] { return false; }, 2);
    const QByteArray sender = QByteArray(RoomIdSize, '\x5a');
    TFigures figures =
        MeasureChildren(members, [&](std::uint64_t n) { drawer.Publish(sender, n, Piece(n)); });
    drawer.Stop();
    return figures;
}

// A payload as long as a sealed room input of the same piece, that starts with its number.
QByteArray PlainPayload(std::uint64_t number)
{
    const qsizetype size = TRoomSeal::Overhead + 57 + Piece(1).size();
    QByteArray payload = QByteArray::number(quint64(number)) + ' ';
    payload += QByteArray(size - payload.size(), 'x');
    return payload;
}

// A client of the broker for the measuring side, connected.
std::unique_ptr<TMqttClient> Connected(const QString& url)
{
    TMqttSettings settings;
    settings.Broker = *TMqttUrl::Parse(url);
    auto client = std::make_unique<TMqttClient>(settings);
    client->Start();
    Wait([&] { return client->State() == TMqttClient::EState::Connected; }, 10);
    return client;
}

TFigures PlainRun(const QString& url, int subscribers)
{
    const QString topic = QStringLiteral("bench/plain/%1").arg(subscribers);
    TChildren children(subscribers - 1, {QStringLiteral("subscriber"), url, topic});
    if (!Wait([&] { return children.Ready() == subscribers - 1; }, 120))
        return {};
    const std::unique_ptr<TMqttClient> publisher = Connected(url);
    return MeasureChildren(children,
                           [&](std::uint64_t n) { publisher->Publish(topic, PlainPayload(n)); });
}

// Publish, echoed back by another process, received: the round trip through the broker.
TFigures PingPong(const QString& url, const QString& run)
{
    const QString ping = QStringLiteral("bench/ping/%1").arg(run);
    const QString pong = QStringLiteral("bench/pong/%1").arg(run);
    TChildren echo(1, {QStringLiteral("echo"), url, ping, pong});
    if (!Wait([&] { return echo.Ready() == 1; }, 30))
        return {};
    const std::unique_ptr<TMqttClient> client = Connected(url);
    std::map<std::uint64_t, std::int64_t> back;
    bool subscribed = false;
    QObject::connect(client.get(), &TMqttClient::Subscribed, [&] { subscribed = true; });
    QObject::connect(client.get(), &TMqttClient::MessageReceived,
                     [&](const QString&, const QByteArray& payload, bool) {
                         back.emplace(payload.left(payload.indexOf(' ')).toULongLong(), NowUs());
                     });
    client->Subscribe(pong);
    Wait([&] { return subscribed; }, 10);
    TFigures figures = Measure([&](std::uint64_t n) { client->Publish(ping, PlainPayload(n)); },
                               [&](std::uint64_t number) -> std::optional<std::int64_t> {
                                   const auto found = back.find(number);
                                   if (found == back.end())
                                       return std::nullopt;
                                   return found->second;
                               });
    echo.Finish();
    return figures;
}

double Ratio(double figure, double baseline)
{
    return baseline > 0 ? figure / baseline : 0.0;
}

quint16 FreePort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() >= 4 && arguments[1] == QLatin1String("member"))
        return RunMember(arguments[2], arguments[3]);
    if (arguments.size() >= 4 && arguments[1] == QLatin1String("subscriber"))
        return RunSubscriber(arguments[2], arguments[3]);
    if (arguments.size() >= 5 && arguments[1] == QLatin1String("echo"))
        return RunEcho(arguments[2], arguments[3], arguments[4]);
    QLoggingCategory::setFilterRules(QStringLiteral("quendel.room.info=false"));
    qputenv("QT_LOGGING_RULES", "quendel.room.info=false");

    QTemporaryDir folder;
    const quint16 port = FreePort();
    QFile configuration(folder.filePath(QStringLiteral("mosquitto.conf")));
    if (!folder.isValid() || port == 0 || !configuration.open(QIODevice::WriteOnly))
        return 1;
    configuration.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\n"
                                       "max_queued_messages 100000\nset_tcp_nodelay true\n%2")
                            .arg(port)
                            .arg(getuid() == 0 ? QStringLiteral("user root\n") : QString())
                            .toUtf8());
    configuration.close();
    QProcess broker;
    broker.setProcessChannelMode(QProcess::MergedChannels);
    broker.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), configuration.fileName()});
    if (!broker.waitForStarted(5000)) {
        std::fprintf(stderr, "room_bench: mosquitto does not start\n");
        return 1;
    }
    QThread::msleep(300);
    const QString url = QStringLiteral("mqtt://127.0.0.1:%1").arg(port);

    std::printf("room_bench: %d inputs at %d/s through one local mosquitto; a room's N desktops "
                "are processes\n",
                Inputs, InputsPerSecond);
    int status = 0;
    std::map<int, TFigures> rooms;
    for (const int n : {10, 50}) {
        const TFigures baseline = PingPong(url, QString::number(n));
        const TFigures plain = PlainRun(url, n);
        const TFigures room = RoomRun(url, n);
        rooms[n] = room;
        std::printf("N=%2d  baseline, plain MQTT ping-pong (publish -> echoed -> received): "
                    "p50 %6.2f ms  p99 %6.2f ms  lost %d\n",
                    n, baseline.P50Ms, baseline.P99Ms, baseline.Lost);
        std::printf("N=%2d  room, publish -> applied on every desktop: p50 %6.2f ms (%.2fx)  "
                    "p99 %6.2f ms (%.2fx)  lost %d  RSS per desktop %ld KiB\n",
                    n, room.P50Ms, Ratio(room.P50Ms, baseline.P50Ms), room.P99Ms,
                    Ratio(room.P99Ms, baseline.P99Ms), room.Lost, room.RssKb);
        std::printf("N=%2d  (besides: plain MQTT fan-out to N-1 subscribers: p50 %6.2f ms  "
                    "p99 %6.2f ms  lost %d  RSS per subscriber %ld KiB)\n",
                    n, plain.P50Ms, plain.P99Ms, plain.Lost, plain.RssKb);
        status |= room.Lost > 0 || plain.Lost > 0 || baseline.Lost > 0;
    }
    std::printf("growth 10 -> 50 desktops: room p50 %.2fx  p99 %.2fx  RSS per desktop %.2fx\n",
                Ratio(rooms[50].P50Ms, rooms[10].P50Ms), Ratio(rooms[50].P99Ms, rooms[10].P99Ms),
                Ratio(double(rooms[50].RssKb), double(rooms[10].RssKb)));
    broker.terminate();
    broker.waitForFinished(5000);
    return status;
}
