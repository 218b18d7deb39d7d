// A paired peer draws while another paired peer asks for a profile connection over and over and
// brings a salt never seen before to every connection back, so that the desktop needs a new key
// for each. Figures: the drawing peer's p50 and p99 from send to acknowledged, alone and under
// the flood; the desktop's network thread's CPU meanwhile (and its key worker's, where it has
// one); how many keys the flood made the desktop derive.
#include "linkbenchnode.h"
#include "linkcertificate.h"
#include "linkhandshake.h"
#include "linkmailbox.h"
#include "linktcp.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <set>

namespace {

using namespace LinkBench;
constexpr int Actions = 30000;

// The CPU time the process's threads of one name took, from /proc/self/task.
class TThreadClock
{
public:
    // The threads named `name` now, e.g. the network thread of the only manager there is yet.
    static std::set<QString> Named(const QString& name)
    {
        std::set<QString> found;
        for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs))
            if (Comm(task) == name)
                found.insert(task);
        return found;
    }
    // User and system time of `tasks` so far, in seconds.
    static double Seconds(const std::set<QString>& tasks)
    {
        long ticks = 0;
        for (const QString& task : tasks) {
            QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // The fields after the command's closing parenthesis: utime and stime are the 12th
            // and 13th of them.
            const QByteArray line = stat.readAll();
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            ticks += fields.value(11).toLong() + fields.value(12).toLong();
        }
        return double(ticks) / ::sysconf(_SC_CLK_TCK);
    }

private:
    static QString Comm(const QString& task)
    {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        return comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll().trimmed())
                                              : QString();
    }
};

