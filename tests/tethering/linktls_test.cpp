// The TCP transport over TLS: both ends encrypted, each seeing the certificate the other
// presented; a plaintext client gets nowhere.
#include "linkcertificate.h"
#include "linkhandshake.h"
#include "linktcp.h"
#include "linktestsupport.h"
#include "tetheringmanager.h"

#include <QDir>
#include <QFile>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

struct TEnd
{
    TEnd(bool tls)
    {
        QString error;
        if (tls) {
            Identity = TLinkCertificate::LoadOrCreate(fFolder.path(), error);
            EXPECT_TRUE(Identity) << error.toStdString();
            Transport.SetCertificate(Identity->Certificate(), Identity->Key());
        }
    }
    // Records what a connection hands over.
    void Watch(TLinkConnection* connection)
    {
        Connection = connection;
        connection->SetHandlers({[this] { Up = true; },
                                 [this](TFrame&& frame) { Frames.push_back(std::move(frame)); },
                                 [this](const QString& why) {
                                     Closed = true;
                                     Why = why;
                                 }});
    }

    QTemporaryDir fFolder;
    std::optional<TLinkCertificate> Identity;
    TTcpTransport Transport;
    QObject Parent;
    TLinkConnection* Connection = nullptr;
    bool Up = false, Closed = false;
    QString Why;
    std::vector<TFrame> Frames;
};

struct LinkTls : ::testing::Test
{
    void Listen(TEnd& server)
    {
        QString error;
        ASSERT_TRUE(server.Transport.Listen(
            0, 0, &server.Parent, [&server](TLinkConnection* c) { server.Watch(c); }, error))
            << error.toStdString();
    }
    void Connect(TEnd& client, TEnd& server)
    {
        client.Watch(client.Transport.Connect(QHostAddress::LocalHost, server.Transport.Port(),
                                              &client.Parent));
    }
};

TEST_F(LinkTls, BothEndsSeeTheCertificateTheOtherPresented)
{
    TEnd server(true), client(true);
    Listen(server);
    Connect(client, server);
    ASSERT_TRUE(WaitUntil([&] { return client.Up || client.Closed; }));
    ASSERT_TRUE(client.Up) << client.Why.toStdString();
    EXPECT_EQ(client.Connection->PeerFingerprint(), server.Identity->Fingerprint());

    client.Connection->Send({TFrameType::Resource, 7, "through TLS"});
    ASSERT_TRUE(WaitUntil([&] { return !server.Frames.empty(); }));
    EXPECT_EQ(server.Frames[0].Payload, "through TLS");
    EXPECT_EQ(server.Connection->PeerFingerprint(), client.Identity->Fingerprint());

    server.Connection->Send({TFrameType::ResourceAck, 7, {}});
    ASSERT_TRUE(WaitUntil([&] { return !client.Frames.empty(); }));
    EXPECT_EQ(client.Frames[0].Type, TFrameType::ResourceAck);
}

// A peer of the protocol's first version speaks frames in the clear: its first request is
// answered with a Refusal that says which version it needs, and nothing of it is handed on.
TEST_F(LinkTls, AClientInTheClearIsRefusedWithTheVersionItNeeds)
{
    TEnd server(true), client(false);
    Listen(server);
    Connect(client, server);
    ASSERT_TRUE(WaitUntil([&] { return client.Up || client.Closed; }));
    client.Connection->Send({TFrameType::Hello, 41, QByteArray(60, '\x01')});
    ASSERT_TRUE(WaitUntil([&] { return !client.Frames.empty() || client.Closed; }));
    ASSERT_EQ(client.Frames.size(), 1u) << client.Why.toStdString();
    EXPECT_EQ(client.Frames[0].Type, TFrameType::Refusal);
    EXPECT_EQ(client.Frames[0].Seq, 41u);
    QString error;
    const auto refusal = LinkWire::DecodeRefusal(client.Frames[0].Payload, error);
    ASSERT_TRUE(refusal) << error.toStdString();
    EXPECT_EQ(refusal->Code, TRefusalCode::Malformed);
    EXPECT_TRUE(refusal->Text.startsWith(QStringLiteral("link protocol version 2 required")))
        << refusal->Text.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return client.Closed && server.Closed; }));
    EXPECT_TRUE(server.Frames.empty());
}

// What opens like a TLS handshake and is not one ends the connection, with a reason, whether
// the bad record is there when TLS starts or comes after.
TEST_F(LinkTls, AFailedHandshakeEndsTheConnection)
{
    const QByteArray record = QByteArray::fromHex("1603010005") + QByteArray(5, '\0');
    for (const qsizetype firstPiece : {record.size(), qsizetype(4)}) {
        SCOPED_TRACE(firstPiece);
        TEnd server(true);
        Listen(server);
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, server.Transport.Port());
        ASSERT_TRUE(WaitUntil([&] { return raw.state() == QAbstractSocket::ConnectedState; }));
        // A TLS handshake record whose message is no ClientHello.
        raw.write(record.left(firstPiece));
        ASSERT_TRUE(WaitUntil([&] { return server.Connection != nullptr; }));
        QTest::qWait(50); // lets the first piece start TLS before the rest arrives
        raw.write(record.mid(firstPiece));
        ASSERT_TRUE(WaitUntil([&] { return server.Closed; }));
        EXPECT_FALSE(server.Why.isEmpty());
        EXPECT_FALSE(server.Why.contains(QStringLiteral("version 2 required"))) << "TLS started";
        EXPECT_TRUE(server.Frames.empty());
    }
}

} // namespace

