// What a stranger on the network may try, and the link's policy on an in-memory loopback: limits
// per address, slowed guessing, bounded pairings and buffers, refusals that say why, and the
// disconnect event.
#include "linkacceptor.h"
#include "linkauth.h"
#include "linkcertificate.h"
#include "linkhandshake.h"
#include "linkloopback.h"
#include "linkregistry.h"
#include "linktcp.h"
#include "linktestsupport.h"
#include "socketlistener.h"

#include <QBuffer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono;

TEST(LinkAcceptor, LimitsHandshakesPerAddressAndSlowsRepeatedWrongProofs)
{
    TLinkAcceptor acceptor;
    const QHostAddress a(QStringLiteral("10.0.0.1")), b(QStringLiteral("10.0.0.2"));
    QString why;
    for (int i = 0; i < LinkLimits::MaxHandshakingPerAddress; ++i)
        EXPECT_TRUE(acceptor.Admit(a, why));
    EXPECT_FALSE(acceptor.Admit(a, why));
    EXPECT_TRUE(why.contains("from that address")) << why.toStdString();
    EXPECT_TRUE(acceptor.Admit(b, why)) << "another address has its own share";
    acceptor.Authenticated(a);
    EXPECT_TRUE(acceptor.Admit(a, why)) << "a connection past its handshake frees its place";

    const milliseconds delays[] = {0ms, 0ms, 0ms, 250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms};
    for (const milliseconds expected : delays)
        EXPECT_EQ(acceptor.WrongProof(a), expected);
    EXPECT_EQ(acceptor.WrongProof(b), 0ms) << "guesses are counted per address";
    acceptor.Authenticated(a);
    EXPECT_EQ(acceptor.WrongProof(a), 0ms) << "a right proof forgets the wrong ones";
}

// A device holding `bytes` to read.
class TWire : public QBuffer
{
public:
    explicit TWire(const QByteArray& bytes)
    {
        setData(bytes);
        open(QIODevice::ReadOnly);
    }
};

TEST(LinkAcceptor, WrongProofsFromEveryAddressDrawOnOneBudget)
{
    TLinkAcceptor acceptor;
    for (int i = 0; i < LinkLimits::WrongProofBurst; ++i) {
        EXPECT_TRUE(acceptor.GuessesLeft());
        EXPECT_EQ(acceptor.WrongProof(QHostAddress(QStringLiteral("10.0.1.%1").arg(i))), 0ms)
            << "the first from each address is answered at once";
    }
    EXPECT_FALSE(acceptor.GuessesLeft());
}

