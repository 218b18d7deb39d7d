// Bytes that are not the protocol: each bad frame or datagram costs its connection or itself,
// one log line, and nothing else; a well-behaved peer is served afterwards.
#include "linkauth.h"
#include "linkhandshake.h"
#include "linktestsupport.h"

#include <QTcpSocket>
#include <QtEndian>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

// Hand-built bytes go to a running desktop node over TCP and UDP, and the tests watch how it
// reacts. Two helpers put frames together field by field, so a length, type or magic can be wrong
// in ways an ordinary client would not send. The fixture gives each test its own discovery port
// and desktop, and further nodes join through that same port. Several tests end by letting a new
// peer discover, pair, connect and send, which shows that the desktop outlived the bad input.
QByteArray Header(quint32 length, quint8 type, quint32 seq = 1)
{
    // The length takes bytes 0 to 3 and the sequence number bytes 5 to 8, both big-endian, with
    // the type at byte 4. Header(3, 0x02) gives 00 00 00 03 02 00 00 00 01. The length is only a
    // claim: no payload is added here.
    QByteArray bytes(9, '\0');
    qToBigEndian(length, bytes.data());
    bytes[4] = static_cast<char>(type);
    qToBigEndian(seq, bytes.data() + 5);
    return bytes;
}

QByteArray HelloFrame(const QByteArray& magic)
{
    // With a four-letter magic the payload is 4 + 1 + 16 + 2 + 16 + 1 = 40 bytes. Apart from the
    // random UUID, the magic is the only thing that differs between the two Hello cases below.
    const QByteArray payload = magic + QByteArray(1, '\x01') + QUuid::createUuid().toRfc4122() +
                               QByteArray(2, '\0') + QByteArray(16, '\x11') + QByteArray(1, '\0');
    return Header(payload.size(), 0x01) + payload;
}

class Robustness : public ::testing::Test
{
protected:
    // Must stay above fDesktop, whose initializer reads it: members are initialized in the order
    // they are declared.
    const quint16 fDiscoveryPort = FreeUdpPort();
    TTestNode fDesktop{"Quendel", "TetheringAppProfile", LoopbackSettings(fDiscoveryPort)};

    // A peer that does everything right still gets through.
    void ExpectAWellBehavedPeerIsServed()
    {
        TTestNode peer("Quendel", "Pad", LoopbackSettings(fDiscoveryPort));
        ASSERT_EQ(peer.Manager.DiscoverManagers(5s, {"Quendel", "TetheringAppProfile"}, 1).size(),
                  1);
        const TTetheringProfileInfo remote = peer.PairAndConnect(fDesktop);
        EXPECT_TRUE(peer.Send(remote, "SceneUpdate", "ok"));
    }
};

TEST_F(Robustness, BadFramesCloseTheirConnectionOnly)
{
    struct Case
    {
        const char* name;
        QByteArray bytes;
        bool weClose; // else the desktop must close the connection
    };
    // The 4 GiB case sends nine bytes only, so the desktop has to act on the announced length
    // without waiting for a payload. The truncated case promises 100 bytes and sends 10, which
    // looks like a slow sender until the test drops the connection itself.
    const Case cases[] = {
        {"text", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"4 GiB length", Header(0xFFFFFFFF, 0x01), false},
        {"over the handshake cap", Header(4097, 0x01) + QByteArray(4097, 'a'), false},
        {"unknown type", Header(0, 0x42), false},
        {"request before Hello", Header(0, 0x05), false},
        {"bad magic", HelloFrame("XXXX"), false},
        {"Hello then no proof", HelloFrame("QLNK") + Header(3, 0x02) + "abc", false},
        {"truncated", Header(100, 0x01) + QByteArray(10, 'a'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, fDesktop.Manager.Port());
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write(c.bytes);
        ASSERT_TRUE(socket.waitForBytesWritten(5000));
        // The state is looked at first because waitForDisconnected returns false on a socket that
        // is already unconnected, and the desktop may have closed it during the write.
        if (c.weClose)
            socket.abort();
        else
            EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState ||
                        socket.waitForDisconnected(5000));
    }
    ExpectAWellBehavedPeerIsServed();
}

TEST_F(Robustness, ASilentConnectionIsClosedAtTheHandshakeDeadline)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, fDesktop.Manager.Port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    // The extra 5000 ms are slack for a slow machine; a close before the deadline passes as well.
    EXPECT_TRUE(
        socket.waitForDisconnected(static_cast<int>(TetheringTimeouts::Handshake.count()) + 5000));
}

