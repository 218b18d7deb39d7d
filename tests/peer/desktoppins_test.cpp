// A peer pins the desktop it paired with, and answers that are not that desktop get nothing: a
// forged discovery answer under its identifier, or another manager where it was reached. A
// desktop that is merely gone is not called an impostor.
#include "desktopconnection.h"
#include "linktestsupport.h"

#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

struct DesktopPins : ::testing::Test
{
    // A peer as the programs make it: its identity and pins kept in a folder of its own.
    std::unique_ptr<TDesktopConnection> NewPeer()
    {
        TLinkSettings settings = link;
        settings.IdentityFolder = peerHome.path();
        return std::make_unique<TDesktopConnection>(settings, QStringLiteral("Pins peer"));
    }
    bool Open(TDesktopConnection& peer, const TDesktopTarget& target, QString& error)
    {
        return OffMainThread([&] { return peer.Open(target, error); });
    }
    TDesktopTarget At(const TTestNode& node) const
    {
        return {{}, QHostAddress(QHostAddress::LocalHost), node.Manager.Port()};
    }

    quint16 discoveryPort = FreeUdpPort();
    TLinkSettings link = LoopbackSettings(discoveryPort);
    QTemporaryDir peerHome;
};

TEST_F(DesktopPins, AForgedAnswerUnderThePinnedIdentifierGetsNothing)
{
    // The desktop answers no probe itself: the forger below gives both answers, the forged one
    // first, so that the peer has to pass over it.
    TTestNode desktop("Quendel", "TetheringAppProfile", LoopbackSettings(0));
    QString error;
    {
        auto peer = NewPeer();
        ASSERT_TRUE(Open(*peer, At(desktop), error)) << error.toStdString();
        EXPECT_TRUE(peer->IsNewDesktop());
        EXPECT_EQ(peer->VerificationCode().size(), 6);
    }

    // Another manager is announced under the desktop's identifier, at its own port.
    TTestNode impostor("Quendel", "TetheringAppProfile", LoopbackSettings(0));
    QUdpSocket forger;
    ASSERT_TRUE(forger.bind(QHostAddress::AnyIPv4, discoveryPort,
                            QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    const auto answer = [&](const TTestNode& at) {
        return LinkWire::EncodeDatagram({TDatagramType::Announce,
                                         desktop.Manager.Identifier(),
                                         at.Manager.Port(),
                                         "TetheringManager",
                                         {desktop.Profile.Info()}});
    };
    int probes = 0;
    QObject::connect(&forger, &QUdpSocket::readyRead, [&] {
        while (forger.hasPendingDatagrams()) {
            const QNetworkDatagram probe = forger.receiveDatagram();
            for (const TTestNode* at : {&impostor, &desktop})
                forger.writeDatagram(answer(*at), probe.senderAddress(),
                                     quint16(probe.senderPort()));
            ++probes;
        }
    });

    auto peer = NewPeer();
    ASSERT_TRUE(Open(*peer, {}, error)) << error.toStdString();
    EXPECT_GT(probes, 0) << "the answers came from the forger";
    EXPECT_FALSE(peer->IsNewDesktop()) << "the pinned desktop answered";
    EXPECT_TRUE(OffMainThread([&] { return peer->Send("pinned"); }));
    EXPECT_TRUE(WaitUntil([&] { return desktop.Received().size() == 1; }));
    EXPECT_TRUE(impostor.Manager.PairedManagers().isEmpty());
    EXPECT_TRUE(impostor.Received().isEmpty());
}

// The pad connects to the answer chosen in its list: the manager there must be the one the answer
// named, pinned or not.
TEST_F(DesktopPins, AnAnswerChosenByItsIdentifierHoldsOnlyForThatManager)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", LoopbackSettings(0));
    TTestNode impostor("Quendel", "TetheringAppProfile", LoopbackSettings(0));
    TDesktopTarget chosen = At(impostor);
    chosen.Manager = desktop.Manager.Identifier();
    QString error;
    auto peer = NewPeer();
    EXPECT_FALSE(Open(*peer, chosen, error));
    EXPECT_TRUE(error.contains(
        QStringLiteral("is not the one of %1").arg(chosen.Manager.toString(QUuid::WithoutBraces))))
        << error.toStdString();
    EXPECT_TRUE(impostor.Manager.PairedManagers().isEmpty()) << "no pairing was asked of it";

    chosen = At(desktop);
    chosen.Manager = desktop.Manager.Identifier();
    ASSERT_TRUE(Open(*peer, chosen, error)) << error.toStdString();
    EXPECT_TRUE(peer->IsNewDesktop());
}

// Only a manager that shows another certificate is called an impostor: a pinned desktop that is
// merely gone gets the plain failure.
TEST_F(DesktopPins, APinnedDesktopThatIsOffIsNotTakenForAnImpostor)
{
    QString error;
    TDesktopTarget gone;
    {
        TTestNode desktop("Quendel", "TetheringAppProfile", link);
        gone = At(desktop);
        auto peer = NewPeer();
        ASSERT_TRUE(Open(*peer, gone, error)) << error.toStdString();
    }
    auto peer = NewPeer();
    EXPECT_FALSE(Open(*peer, gone, error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("pairing with 127.0.0.1:%1 failed").arg(gone.Port)))
        << error.toStdString();
    EXPECT_FALSE(error.contains(QStringLiteral("pinned"))) << error.toStdString();
}

TEST_F(DesktopPins, AnotherManagerWhereThePinnedDesktopWasGetsNothing)
{
    QString error;
    quint16 port = 0;
    QUuid pinned;
    {
        TTestNode desktop("Quendel", "TetheringAppProfile", link);
        port = desktop.Manager.Port();
        pinned = desktop.Manager.Identifier();
        auto peer = NewPeer();
        ASSERT_TRUE(Open(*peer, At(desktop), error)) << error.toStdString();
    }
    // Someone else now listens at the desktop's address and port.
    TLinkSettings there = link;
    there.Port = port;
    TTestNode impostor("Quendel", "TetheringAppProfile", there);
    ASSERT_EQ(impostor.Manager.Port(), port);

    auto peer = NewPeer();
    EXPECT_FALSE(Open(*peer, At(impostor), error));
    EXPECT_TRUE(error.contains(QStringLiteral("did not answer as the desktop pinned as %1")
                                   .arg(pinned.toString(QUuid::WithoutBraces))))
        << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("quendel-peer forget"))) << error.toStdString();
    EXPECT_TRUE(impostor.Manager.PairedManagers().isEmpty()) << "no pairing was asked of it";

    // Once forgotten, the new desktop there is paired with, as a new one.
    ASSERT_TRUE(TDesktopConnection::Forget({peerHome.path()}, pinned, error))
        << error.toStdString();
    EXPECT_FALSE(TDesktopConnection::Forget({peerHome.path()}, pinned, error)) << "forgotten once";
    auto fresh = NewPeer();
    ASSERT_TRUE(Open(*fresh, At(impostor), error)) << error.toStdString();
    EXPECT_TRUE(fresh->IsNewDesktop());
}