TEST(LinkFrameReader, GrowsItsBufferAsBytesArriveAndLetsNoAddressStarveTheOthers)
{
    constexpr qint64 Large = 3 * LinkLimits::FrameShareBytes;
    TByteBudget budget(4 * Large, 2 * Large);
    const QHostAddress a(QStringLiteral("10.0.0.1")), b(QStringLiteral("10.0.0.2"));
    const QByteArray large = EncodeFrame({TFrameType::Resource, 1, QByteArray(Large, 'x')});
    TFrame frame;
    QString error;
    // Two large frames from `a` that stall after their headers: their lengths are taken.
    std::vector<std::unique_ptr<TFrameReader>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<TFrameReader>(LinkWire::MaxFramePayload, &budget));
        stalled.back()->SetHolder(a);
        TWire wire(large.left(19));
        EXPECT_EQ(stalled.back()->Next(wire, frame, error), TFrameReader::TResult::NeedMore);
        EXPECT_EQ(stalled.back()->PendingBytes(), 19) << "nothing is allocated ahead of bytes";
    }
    EXPECT_EQ(budget.Used(), 2 * Large);

    // A third from `a` waits for its address's share; its connection is not lost for it.
    TFrameReader third(LinkWire::MaxFramePayload, &budget);
    third.SetHolder(a);
    TWire thirdWire(large);
    EXPECT_EQ(third.Next(thirdWire, frame, error), TFrameReader::TResult::Waiting);
    // Another address still has room, and a small frame needs none of the budget.
    TFrameReader other(LinkWire::MaxFramePayload, &budget);
    other.SetHolder(b);
    TWire otherWire(large + EncodeFrame({TFrameType::Resource, 2, "small"}));
    EXPECT_EQ(other.Next(otherWire, frame, error), TFrameReader::TResult::Frame);
    EXPECT_EQ(frame.Payload.size(), Large);
    EXPECT_EQ(other.Next(otherWire, frame, error), TFrameReader::TResult::Frame);
    EXPECT_EQ(frame.Payload, "small");

    // A stalled frame is seen as such at the second check after it stopped; one that gets
    // on, or whose reader was held back, is not.
    EXPECT_FALSE(stalled[0]->Stalled(false));
    EXPECT_FALSE(stalled[1]->Stalled(true));
    EXPECT_TRUE(stalled[0]->Stalled(false));
    EXPECT_FALSE(stalled[1]->Stalled(false)) << "it was held back at the last check";
    EXPECT_TRUE(stalled[1]->Stalled(false));
    // Its connection goes, and the frame that waited is read.
    stalled.clear();
    EXPECT_EQ(budget.Used(), 0);
    EXPECT_EQ(third.Next(thirdWire, frame, error), TFrameReader::TResult::Frame);
    EXPECT_EQ(frame.Payload.size(), Large);
    EXPECT_FALSE(third.Stalled(false)) << "a reader between frames has nothing to stall";
    EXPECT_FALSE(third.Stalled(false));
}

// --- Accepting --------------------------------------------------------------------------------

// The link's transport listening on a free loopback port, counting what it accepts.
class LinkListening : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(fTransport.Listen(
            0, 0, &fParent,
            [this](TLinkConnection* connection) {
                if (++fAccepted == 1 && fOnFirst)
                    fOnFirst();
                connection->Close();
            },
            error))
            << error.toStdString();
    }
    // Connects `count` clients, each completed by the kernel before the call returns.
    void Connect(int count)
    {
        for (int i = 0; i < count; ++i) {
            fClients.push_back(std::make_unique<QTcpSocket>());
            fClients.back()->connectToHost(QHostAddress::LocalHost, fTransport.Port());
            ASSERT_TRUE(fClients.back()->waitForConnected(5000));
        }
    }

    QObject fParent;
    TTcpTransport fTransport;
    int fAccepted = 0;
    std::function<void()> fOnFirst;
    std::vector<std::unique_ptr<QTcpSocket>> fClients;
};

TEST_F(LinkListening, AStormOfConnectionsLeavesTheEventLoopItsTurns)
{
    constexpr int Queued = 10 * TSocketListener::AcceptsPerTurn;
    // Posted at the first accept: it runs after that one batch, not after the whole storm.
    int acceptedBeforeIt = -1;
    fOnFirst = [&] { QTimer::singleShot(0, [&] { acceptedBeforeIt = fAccepted; }); };
    Connect(Queued);
    ASSERT_TRUE(WaitUntil([&] { return fAccepted == Queued && acceptedBeforeIt >= 0; }));
    EXPECT_LE(acceptedBeforeIt, TSocketListener::AcceptsPerTurn);
}

TEST_F(LinkListening, RunningOutOfDescriptorsPausesAcceptingUntilTheyAreFree)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks open descriptors (UBSan's vptr check a pipe): with none left
    // they report the objects they cannot check.
    GTEST_SKIP() << "a process without a descriptor left is not one a sanitizer can watch";
#endif
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    Connect(3);
    // Not one descriptor left for this process: every accept fails.
    const int probe = ::dup(0);
    ::close(probe);
    rlimit none = limit;
    none.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    WaitUntil([] { return false; }, 300ms);
    const int acceptedWithout = fAccepted;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(acceptedWithout, 0);
    EXPECT_TRUE(WaitUntil([&] { return fAccepted == 3; })) << "accepting resumes";
    Connect(1);
    EXPECT_TRUE(WaitUntil([&] { return fAccepted == 4; }));
}