TEST_F(Robustness, AFloodOfSilentConnectionsDoesNotHoldUpAConnectedPeer)
{
    TTestNode peer("Quendel", "Pad", LoopbackSettings(fDiscoveryPort));
    const TTetheringProfileInfo remote = peer.PairAndConnect(fDesktop);
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    // Eight more than the limit, all kept open by the vector until the test ends. The peer
    // connected before them, so this is about a link already up, not about a new pairing.
    for (int i = 0; i < LinkLimits::MaxHandshaking + 8; ++i) {
        flood.push_back(std::make_unique<QTcpSocket>());
        flood.back()->connectToHost(QHostAddress::LocalHost, fDesktop.Manager.Port());
        ASSERT_TRUE(flood.back()->waitForConnected(5000));
    }
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(peer.Send(remote, "SceneUpdate", QByteArray::number(i)));
    EXPECT_TRUE(WaitUntil([&] { return fDesktop.Received().size() == 20; }));
}

TEST_F(Robustness, AMalformedResourceDropsTheProfileConnectionOnly)
{
    TTestNode peer("Quendel", "Pad", LoopbackSettings(fDiscoveryPort));
    peer.PairAndConnect(fDesktop);
    // Speak for the paired peer over a connection of our own; the desktop's connection back to
    // that profile is up already, so it takes this one as a second one from the peer.
    TLinkTestClient client(peer.Certificate());
    // Open presents the paired peer's certificate, name and port, and the request names the
    // sender's profile first and the desktop's second.
    const TLinkResult opened = client.Open(
        client.Identity("Pad", peer.Manager.Port()), fDesktop.Manager.Port(),
        TFrameType::ConnectProfile,
        LinkWire::EncodeProfileRequest({peer.Profile.Identifier(), fDesktop.Profile.Identifier()}));
    ASSERT_TRUE(opened) << opened.Text.toStdString();
    // The explicit size keeps the zero byte, at which a plain string conversion would stop.
    const auto reply = client.Request(TFrameType::Resource, QByteArray("\x09\x00", 2));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Type, TFrameType::Refusal);
    EXPECT_TRUE(WaitUntil([&] { return !client.IsOpen(); }));
    EXPECT_TRUE(fDesktop.Received().isEmpty());
    ExpectAWellBehavedPeerIsServed();
}

TEST_F(Robustness, AProfileConnectionNeedsAPairedManagerAndAKnownProfile)
{
    TTestNode stranger("Quendel", "Pad", LoopbackSettings(fDiscoveryPort));
    // Each call uses a new connection and hands back the text of its refusal. The same certificate
    // is refused first for want of pairing and then, once paired, for a profile identifier made up
    // on the spot.
    auto connectProfile = [&](const QUuid& from) {
        TLinkTestClient client(stranger.Certificate());
        return client
            .Open(client.Identity("Pad", stranger.Manager.Port()), fDesktop.Manager.Port(),
                  TFrameType::ConnectProfile,
                  LinkWire::EncodeProfileRequest({from, fDesktop.Profile.Identifier()}))
            .Text;
    };
    EXPECT_TRUE(connectProfile(stranger.Profile.Identifier()).contains("not paired"));
    ASSERT_TRUE(stranger.Manager.PairManager(fDesktop.Address()));
    EXPECT_TRUE(connectProfile(QUuid::createUuid()).contains("unknown profile"));
    EXPECT_TRUE(fDesktop.Connected().isEmpty());
}

TEST_F(Robustness, BadDatagramsAreDroppedAndDiscoveryGoesOn)
{
    const QByteArray probeStart = QByteArray("QLND\x01\x01", 6);
    // The entries go wrong in different ways: probeStart alone has no UUID after its 6 bytes,
    // while the "trailing" one is 6 + 16 + 8 = 30 bytes long.
    const QByteArray datagrams[] = {
        {},
        "garbage",
        QByteArray(600, '\x01'),
        probeStart,
        QByteArray("QLND\x07\x01", 6) + QUuid::createUuid().toRfc4122(),
        QByteArray("QLND\x01\x09", 6) + QUuid::createUuid().toRfc4122(),
        probeStart + QUuid::createUuid().toRfc4122() + "trailing",
        QByteArray("QLND\x01\x02", 6) + QUuid::createUuid().toRfc4122() +
            QByteArray("\x00\x01\x00\x09", 4),
    };
    QUdpSocket sender;
    // This is the loopback broadcast address, so the datagrams stay on this machine. No answer is
    // read; the check is that discovery works afterwards.
    for (const QByteArray& datagram : datagrams)
        sender.writeDatagram(datagram, QHostAddress(QStringLiteral("127.255.255.255")),
                             fDiscoveryPort);
    ExpectAWellBehavedPeerIsServed();
}

} // namespace