namespace {

// Managers that keep a certificate speak TLS to each other from the first byte; a manager
// without one is refused at its first request, with the version it needs.
struct LinkOverTls : ::testing::Test
{
    TLinkSettings WithIdentity(const QString& name)
    {
        TLinkSettings settings = LoopbackSettings(0);
        settings.IdentityFolder = fFolders.filePath(name);
        return settings;
    }
    QTemporaryDir fFolders;
};

TEST_F(LinkOverTls, ManagersWithCertificatesPairConnectAndSend)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", WithIdentity("desktop"));
    TTestNode peer("Quendel", "Pad", WithIdentity("peer"));
    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);
    EXPECT_TRUE(peer.Send(remote, "SceneUpdate", "over TLS"));
    ASSERT_TRUE(WaitUntil([&] { return desktop.Received().size() == 1; }));
    EXPECT_EQ(desktop.Received()[0].Bytes, "over TLS");

    // Many on their way at once, as the pads send them: each is read once the handler of the
    // one before returned, although TLS has them all decrypted by then.
    constexpr int Sent = 40;
    int acknowledged = 0;
    QObject context;
    for (int i = 0; i < Sent; ++i)
        peer.Profile.SendStreamAsync(remote, "SceneUpdate", QByteArray::number(i), &context,
                                     [&](const bool& ok) { acknowledged += ok; });
    ASSERT_TRUE(WaitUntil([&] { return acknowledged == Sent; })) << acknowledged;
    ASSERT_EQ(desktop.Received().size(), Sent + 1);
    for (int i = 0; i < Sent; ++i)
        EXPECT_EQ(desktop.Received()[i + 1].Bytes, QByteArray::number(i)) << "in order";
}

// What the desktop answers a client's first frame on `socket`, which must be a Refusal.
TRefusal RefusalTo(QTcpSocket& socket, const QByteArray& hello)
{
    socket.write(EncodeFrame({TFrameType::Hello, 1, hello}));
    TFrameReader reader(LinkWire::MaxHandshakePayload);
    TFrame reply;
    QString error;
    EXPECT_TRUE(WaitUntil([&] {
        socket.waitForReadyRead(10);
        return reader.Next(socket, reply, error) == TFrameReader::TResult::Frame;
    })) << error.toStdString();
    EXPECT_EQ(reply.Type, TFrameType::Refusal);
    EXPECT_EQ(reply.Seq, 1u);
    EXPECT_TRUE(WaitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
    return LinkWire::DecodeRefusal(reply.Payload, error).value_or(TRefusal{});
}

// A peer of the first version speaks its Hello in the clear; it hears, in the clear, which
// version it needs, and nothing is paired.
TEST_F(LinkOverTls, APeerInTheClearIsToldTheVersionItNeeds)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", WithIdentity("desktop"));
    QTcpSocket v1;
    v1.connectToHost(QHostAddress::LocalHost, desktop.Manager.Port());
    ASSERT_TRUE(v1.waitForConnected(5000));
    const TRefusal refusal = RefusalTo(v1, QByteArray::fromHex("514c4e4b01"
                                                               "00112233445566778899aabbccddeeff"
                                                               "0001"
                                                               "000102030405060708090a0b0c0d0e0f"
                                                               "0150"));
    EXPECT_EQ(refusal.Code, TRefusalCode::Malformed);
    EXPECT_TRUE(refusal.Text.startsWith(QStringLiteral("link protocol version 2 required")))
        << refusal.Text.toStdString();
    EXPECT_TRUE(desktop.Manager.PairedManagers().isEmpty());
}

// Over TLS without a certificate of its own, a client has no identifier to speak under.
TEST_F(LinkOverTls, AClientWithoutACertificateIsNotHeard)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", WithIdentity("desktop"));
    QSslSocket anonymous;
    QSslConfiguration tls = anonymous.sslConfiguration();
    tls.setProtocol(QSsl::TlsV1_3OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    anonymous.setSslConfiguration(tls);
    anonymous.connectToHostEncrypted(QStringLiteral("127.0.0.1"), desktop.Manager.Port());
    ASSERT_TRUE(WaitUntil([&] { return anonymous.isEncrypted(); }));
    const TRefusal refusal = RefusalTo(
        anonymous, LinkWire::EncodeHello({QUuid::createUuid(), 1, QByteArray(16, 'n'),
                                          QByteArray(16, 's'), QStringLiteral("Anonymous")}));
    EXPECT_EQ(refusal.Code, TRefusalCode::Malformed);
    EXPECT_TRUE(refusal.Text.contains(QStringLiteral("no certificate came with identifier")))
        << refusal.Text.toStdString();
}