// --- The policy over the in-memory loopback ---------------------------------------------------

class LinkPolicy : public ::testing::Test
{
protected:
    std::shared_ptr<TLinkTransport> Transport()
    {
        return std::make_shared<TLoopbackTransport>(fNetwork);
    }
    const std::shared_ptr<TLoopbackNetwork> fNetwork = std::make_shared<TLoopbackNetwork>();
};

TEST_F(LinkPolicy, PairsConnectsSendsAndRaisesTheDisconnectEventWithoutSockets)
{
    TTestNode desktop("Quendel", "Viewer", InMemorySettings(), Transport());
    TTestNode peer("Quendel", "Pad", InMemorySettings(), Transport());
    std::atomic<int> peerLost{0}, desktopLost{0};
    peer.Profile.OnDisconnectProfile = [&](QObject*, const TTetheringProfileInfo&) { ++peerLost; };
    desktop.Profile.OnDisconnectProfile = [&](QObject*, const TTetheringProfileInfo&) {
        ++desktopLost;
    };
    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(peer.Send(remote, "SceneUpdate", QByteArray::number(i)));
    ASSERT_TRUE(WaitUntil([&] { return desktop.Received().size() == 30; }));
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(desktop.Received()[i].Bytes, QByteArray::number(i));
    EXPECT_EQ(desktop.Connected().size(), 1);

    // The desktop closes its side: both sides hear of it, once.
    OffMainThread([&] {
        desktop.Profile.Disconnect(desktop.Connected()[0]);
        return true;
    });
    ASSERT_TRUE(WaitUntil([&] { return peerLost == 1 && desktopLost == 1; }));
    EXPECT_FALSE(peer.Profile.IsConnected(remote));
    // Connecting again is a new connection; the events were raised once.
    EXPECT_TRUE(OffMainThread([&] { return peer.Profile.Connect(remote); }));
    EXPECT_TRUE(WaitUntil([&] { return desktop.Connected().size() == 2; }));
    EXPECT_EQ(peerLost, 1);
}

TEST_F(LinkPolicy, RefusalsReachTheCallerWithTheirCode)
{
    TTestNode desktop("Quendel", "Viewer", InMemorySettings("right"), Transport());
    TTestNode guesser("Quendel", "Pad", InMemorySettings("wrong"), Transport());
    const TLinkResult refused =
        OffMainThread([&] { return guesser.Manager.Pair(desktop.Address()); });
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.RefusalCode, 3);
    EXPECT_EQ(refused.Reason(), "wrong password");

    TTestNode peer("Quendel", "Pad", InMemorySettings("right"), Transport());
    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);
    // The desktop forgets the pairing; the peer, which still holds it, is told why it fails.
    const TTetheringManagerInfo peerInfo = desktop.Manager.PairedManagers().value(0);
    OffMainThread([&] { return desktop.Manager.UnPairManager(peerInfo); });
    ASSERT_TRUE(WaitUntil([&] { return peer.UnPaired().size() == 1; }));
    // Paired again by the peer's own hand but from a manager the desktop does not know.
    TTestNode stranger("Quendel", "Pad", InMemorySettings("right"), Transport());
    const TTetheringProfileInfo unknown{desktop.Manager.Identifier(), QUuid::createUuid(), "X",
                                        "Quendel"};
    ASSERT_TRUE(OffMainThread([&] { return stranger.Manager.PairManager(desktop.Address()); }));
    const TLinkResult noSuchProfile =
        OffMainThread([&] { return stranger.Profile.ConnectProfile(unknown); });
    EXPECT_EQ(noSuchProfile.RefusalCode, 5) << noSuchProfile.Text.toStdString();
    EXPECT_EQ(noSuchProfile.Reason(), "unknown profile");
    EXPECT_FALSE(peer.Profile.IsConnected(remote));
}

