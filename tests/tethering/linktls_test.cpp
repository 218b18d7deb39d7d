// The TCP transport over TLS: both ends encrypted, each seeing the certificate the other
// presented; a plaintext client gets nowhere.
#include "linkidentity.h"
#include "linktcp.h"
#include "linktestsupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct TEnd
{
    TEnd(bool tls)
    {
        QString error;
        if (tls) {
            Identity = TLinkIdentity::LoadOrCreate(fFolder.path(), error);
            EXPECT_TRUE(Identity) << error.toStdString();
            Transport.UseTls(Identity->Certificate(), Identity->Key());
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
    std::optional<TLinkIdentity> Identity;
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

TEST_F(LinkTls, APlaintextClientGetsNowhere)
{
    TEnd server(true), client(false);
    Listen(server);
    Connect(client, server);
    ASSERT_TRUE(WaitUntil([&] { return client.Up || client.Closed; }));
    client.Connection->Send({TFrameType::Resource, 1, "in the clear"});
    ASSERT_TRUE(WaitUntil([&] { return server.Closed; })) << "the TLS handshake fails";
    EXPECT_TRUE(server.Frames.empty());
    EXPECT_FALSE(server.Why.isEmpty());
    EXPECT_TRUE(WaitUntil([&] { return client.Closed; }));
}

} // namespace