// Peers pin a desktop's certificate under its identifier, so the identifier must name that
// certificate for good: the same after a restart, another one for another key.
TEST_F(LinkOverTls, TheManagersIdentifierComesFromItsCertificate)
{
    const auto enabledId = [](const TLinkSettings& settings) {
        TTetheringManager manager;
        manager.SetSettings(settings);
        EXPECT_TRUE(manager.Enable());
        return manager.Identifier();
    };
    const TLinkSettings desktop = WithIdentity("desktop");
    const QUuid first = enabledId(desktop);
    EXPECT_EQ(enabledId(desktop), first) << "after a restart";
    QString error;
    const auto certificate = TLinkCertificate::LoadOrCreate(desktop.IdentityFolder, error);
    ASSERT_TRUE(certificate) << error.toStdString();
    EXPECT_EQ(certificate->ManagerId(), first);
    EXPECT_EQ(first.toRfc4122().left(6), certificate->Fingerprint().left(6));
    EXPECT_EQ(quint8(first.toRfc4122()[6]) >> 4, 8) << "version 8, which this Qt does not name";
    EXPECT_EQ(first.variant(), QUuid::DCE);
    EXPECT_NE(enabledId(WithIdentity("other")), first);
}

// Someone with a certificate of its own, claiming a paired peer's identifier, is refused at its
// Hello: the peer stays paired and connected, and the drawing stays.
TEST_F(LinkOverTls, AnotherCertificateCannotSpeakUnderAPeersIdentifier)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", WithIdentity("desktop"));
    TTestNode peer("Quendel", "Pad", WithIdentity("peer"));
    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);
    ASSERT_TRUE(peer.Send(remote, "SceneUpdate", "first"));

    QString error;
    const auto stolen = TLinkCertificate::LoadOrCreate(fFolders.filePath("impostor"), error);
    ASSERT_TRUE(stolen) << error.toStdString();
    TLinkTestClient impostor(*stolen);
    const TLinkResult result = impostor.Open(
        impostor.Identity("Pad", peer.Manager.Port(), peer.Manager.Identifier()),
        desktop.Manager.Port(), TFrameType::Pair, LinkWire::EncodeProfiles({peer.Profile.Info()}));
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.RefusalCode, 1) << result.Text.toStdString();
    EXPECT_TRUE(result.Text.contains(QStringLiteral("is not the one its certificate gives")))
        << result.Text.toStdString();

    // A later round trip of the real peer: it is still paired and connected, nothing unpaired.
    EXPECT_TRUE(peer.Send(remote, "SceneUpdate", "second"));
    ASSERT_TRUE(WaitUntil([&] { return desktop.Received().size() == 2; }));
    EXPECT_TRUE(desktop.UnPaired().isEmpty());
    EXPECT_EQ(desktop.Manager.PairedManagers().size(), 1);
}

// A forged answer to discovery (the desktop's identifier, another manager's address) gets no
// pairing, no proof and nothing drawn: the manager there cannot answer as the desktop.
TEST_F(LinkOverTls, AForgedAnnounceGetsNothing)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", WithIdentity("desktop"));
    TTestNode impostor("Quendel", "TetheringAppProfile", WithIdentity("impostor"));
    TTestNode peer("Quendel", "Pad", WithIdentity("peer"));
    TTetheringManagerInfo forged = impostor.Address();
    forged.ManagerIdentifier = desktop.Manager.Identifier();
    const TLinkResult result = OffMainThread([&] { return peer.Manager.Pair(forged); });
    EXPECT_FALSE(result.Ok);
    EXPECT_TRUE(result.Text.contains(QStringLiteral("is not the one of")))
        << result.Text.toStdString();
    EXPECT_TRUE(peer.Manager.PairedManagers().isEmpty());
    EXPECT_TRUE(impostor.Manager.PairedManagers().isEmpty()) << "no pairing was asked of it";

    // The real desktop, found where it is, pairs.
    EXPECT_TRUE(OffMainThread([&] { return peer.Manager.Pair(desktop.Address()); }).Ok);
}

TEST_F(LinkOverTls, AnIdentityThatCannotBeUsedLeavesTheManagerDisabled)
{
    const TLinkSettings settings = WithIdentity("desktop");
    QDir().mkpath(settings.IdentityFolder);
    QFile key(QDir(settings.IdentityFolder).filePath(QLatin1String(TLinkCertificate::KeyFile)));
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write("not a key");
    key.close();
    TTetheringManager manager;
    manager.SetSettings(settings);
    EXPECT_FALSE(manager.Enable());
    EXPECT_EQ(manager.Port(), 0);
}

} // namespace