TEST_F(LinkPolicy, PairingsAreBoundedAndTheOldestUnusedGoesFirst)
{
    // With a password, so that only the bound on all pairings applies.
    TTestNode desktop("Quendel", "Viewer", InMemorySettings("secret"), Transport());
    std::vector<std::unique_ptr<TTestNode>> peers;
    for (int i = 0; i < LinkLimits::MaxPairings; ++i) {
        peers.push_back(
            std::make_unique<TTestNode>("Quendel", "Pad", InMemorySettings("secret"), Transport()));
        ASSERT_TRUE(
            OffMainThread([&] { return peers.back()->Manager.PairManager(desktop.Address()); }));
    }
    // The first one connects a profile: the second, oldest of those that never did, goes.
    OffMainThread([&] { return peers[0]->Profile.Connect(peers[0]->RemoteProfileOf(desktop)); });
    TTestNode oneMore("Quendel", "Pad", InMemorySettings("secret"), Transport());
    EXPECT_TRUE(OffMainThread([&] { return oneMore.Manager.PairManager(desktop.Address()); }));
    QList<QUuid> paired;
    for (const auto& manager : desktop.Manager.PairedManagers())
        paired.append(manager.ManagerIdentifier);
    EXPECT_EQ(paired.size(), LinkLimits::MaxPairings);
    EXPECT_TRUE(paired.contains(peers[0]->Manager.Identifier()));
    EXPECT_FALSE(paired.contains(peers[1]->Manager.Identifier()));
    EXPECT_TRUE(paired.contains(oneMore.Manager.Identifier()));
}

TEST(LinkRegistry, ThePairingToForgetIsTheOldestThatNeverConnectedThenTheOldestIdle)
{
    TLinkRegistry registry;
    const auto pairing = [](int n, quint64 control) {
        TTetheringManagerInfo info;
        info.ManagerIdentifier = QUuid::createUuidV5(QUuid(), QString::number(n));
        return TLinkRegistry::TPairing{info, control};
    };
    const auto id = [&](int n) { return pairing(n, 0).Info.ManagerIdentifier; };
    const auto forget = [&] {
        const auto chosen = registry.PairingToForget();
        return chosen ? chosen->Info.ManagerIdentifier : QUuid();
    };
    for (int n = 0; n < 3; ++n)
        registry.AddPairing(pairing(n, n == 1 ? 0 : 10 + n));
    EXPECT_EQ(forget(), id(0));
    for (int n = 0; n < 3; ++n)
        registry.MarkProfileConnected(id(n));
    EXPECT_EQ(forget(), id(1)) << "no profile connection up, and its own connection closed";
    registry.UpdateLink({}, {id(1), QUuid::createUuid()}, [](auto& link) { link.Outbound = 7; });
    EXPECT_EQ(forget(), id(0)) << "no profile connection up";
    registry.UpdateLink({}, {id(0), QUuid::createUuid()}, [](auto& link) { link.Outbound = 8; });
    registry.UpdateLink({}, {id(2), QUuid::createUuid()}, [](auto& link) { link.Outbound = 9; });
    EXPECT_EQ(forget(), QUuid()) << "every one has a profile connection up";
}

// --- Real sockets -----------------------------------------------------------------------------

class Hostile : public ::testing::Test
{
protected:
    const quint16 fDiscoveryPort = FreeUdpPort();
    TTestNode fDesktop{"Quendel", "TetheringAppProfile", LoopbackSettings(fDiscoveryPort)};

    // A real peer pairs, connects and draws.
    void ExpectARealPeerPairsAndDraws(const QString& text)
    {
        TTestNode peer("Quendel", text, LoopbackSettings(fDiscoveryPort));
        const qsizetype before = fDesktop.Received().size();
        ASSERT_TRUE(OffMainThread([&] { return peer.Manager.PairManager(fDesktop.Address()); }));
        const TTetheringProfileInfo remote = peer.RemoteProfileOf(fDesktop);
        ASSERT_TRUE(OffMainThread([&] { return peer.Profile.Connect(remote); }));
        EXPECT_TRUE(peer.Send(remote, "SceneUpdate", "drawn"));
        EXPECT_TRUE(WaitUntil([&] { return fDesktop.Received().size() == before + 1; }));
    }
};