// The flooding peer's hand-made connections, on a thread of their own: a ConnectProfile as the
// paired manager of `identity`, again as soon as the last one ended, from a listener of its own
// that answers the desktop's connection back with a fresh salt and closes it at the first
// request, which comes once the desktop has the key of that salt.
class TSaltFlood
{
public:
    TSaltFlood(const TLinkCertificate& identity, const QUuid& profile, const QUuid& desktopProfile,
               quint16 desktopPort)
        : fIdentity(identity), fRequest(LinkWire::EncodeProfileRequest({profile, desktopProfile})),
          fDesktopPort(desktopPort)
    {
        fTransport.SetCertificate(identity.Certificate(), identity.Key());
        fAnchor.moveToThread(&fThread);
        fThread.start();
        Run([this] {
            fKeys = std::make_unique<TLinkKeyDeriver>();
            QString error;
            fTransport.Listen(
                0, 0, &fAnchor, [this](TLinkConnection* connection) { OnConnectBack(connection); },
                error);
        });
    }
    ~TSaltFlood()
    {
        Run([this] {
            fFlooding = false;
            fTransport.StopListening();
            fKeys.reset();
            qDeleteAll(fAnchor.children());
        });
        fThread.quit();
        fThread.wait();
    }
    void Start()
    {
        Run([this] {
            fFlooding = true;
            AskAgain();
        });
    }
    void Stop()
    {
        Run([this] { fFlooding = false; });
    }
    // Connections back that reached their first request: a key the desktop derived.
    int Derived() const { return fDerived; }
    int Asked() const { return fAsked; }

private:
    void Run(std::function<void()> work)
    {
        std::promise<void> done;
        fAnchor.Post([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    void AskAgain()
    {
        if (!fFlooding)
            return;
        ++fAsked;
        const TLinkIdentity self{fIdentity.ManagerId(), QStringLiteral("Flood"),
                                 fTransport.Port(),     fIdentity.Fingerprint(),
                                 fIdentity.Salt(),      fKey};
        OpenChannel(fTransport, *fKeys, &fAnchor, self, {QHostAddress::LocalHost, fDesktopPort, {}},
                    TFrameType::ConnectProfile, fRequest, std::chrono::seconds(5),
                    [this](TOpenedChannel opened) {
                        if (opened.Channel)
                            opened.Channel->Close();
                        AskAgain();
                    });
    }
    void OnConnectBack(TLinkConnection* connection)
    {
        auto* channel = new TLinkChannel(connection);
        const TLinkIdentity self{fIdentity.ManagerId(),
                                 QStringLiteral("Flood"),
                                 fTransport.Port(),
                                 fIdentity.Fingerprint(),
                                 TLinkKey::RandomBytes(LinkWire::SaltSize),
                                 fKey};
        auto handshake = std::make_shared<TAcceptorHandshake>(self);
        channel->SetHandlers({[this, handshake](TLinkChannel& channel, const TFrame& frame) {
                                  if (!handshake->HelloDone()) {
                                      handshake->OnHello(channel, frame);
                                      return;
                                  }
                                  ++fDerived;
                                  channel.Close();
                              },
                              {}});
    }

    const TLinkCertificate fIdentity;
    const QByteArray fRequest;
    const quint16 fDesktopPort;
    const std::shared_ptr<const TLinkKey> fKey = std::make_shared<const TLinkKey>(QString());
    QThread fThread;
    TLinkMailbox fAnchor; // on fThread
    TTcpTransport fTransport;
    std::unique_ptr<TLinkKeyDeriver> fKeys; // on fThread
    bool fFlooding = false;                 // on fThread
    std::atomic<int> fDerived{0}, fAsked{0};
};

// The drawing peer's latencies while `during` runs, with the CPU the desktop's threads took.
struct TPhase
{
    TLatency Latency;
    double Seconds = 0;
    double NetworkCpu = 0; // of one core
    double KeysCpu = 0;
};

TPhase Measure(TNode& peer, const TTetheringProfileInfo& remote,
               const std::set<QString>& networkThread)
{
    const auto keyWorkers = TThreadClock::Named(QStringLiteral("quendel-keys"));
    const double network = TThreadClock::Seconds(networkThread);
    const double keys = TThreadClock::Seconds(keyWorkers);
    const auto start = TClock::now();
    TPhase phase;
    phase.Latency = Draw(peer, remote, Actions);
    phase.Seconds = std::chrono::duration<double>(TClock::now() - start).count();
    phase.NetworkCpu = (TThreadClock::Seconds(networkThread) - network) / phase.Seconds;
    phase.KeysCpu = (TThreadClock::Seconds(keyWorkers) - keys) / phase.Seconds;
    return phase;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QTemporaryDir identities;
    TNode desktop(identities.filePath("desktop"));
    // The only manager yet: the one network thread there is, is the desktop's.
    const auto networkThread = TThreadClock::Named(QStringLiteral("quendel-link"));
    TNode peer(identities.filePath("peer"));
    const bool paired = Serving([&] { return peer.Manager.PairManager(desktop.Address()); });
    const TTetheringProfileInfo remote = peer.Manager.RemoteProfiles().value(0);
    if (networkThread.size() != 1 || !paired ||
        !Serving([&] { return peer.Profile.Connect(remote); })) {
        std::fprintf(stderr, "link_salt_flood_bench: the peer did not connect\n");
        return 1;
    }
    const TPhase alone = Measure(peer, remote, networkThread);

    // The flooding peer pairs as a manager like any other, then floods by hand.
    const QString folder = identities.filePath("flood");
    TNode floodNode(folder);
    Serving([&] { return floodNode.Manager.PairManager(desktop.Address()); });
    QString error;
    const auto identity = TLinkCertificate::LoadOrCreate(folder, error);
    const QUuid desktopProfile = floodNode.Manager.RemoteProfiles().value(0).ProfileIdentifier;
    if (!identity || desktopProfile.isNull()) {
        std::fprintf(stderr, "link_salt_flood_bench: the flooding peer did not pair\n");
        return 1;
    }
    TSaltFlood flood(*identity, floodNode.Profile.Identifier(), desktopProfile,
                     desktop.Manager.Port());
    flood.Start();
    // Under way once the desktop derived a first key for it.
    while (flood.Derived() == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const int derivedBefore = flood.Derived(), askedBefore = flood.Asked();
    const TPhase flooded = Measure(peer, remote, networkThread);
    const int derived = flood.Derived() - derivedBefore, asked = flood.Asked() - askedBefore;
    flood.Stop();

    std::printf("a paired peer drawing while another paired peer brings a fresh salt to every "
                "connection back (%d strokes one by one, send to acknowledged):\n"
                "  alone:       p50 %.0f us, p99 %.0f us; the desktop's network thread %.0f%% of "
                "a core, its key worker %.0f%%\n"
                "  under flood: p50 %.0f us, p99 %.0f us (x%.2f); the desktop's network thread "
                "%.0f%% of a core, its key worker %.0f%%\n"
                "  the flood meanwhile: %d profile connections asked for (%.1f/s), %d keys "
                "derived for them (%.1f/s)\n",
                Actions, alone.Latency.P50Us, alone.Latency.P99Us, 100 * alone.NetworkCpu,
                100 * alone.KeysCpu, flooded.Latency.P50Us, flooded.Latency.P99Us,
                flooded.Latency.P99Us / alone.Latency.P99Us, 100 * flooded.NetworkCpu,
                100 * flooded.KeysCpu, asked, asked / flooded.Seconds, derived,
                derived / flooded.Seconds);
    return alone.Latency.Carried() && flooded.Latency.Carried() ? 0 : 1;
}
