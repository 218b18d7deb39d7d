// A paired peer draws while strangers hold the largest frames and stall in them: each of them
// paired, connected a profile (no password needed) and opened profile connections of its own,
// on which it announces a 16 MiB frame, sends a little of it and then nothing. Figures: the
// drawing peer's p99 from send to acknowledged, alone and beside the stalled frames, their
// ratio (to stay within 2x), and whether a new peer pairs meanwhile.
#include "linkbenchnode.h"
#include "linkcertificate.h"
#include "linkhandshake.h"
#include "linkmailbox.h"
#include "linktcp.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace LinkBench;
constexpr int Actions = 500;
constexpr int Stalls = 40;
constexpr int Strangers = 4; // identities the stalled connections speak for
constexpr int Addresses = 10;

// Profile connections opened by hand for the strangers, on a thread of their own, each stalling
// in a frame that announces 16 MiB.
class TStalls
{
public:
    TStalls()
    {
        fAnchor.moveToThread(&fThread);
        fThread.start();
    }
    ~TStalls()
    {
        std::promise<void> closed;
        fAnchor.Post([&] {
            fKeys.reset();
            qDeleteAll(fAnchor.children());
            closed.set_value();
        });
        closed.get_future().wait();
        fThread.quit();
        fThread.wait();
    }
    // Opens one as `stranger` (whose `node` has a profile connected) from `from`.
    void Open(const TLinkCertificate& stranger, const TNode& node, const QUuid& desktopProfile,
              quint16 desktopPort, const QHostAddress& from)
    {
        auto transport = std::make_shared<TTcpTransport>();
        transport->SetCertificate(stranger.Certificate(), stranger.Key());
        transport->SetSourceAddress(from);
        const TLinkIdentity self{stranger.ManagerId(), QStringLiteral("Stranger"),
                                 node.Manager.Port(),  stranger.Fingerprint(),
                                 stranger.Salt(),      fKey};
        const QByteArray request =
            LinkWire::EncodeProfileRequest({node.Profile.Identifier(), desktopProfile});
        fAnchor.Post([this, transport, self, request, desktopPort] {
            // One anchor per connection: its socket is the one socket under it.
            auto* anchor = new QObject(&fAnchor);
            fTransports.push_back(transport);
            if (!fKeys)
                fKeys = std::make_unique<TLinkKeyDeriver>();
            OpenChannel(*transport, *fKeys, anchor, self,
                        {QHostAddress::LocalHost, desktopPort, {}}, TFrameType::ConnectProfile,
                        request, std::chrono::seconds(5), [this, anchor](TOpenedChannel opened) {
                            auto* socket = anchor->findChild<QSslSocket*>();
                            if (opened.Channel && socket) {
                                opened.Channel->SetHandlers(
                                    {[](TLinkChannel&, const TFrame&) {},
                                     [this](TLinkChannel&, const QString&) { --fHolding; }});
                                ++fHolding;
                                const QByteArray header =
                                    EncodeFrame({TFrameType::Resource, 9,
                                                 QByteArray(LinkWire::MaxFramePayload, 'x')})
                                        .left(LinkWire::FrameHeaderSize + 100);
                                socket->write(header);
                                ++fStalling;
                            }
                            ++fDone;
                        });
        });
    }
    int Stalling() const { return fStalling; }
    // Stalled connections the desktop has not closed yet.
    int Holding() const { return fHolding; }
    int Done() const { return fDone; }

private:
    QThread fThread;
    TLinkMailbox fAnchor; // on fThread
    // One key for all: the desktop's salt is derived once.
    const std::shared_ptr<const TLinkKey> fKey = std::make_shared<const TLinkKey>(QString());
    std::unique_ptr<TLinkKeyDeriver> fKeys; // on fThread
    std::vector<std::shared_ptr<TTcpTransport>> fTransports;
    std::atomic<int> fStalling{0}, fDone{0}, fHolding{0};
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QTemporaryDir identities;
    TNode desktop(identities.filePath("desktop"));
    std::atomic<int> received{0};
    desktop.Profile.OnResourceReceived = [&](QObject*, const TRemoteResource&) { ++received; };
    TNode peer(identities.filePath("peer"));
    const bool paired = Serving([&] { return peer.Manager.PairManager(desktop.Address()); });
    const TTetheringProfileInfo remote = peer.Manager.RemoteProfiles().value(0);
    if (!paired || !Serving([&] { return peer.Profile.Connect(remote); })) {
        std::fprintf(stderr, "link_stall_bench: the peer did not connect\n");
        return 1;
    }
    // A first pass warms the connection and the allocators up, so that "alone" is not its cost.
    Draw(peer, remote, Actions);
    const double alone = Draw(peer, remote, Actions).P99Us;

    // The strangers pair and connect a profile, then stall on connections of their own.
    std::vector<std::unique_ptr<TNode>> strangers;
    TStalls stalls;
    for (int i = 0; i < Strangers; ++i) {
        const QString folder = identities.filePath(QStringLiteral("stranger%1").arg(i));
        strangers.push_back(std::make_unique<TNode>(folder));
        TNode& stranger = *strangers.back();
        const auto desktopProfile = Serving([&] {
            stranger.Manager.PairManager(desktop.Address());
            const TTetheringProfileInfo profile = stranger.Manager.RemoteProfiles().value(0);
            return stranger.Profile.Connect(profile) ? profile.ProfileIdentifier : QUuid();
        });
        QString error;
        const auto certificate = TLinkCertificate::LoadOrCreate(folder, error);
        for (int j = i; j < Stalls && certificate && !desktopProfile.isNull(); j += Strangers) {
            // One at a time: the desktop takes only so many handshakes at once.
            const int done = stalls.Done();
            stalls.Open(*certificate, stranger, desktopProfile, desktop.Manager.Port(),
                        QHostAddress(QHostAddress(QHostAddress::LocalHost).toIPv4Address() + 10 +
                                     j % Addresses));
            while (stalls.Done() == done)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    const int holdingBefore = stalls.Holding();
    const double beside = Draw(peer, remote, Actions).P99Us;
    const int holdingAfter = stalls.Holding();
    TNode newcomer(identities.filePath("newcomer"));
    const auto pairStart = TClock::now();
    const bool newPaired = Serving([&] { return newcomer.Manager.PairManager(desktop.Address()); });
    const double pairMs =
        std::chrono::duration<double, std::milli>(TClock::now() - pairStart).count();

    std::printf("a paired peer drawing beside connections stalled in 16 MiB frames (%d of %d "
                "opened from %d identities and %d addresses; %d still open when the drawing "
                "began, %d when it ended), %d strokes one by one, send to acknowledged:\n"
                "  p99 alone %.0f us, p99 beside the stalls %.0f us: x%.2f (%s 2x)\n"
                "  a new peer meanwhile: %s in %.0f ms\n",
                stalls.Stalling(), Stalls, Strangers, Addresses, holdingBefore, holdingAfter,
                Actions, alone, beside, beside / alone, beside <= 2 * alone ? "within" : "BEYOND",
                newPaired ? "paired" : "NOT paired", pairMs);
    return alone > 0 && beside > 0 && newPaired ? 0 : 1;
}