// Peers that pair, connect a profile and then, on a profile connection of their own, announce
// the largest frame and stall in it, as many as fill the link's buffer.
TEST_F(Hostile, FramesThatStallLeaveRoomForOtherPeers)
{
    TTestNode paired("Quendel", "Paired", LoopbackSettings(fDiscoveryPort));
    const TTetheringProfileInfo remote =
        OffMainThread([&] { return paired.PairAndConnect(fDesktop); });
    std::vector<std::unique_ptr<TTestNode>> stallers;
    std::vector<std::unique_ptr<TLinkTestClient>> stalling;
    const QByteArray header =
        EncodeFrame({TFrameType::Resource, 9, QByteArray(LinkWire::MaxFramePayload, 'x')})
            .left(LinkWire::FrameHeaderSize + 100);
    for (int i = 0; i < LinkLimits::MaxBufferedBytes / LinkWire::MaxFramePayload + 1; ++i) {
        stallers.push_back(std::make_unique<TTestNode>("Quendel", QStringLiteral("Staller"),
                                                       LoopbackSettings(fDiscoveryPort)));
        TTestNode& node = *stallers.back();
        OffMainThread([&] { return node.PairAndConnect(fDesktop); });
        // The desktop connects back over the profile connection it already has.
        stalling.push_back(std::make_unique<TLinkTestClient>(node.Certificate()));
        ASSERT_TRUE(
            stalling.back()->Open(stalling.back()->Identity("Staller", node.Manager.Port()),
                                  fDesktop.Manager.Port(), TFrameType::ConnectProfile,
                                  LinkWire::EncodeProfileRequest(
                                      {node.Profile.Identifier(), fDesktop.Profile.Identifier()})));
        ASSERT_TRUE(stalling.back()->SendBytes(header));
    }
    EXPECT_TRUE(paired.Send(remote, "SceneUpdate", "drawn while they stall"));
    ExpectARealPeerPairsAndDraws("Beside the stalled frames");
}

// Without a password anyone may pair, under as many self-made identities as it likes.
TEST_F(Hostile, SelfMadeIdentitiesCannotShutOutANewPad)
{
    const auto pairings = [&] { return fDesktop.Manager.PairedManagers().size(); };
    // A stranger pairs as many identities as the desktop remembers pairings, from 8 addresses, and
    // keeps every pairing's connection open; none of them connects a profile.
    std::vector<std::unique_ptr<TLinkTestClient>> identities;
    for (int i = 0; i < LinkLimits::MaxPairings; ++i) {
        const QHostAddress from(QStringLiteral("127.0.0.%1").arg(10 + i % 8));
        identities.push_back(std::make_unique<TLinkTestClient>(from));
        const TLinkResult result = identities.back()->Open(
            identities.back()->Identity("Stranger", 1), fDesktop.Manager.Port(), TFrameType::Pair,
            LinkWire::EncodeProfiles({}));
        EXPECT_TRUE(result) << result.Text.toStdString();
    }
    EXPECT_EQ(pairings(), LinkLimits::MaxPairings);
    ExpectARealPeerPairsAndDraws("Real pad");

    // One address holds only so many of them: its oldest go first.
    std::vector<std::unique_ptr<TLinkTestClient>> fromOne;
    for (int i = 0; i <= LinkLimits::MaxUnprovenPairingsPerAddress; ++i) {
        fromOne.push_back(std::make_unique<TLinkTestClient>(QHostAddress("127.0.0.99")));
        ASSERT_TRUE(fromOne.back()->Open(fromOne.back()->Identity("One", 1),
                                         fDesktop.Manager.Port(), TFrameType::Pair,
                                         LinkWire::EncodeProfiles({})));
    }
    EXPECT_TRUE(WaitUntil([&] { return !fromOne.front()->IsOpen(); }))
        << "the oldest pairing from that address is forgotten";
    EXPECT_TRUE(fromOne.back()->IsOpen());
}