// Answers every probe as machines on the network would: from 127.0.0.2 with the Announces of the
// managers `before`, then with a flood of answers under new identifiers, and from 127.0.0.1, last,
// with the Announces of the managers `after`, as a desktop answering late would.
class TAnswerFlood
{
public:
    static constexpr int JunkPerProbe = 2000;

    TAnswerFlood(quint16 discoveryPort, QList<const TTestNode*> before,
                 QList<const TTestNode*> after = {})
        : fBefore(std::move(before)), fAfter(std::move(after))
    {
        EXPECT_TRUE(fListener.bind(QHostAddress::AnyIPv4, discoveryPort,
                                   QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
        EXPECT_TRUE(fFlooder.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        EXPECT_TRUE(fLate.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&fListener, &QUdpSocket::readyRead, [this] { Answer(); });
    }
    int Probes() const { return fProbes; }

private:
    void Answer()
    {
        while (fListener.hasPendingDatagrams()) {
            const QNetworkDatagram probe = fListener.receiveDatagram();
            const auto send = [&](QUdpSocket& from, const TDatagram& answer) {
                from.writeDatagram(LinkWire::EncodeDatagram(answer), probe.senderAddress(),
                                   quint16(probe.senderPort()));
            };
            const auto announce = [](const TTestNode* node) {
                return TDatagram{TDatagramType::Announce,
                                 node->Manager.Identifier(),
                                 node->Manager.Port(),
                                 "TetheringManager",
                                 {node->Profile.Info()}};
            };
            for (const TTestNode* node : fBefore)
                send(fFlooder, announce(node));
            for (int i = 0; i < JunkPerProbe; ++i)
                send(fFlooder, {TDatagramType::Announce,
                                QUuid::createUuid(),
                                quint16(1 + i),
                                "Junk",
                                {{QUuid::createUuid(), QUuid::createUuid(), "Junk", "Quendel"}}});
            for (const TTestNode* node : fAfter)
                send(fLate, announce(node));
            ++fProbes;
        }
    }

    QList<const TTestNode*> fBefore;
    QList<const TTestNode*> fAfter;
    QUdpSocket fListener;
    QUdpSocket fFlooder;
    QUdpSocket fLate;
    int fProbes = 0;
};

// A pinned desktop whose answer does not arrive, and someone else answering every probe: the peer
// pairs with nobody, says that its desktop did not answer and names who did.
TEST_F(DesktopPins, APeerThatPinnedADesktopNeverMovesToAnotherByItself)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", LoopbackSettings(0));
    QString error;
    {
        auto peer = NewPeer();
        ASSERT_TRUE(Open(*peer, At(desktop), error)) << error.toStdString();
    }
    TTestNode attacker("Quendel", "TetheringAppProfile", LoopbackSettings(0));
    TAnswerFlood flood(discoveryPort, {&attacker});

    auto peer = NewPeer();
    EXPECT_FALSE(Open(*peer, {}, error));
    EXPECT_GT(flood.Probes(), 0);
    const QString pinned = desktop.Manager.Identifier().toString(QUuid::WithoutBraces);
    EXPECT_TRUE(error.startsWith(QStringLiteral("no pinned desktop answered: %1").arg(pinned)))
        << error.toStdString();
    EXPECT_TRUE(error.contains(attacker.Manager.Identifier().toString(QUuid::WithoutBraces)))
        << "the one that answered is named: " << error.toStdString();
    EXPECT_FALSE(peer->IsNewDesktop());
    EXPECT_TRUE(attacker.Manager.PairedManagers().isEmpty()) << "no pairing was asked of it";
    EXPECT_TRUE(attacker.Received().isEmpty());
}

// Among pinned desktops that answer, the one the peer used last is taken, not the first to answer.
TEST_F(DesktopPins, AmongPinnedDesktopsTheOneUsedLastIsTaken)
{
    TTestNode other("Quendel", "TetheringAppProfile", LoopbackSettings(0));
    TTestNode desktop("Quendel", "TetheringAppProfile", LoopbackSettings(0));
    QString error;
    for (const TTestNode* node : {&other, &desktop}) {
        auto peer = NewPeer();
        ASSERT_TRUE(Open(*peer, At(*node), error)) << error.toStdString();
    }
    // The other desktop answers first.
    TAnswerFlood flood(discoveryPort, {&other, &desktop});
    for (TTestNode* expected : {&desktop, &other}) {
        auto peer = NewPeer();
        ASSERT_TRUE(Open(*peer, {}, error)) << error.toStdString();
        EXPECT_FALSE(peer->IsNewDesktop());
        ASSERT_TRUE(OffMainThread([&] { return peer->Send("last used"); }));
        EXPECT_TRUE(WaitUntil([&] { return expected->Received().size() == 1; }));
        // Using the other one now makes it the one taken next.
        if (expected == &desktop)
            ASSERT_TRUE(Open(*NewPeer(), At(other), error)) << error.toStdString();
    }
    EXPECT_EQ(desktop.Received().size(), 1);
    EXPECT_EQ(other.Received().size(), 1);
}

// The pinned desktop answers after a flood of answers from another machine: its answer is kept,
// and the peer draws on it.
TEST_F(DesktopPins, APinnedDesktopsAnswerIsKeptThroughAFloodFromAnotherMachine)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", LoopbackSettings(0));
    QString error;
    {
        auto peer = NewPeer();
        ASSERT_TRUE(Open(*peer, At(desktop), error)) << error.toStdString();
    }
    TAnswerFlood flood(discoveryPort, {}, {&desktop});
    auto peer = NewPeer();
    ASSERT_TRUE(Open(*peer, {}, error)) << error.toStdString();
    EXPECT_TRUE(OffMainThread([&] { return peer->Send("through"); }));
    EXPECT_EQ(desktop.Received().size(), 1);
}

} // namespace