// Wrong guesses in a thread of their own for as long as this lives: Pair requests from ever more
// addresses, few enough from each to be answered at once, all under one identity whose key is
// derived once, so that they come faster than the shared budget refills.
class TGuessing
{
public:
    explicit TGuessing(quint16 port)
    {
        fThread = std::thread([this, port] {
            QString error;
            const auto certificate = TLinkCertificate::CreateTransient(error);
            ASSERT_TRUE(certificate) << error.toStdString();
            const TLinkIdentity guesser = TLinkTestClient(*certificate).Identity("Guesser", 1);
            for (int i = 0; !fStopping; ++i) {
                const QHostAddress from(
                    QStringLiteral("127.0.%1.%2").arg(1 + i / 3 / 250).arg(1 + i / 3 % 250));
                const TLinkResult result =
                    TLinkTestClient(*certificate, from)
                        .Open(guesser, port, TFrameType::Pair, LinkWire::EncodeProfiles({}));
                EXPECT_FALSE(result);
                fBusy += result.RefusalCode == 8;
            }
        });
    }
    ~TGuessing()
    {
        fStopping = true;
        fThread.join();
    }

    // Whether a guess was refused as busy: the budget was spent.
    bool Busy() const { return fBusy > 0; }

private:
    std::atomic<bool> fStopping = false;
    std::atomic<int> fBusy = 0;
    std::thread fThread;
};

TEST_F(Hostile, GuessingFromManyAddressesLeavesPairedPeersTheirWay)
{
    TTestNode desktop("Quendel", "Guarded", LoopbackSettings(fDiscoveryPort, "secret"));
    TTestNode paired("Quendel", "Paired", LoopbackSettings(fDiscoveryPort, "secret"));
    ASSERT_TRUE(OffMainThread([&] { return paired.Manager.PairManager(desktop.Address()); }));
    const TGuessing guessing(desktop.Manager.Port());
    ASSERT_TRUE(WaitUntil([&] { return guessing.Busy(); }))
        << "the guesses from all addresses together are bounded";
    const TTetheringProfileInfo remote = paired.RemoteProfileOf(desktop);
    EXPECT_TRUE(OffMainThread([&] { return paired.Profile.Connect(remote); }))
        << "a paired manager is let in meanwhile";
}

// A peer that pairs, draws and quits, ending its pairing (Shutdown), as quendel-peer does after
// each drawing, comes back with the same identity while strangers flood the desktop: it is let
// in as a paired manager would be.
class HostileToAPeerThatQuit : public Hostile
{
protected:
    QTemporaryDir fPeerIdentity;

    TLinkSettings PeerSettings(const QString& password) const
    {
        TLinkSettings settings = LoopbackSettings(fDiscoveryPort, password);
        settings.IdentityFolder = fPeerIdentity.path();
        return settings;
    }

    void PairAndQuit(TTestNode& desktop, const QString& password)
    {
        {
            TTestNode peer("Quendel", "Quits", PeerSettings(password));
            OffMainThread([&] { return peer.PairAndConnect(desktop); });
        }
        EXPECT_TRUE(WaitUntil([&] { return desktop.Manager.PairedManagers().isEmpty(); }))
            << "quitting ends the pairing";
    }

    void ExpectItComesBack(TTestNode& desktop, const QString& password)
    {
        TTestNode back("Quendel", "Quits", PeerSettings(password));
        EXPECT_TRUE(OffMainThread([&] { return back.Manager.PairManager(desktop.Address()); }))
            << "the peer that quit is let in again";
    }
};

TEST_F(HostileToAPeerThatQuit, GuessingFromManyAddressesLeavesItItsWay)
{
    TTestNode desktop("Quendel", "Guarded", LoopbackSettings(fDiscoveryPort, "secret"));
    PairAndQuit(desktop, "secret");
    const TGuessing guessing(desktop.Manager.Port());
    ASSERT_TRUE(WaitUntil([&] { return guessing.Busy(); }));
    ExpectItComesBack(desktop, "secret");
}

// Connections from other addresses than 127.0.0.1 that say nothing, as many as the desktop takes
// in their handshake: they stay until the handshake deadline. Once they are in, everyone else
// is refused (asserted).
std::vector<std::unique_ptr<QTcpSocket>> FillHandshakes(quint16 port)
{
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < LinkLimits::MaxHandshaking; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(30 + i / 2)), 0);
        idle.back()->connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(idle.back()->waitForConnected(5000));
    }
    QTcpSocket stranger;
    stranger.bind(QHostAddress(QStringLiteral("127.0.0.60")), 0);
    stranger.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(WaitUntil([&] { return stranger.state() == QAbstractSocket::UnconnectedState; }))
        << "a stranger is refused";
    return idle;
}

TEST_F(Hostile, IdleHandshakesFromManyAddressesLeaveRoomForPairedPeers)
{
    TTestNode paired("Quendel", "Paired", LoopbackSettings(fDiscoveryPort));
    ASSERT_TRUE(OffMainThread([&] { return paired.Manager.PairManager(fDesktop.Address()); }));
    const auto idle = FillHandshakes(fDesktop.Manager.Port());
    const TTetheringProfileInfo remote = paired.RemoteProfileOf(fDesktop);
    ASSERT_TRUE(OffMainThread([&] { return paired.Profile.Connect(remote); }));
    EXPECT_TRUE(paired.Send(remote, "SceneUpdate", "through idle handshakes"));
}

TEST_F(HostileToAPeerThatQuit, IdleHandshakesFromManyAddressesLeaveItRoom)
{
    PairAndQuit(fDesktop, {});
    const auto idle = FillHandshakes(fDesktop.Manager.Port());
    ExpectItComesBack(fDesktop, {});
}

TEST_F(Hostile, AnUnsolicitedConnectBackIsRefused)
{
    TTestNode peer("Quendel", "Pad", LoopbackSettings(fDiscoveryPort));
    ASSERT_TRUE(OffMainThread([&] { return peer.Manager.PairManager(fDesktop.Address()); }));
    TLinkTestClient client(peer.Certificate());
    const TLinkResult result = client.Open(
        client.Identity("Pad", peer.Manager.Port()), fDesktop.Manager.Port(),
        TFrameType::ConnectBack,
        LinkWire::EncodeProfileRequest({peer.Profile.Identifier(), fDesktop.Profile.Identifier()}));
    EXPECT_EQ(result.RefusalCode, 7) << result.Text.toStdString();
    EXPECT_TRUE(fDesktop.Connected().isEmpty());
}

// How many connections the kernel holds on the listening socket at `port` that nobody has
// accepted yet (the accept queue, "Recv-Q" in ss); -1 when no such socket listens.
int AcceptQueueLength(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    // A file in /proc has no size: it is read to its end, not up to what atEnd() says.
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // sl local_address rem_address st tx_queue:rx_queue ...; a listener's rx_queue is its
        // accept queue.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 4 && fields[1].endsWith(local) && fields[3] == "0A")
            return fields[4].split(':').value(1).toInt(nullptr, 16);
    }
    return -1;
}

struct TChurn
{
    int Cycles = 0;
    int Failed = 0;      // connect() failed
    int SynRetried = 0;  // the desktop's kernel dropped a SYN: the connect waited a second for it
    bool Drained = true; // the desktop accepted every batch
};

// Connects to `port` and resets the connection at once (SO_LINGER 0), `count` times, from
// source addresses 127.0.0.2 to 127.0.0.251 in turn. The cycles come in batches, each as fast as
// the kernel completes them, well beyond what the desktop accepts meanwhile; before the next
// batch, the desktop accepts what the last one left queued. A batch stays within the listen
// backlog the desktop asks for, so a desktop with a small backlog drops SYNs here.
TChurn ConnectAndReset(quint16 port, int count, int batch = 1000)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const linger reset{1, 0};
    TChurn churn;
    for (; churn.Cycles < count; ++churn.Cycles) {
        if (churn.Cycles % batch == 0 && churn.Cycles > 0) {
            const auto deadline = steady_clock::now() + 30s;
            while (AcceptQueueLength(port) != 0 && steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            if (AcceptQueueLength(port) != 0) {
                churn.Drained = false;
                return churn;
            }
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + churn.Cycles % 250);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ++churn.Failed;
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_total_retrans)
            ++churn.SynRetried;
        ::close(fd);
    }
    return churn;
}

TEST_F(Hostile, TwentyThousandConnectResetsLeaveTheDesktopServing)
{
    ASSERT_EQ(AcceptQueueLength(fDesktop.Manager.Port()), 0);
    const TChurn churn =
        OffMainThread([&] { return ConnectAndReset(fDesktop.Manager.Port(), 20000); });
    EXPECT_TRUE(churn.Drained) << "the desktop stopped accepting after " << churn.Cycles;
    EXPECT_EQ(churn.Cycles, 20000);
    EXPECT_EQ(churn.Failed, 0);
    EXPECT_EQ(churn.SynRetried, 0) << "connections the desktop's listen backlog had no room for";
    ExpectARealPeerPairsAndDraws("After the churn");
    // And it still shuts down: nothing is left waiting.
    fDesktop.Manager.Shutdown();
    EXPECT_FALSE(fDesktop.Manager.Enabled());
}

// Sockets from another loopback address that reconnect as soon as they are closed.
class TFlood
{
public:
    TFlood(const QHostAddress& from, quint16 port, int count) : fFrom(from), fPort(port)
    {
        for (int i = 0; i < count; ++i)
            Start();
    }
    int Reconnections() const { return fReconnections; }

private:
    void Start()
    {
        auto* socket = new QTcpSocket(&fParent);
        socket->bind(fFrom, 0);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
            socket->deleteLater();
            ++fReconnections;
            Start();
        });
        socket->connectToHost(QHostAddress::LocalHost, fPort);
    }

    QObject fParent;
    const QHostAddress fFrom;
    const quint16 fPort;
    int fReconnections = 0;
};

TEST_F(Hostile, AFloodThatReconnectsAtOnceLetsARealPeerThrough)
{
    TFlood flood(QHostAddress(QStringLiteral("127.0.0.2")), fDesktop.Manager.Port(),
                 LinkLimits::MaxConnections);
    ASSERT_TRUE(WaitUntil([&] { return flood.Reconnections() > LinkLimits::MaxConnections; }))
        << "the desktop closes what it cannot take";
    ExpectARealPeerPairsAndDraws("Through the flood");
}

TEST_F(Hostile, IdlePairingsFromAStrangerLeaveRoomForPairedPeers)
{
    TTestNode paired("Quendel", "Paired", LoopbackSettings(fDiscoveryPort));
    ASSERT_TRUE(OffMainThread([&] { return paired.Manager.PairManager(fDesktop.Address()); }));
    // A stranger at another address pairs anew as many times as it can, and keeps every
    // pairing's connection: it only ever holds a few of them.
    std::vector<std::unique_ptr<TLinkTestClient>> idle;
    for (int i = 0; i < 3 * LinkLimits::MaxUnprovenPairingsPerAddress; ++i) {
        idle.push_back(std::make_unique<TLinkTestClient>(QHostAddress("127.0.0.2")));
        EXPECT_TRUE(idle.back()->Open(idle.back()->Identity("Stranger", 1), fDesktop.Manager.Port(),
                                      TFrameType::Pair, LinkWire::EncodeProfiles({})));
        EXPECT_LE(fDesktop.Manager.PairedManagers().size(),
                  1 + LinkLimits::MaxUnprovenPairingsPerAddress);
    }
    // The peer paired before still connects its profile and draws.
    const TTetheringProfileInfo remote = paired.RemoteProfileOf(fDesktop);
    ASSERT_TRUE(OffMainThread([&] { return paired.Profile.Connect(remote); }));
    EXPECT_TRUE(paired.Send(remote, "SceneUpdate", "still here"));
}

} // namespace
