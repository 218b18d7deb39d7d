#include "brokertest.h"
#include "mqttclient.h"
#include "roomseal.h"

#include "linktestsupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace {

struct TMessage
{
    QString Topic;
    QByteArray Payload;
    bool Retained;
};

// A client with what its signals said.
struct TRecordedClient
{
    explicit TRecordedClient(TMqttSettings settings) : Client(std::move(settings))
    {
        QObject::connect(&Client, &TMqttClient::Connected,
                         [this](bool present) { SessionsPresent.append(present); });
        QObject::connect(&Client, &TMqttClient::Disconnected,
                         [this](const QString& reason) { Reasons.append(reason); });
        QObject::connect(&Client, &TMqttClient::Subscribed,
                         [this](const QString& filter) { Subscriptions.append(filter); });
        QObject::connect(&Client, &TMqttClient::Delivered,
                         [this](int id) { Delivered.append(id); });
        QObject::connect(&Client, &TMqttClient::MessageReceived,
                         [this](const QString& topic, const QByteArray& payload, bool retained) {
                             Messages.append({topic, payload, retained});
                         });
    }
    ~TRecordedClient() { QObject::disconnect(&Client, nullptr, nullptr, nullptr); }

    bool WaitConnected(qsizetype times = 1)
    {
        return WaitUntil([&] { return SessionsPresent.size() >= times; });
    }
    bool WaitSubscribed(qsizetype times = 1)
    {
        return WaitUntil([&] { return Subscriptions.size() >= times; });
    }
    bool WaitMessages(qsizetype count)
    {
        return WaitUntil([&] { return Messages.size() >= count; });
    }
    // Publishes and waits until the broker has taken it.
    bool Publish(const QString& topic, const QByteArray& payload, bool retain = false)
    {
        const std::optional<int> id = Client.Publish(topic, payload, retain);
        return id && WaitUntil([&] { return Delivered.contains(*id); });
    }

    TMqttClient Client;
    QList<bool> SessionsPresent;
    QStringList Reasons;
    QStringList Subscriptions;
    QList<int> Delivered;
    QList<TMessage> Messages;
};

class RoomsBroker : public TBrokerTest
{
protected:
    // Trusting the test CA, unless `trustFile` names another file or is empty (not null): the
    // system's certificates.
    TMqttSettings
    Settings(const QString& password = QString::fromLatin1(TMosquittoBroker::Password),
             const QString& trustFile = {}) const
    {
        TMqttSettings settings;
        settings.Broker = *TMqttUrl::Parse(Broker.Url(password));
        settings.TrustFile = trustFile.isNull() ? Broker.CaFile() : trustFile;
        return settings;
    }
    std::unique_ptr<TRecordedClient> Connected(TMqttSettings settings)
    {
        auto client = std::make_unique<TRecordedClient>(std::move(settings));
        client->Client.Start();
        EXPECT_TRUE(client->WaitConnected()) << client->Reasons.join(u'\n').toStdString();
        return client;
    }
};

const QString Topic = QStringLiteral("rooms/test/strokes");
const QString Filter = QStringLiteral("rooms/test/#");

enum class ETrust
{
    Ca,
    ServerCertificate,
    SystemCertificates,
};

class RoomsBrokerTrust : public RoomsBroker, public ::testing::WithParamInterface<ETrust>
{};

TEST_P(RoomsBrokerTrust, ConnectsOverTlsWithTheRightPassword)
{
    TLogCapture log(QStringLiteral("quendel.room"));
    QString trustFile;
    switch (GetParam()) {
    case ETrust::Ca:
        trustFile = Broker.CaFile();
        break;
    case ETrust::ServerCertificate:
        trustFile = Broker.ServerCertificateFile();
        break;
    case ETrust::SystemCertificates:
        // OpenSSL's default trust store, which the system's certificates come from.
        qputenv("SSL_CERT_FILE", QFile::encodeName(Broker.CaFile()));
        trustFile = QStringLiteral("");
        break;
    }
    const auto client =
        Connected(Settings(QString::fromLatin1(TMosquittoBroker::Password), trustFile));
    qunsetenv("SSL_CERT_FILE");
    EXPECT_EQ(client->Client.State(), TMqttClient::EState::Connected);
    const QString lines = log.Lines().join(u'\n');
    EXPECT_TRUE(
        lines.contains(QStringLiteral("connected to mqtts://room@127.0.0.1:%1").arg(Broker.Port())))
        << lines.toStdString();
    EXPECT_FALSE(lines.contains(QStringLiteral("battery"))) << lines.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Trust, RoomsBrokerTrust,
                         ::testing::Values(ETrust::Ca, ETrust::ServerCertificate,
                                           ETrust::SystemCertificates),
                         [](const auto& info) {
                             switch (info.param) {
                             case ETrust::Ca:
                                 return std::string("Ca");
                             case ETrust::ServerCertificate:
                                 return std::string("PinnedServerCertificate");
                             case ETrust::SystemCertificates:
                                 break;
                             }
                             return std::string("SystemCertificates");
                         });

TEST_F(RoomsBroker, ConnectsWithoutTls)
{
    TMqttSettings settings;
    settings.Broker = *TMqttUrl::Parse(Broker.PlainUrl());
    const auto client = Connected(settings);
    EXPECT_EQ(client->Client.State(), TMqttClient::EState::Connected);
}

TEST_F(RoomsBroker, WrongPasswordIsRefusedForGood)
{
    TLogCapture log(QStringLiteral("quendel.room"));
    TRecordedClient client(Settings(QStringLiteral("wrong battery")));
    client.Client.Start();
    ASSERT_TRUE(WaitUntil([&] { return !client.Reasons.isEmpty(); }));
    // Mosquitto 2.0 answers a wrong password with "not authorised".
    EXPECT_TRUE(client.Reasons.first().contains(
        QRegularExpression(QStringLiteral("refused the connection: (Not authorized|Bad user name "
                                          "or password)$"))))
        << client.Reasons.first().toStdString();
    EXPECT_EQ(client.Client.State(), TMqttClient::EState::Idle);
    EXPECT_TRUE(client.SessionsPresent.isEmpty());
    EXPECT_FALSE(log.Lines().join(u'\n').contains(QStringLiteral("battery")));
}

class RoomsBrokerPin : public RoomsBroker, public ::testing::WithParamInterface<bool>
{};

TEST_P(RoomsBrokerPin, WrongPinnedCertificateIsRefused)
{
    const bool otherCa = GetParam();
    TRecordedClient client(
        Settings(QString::fromLatin1(TMosquittoBroker::Password),
                 otherCa ? Broker.OtherCaFile() : Broker.OtherServerCertificateFile()));
    client.Client.Start();
    ASSERT_TRUE(WaitUntil([&] { return !client.Reasons.isEmpty(); }));
    EXPECT_TRUE(client.Reasons.first().contains(QStringLiteral("certificate verify failed")))
        << client.Reasons.first().toStdString();
    EXPECT_TRUE(client.SessionsPresent.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Pins, RoomsBrokerPin, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "OtherCa" : "OtherServerCertificate");
                         });

TEST_F(RoomsBroker, StopLeavesWithoutReconnecting)
{
    const auto client = Connected(Settings());
    client->Client.Stop();
    EXPECT_EQ(client->Client.State(), TMqttClient::EState::Idle);
    // A drop would have been told, and answered with another attempt.
    EXPECT_TRUE(client->Reasons.isEmpty()) << client->Reasons.join(u'\n').toStdString();
}

TEST_F(RoomsBroker, RoundTripAtQos1)
{
    const auto subscriber = Connected(Settings());
    subscriber->Client.Subscribe(Filter);
    ASSERT_TRUE(subscriber->WaitSubscribed());
    const auto publisher = Connected(Settings());
    ASSERT_TRUE(publisher->Publish(Topic, "first"));
    ASSERT_TRUE(publisher->Publish(Topic, "second"));
    ASSERT_TRUE(subscriber->WaitMessages(2));
    EXPECT_EQ(subscriber->Messages[0].Topic, Topic);
    EXPECT_EQ(subscriber->Messages[0].Payload, "first");
    EXPECT_EQ(subscriber->Messages[1].Payload, "second");
    EXPECT_FALSE(subscriber->Messages[0].Retained);
}

TEST_F(RoomsBroker, RetainedMessageComesFirstToALateSubscriber)
{
    const auto publisher = Connected(Settings());
    ASSERT_TRUE(publisher->Publish(Topic, "snapshot", true));
    const auto late = Connected(Settings());
    late->Client.Subscribe(Filter);
    ASSERT_TRUE(late->WaitSubscribed());
    ASSERT_TRUE(publisher->Publish(Topic, "live"));
    ASSERT_TRUE(late->WaitMessages(2));
    EXPECT_EQ(late->Messages[0].Payload, "snapshot");
    EXPECT_TRUE(late->Messages[0].Retained);
    EXPECT_EQ(late->Messages[1].Payload, "live");
    EXPECT_FALSE(late->Messages[1].Retained);
}

// How the broker goes away: stopped as a service restart (saving what it holds), or killed.
class RoomsBrokerRestart : public RoomsBroker, public ::testing::WithParamInterface<bool>
{};

TEST_P(RoomsBrokerRestart, ClientReconnectsWithBackOffAndResubscribes)
{
    const bool graceful = GetParam();
    TLogCapture log(QStringLiteral("quendel.room"));
    const auto subscriber = Connected(Settings());
    subscriber->Client.Subscribe(Filter);
    ASSERT_TRUE(subscriber->WaitSubscribed());
    const auto publisher = Connected(Settings());
    ASSERT_TRUE(publisher->Publish(Topic, "snapshot", true));
    ASSERT_TRUE(subscriber->WaitMessages(1));

    graceful ? Broker.Stop() : Broker.Kill();
    // The drop, then two failed attempts while the broker is away.
    ASSERT_TRUE(WaitUntil([&] { return subscriber->Reasons.size() >= 3; }, 30s));
    const QString lines = log.Lines().join(u'\n');
    for (const char* delay :
         {"next attempt in 500 ms", "next attempt in 1000 ms", "next attempt in 2000 ms"})
        EXPECT_TRUE(lines.contains(QLatin1String(delay))) << delay << "\n" << lines.toStdString();
    ASSERT_TRUE(Broker.Start()) << Broker.Log().toStdString();

    ASSERT_TRUE(subscriber->WaitConnected(2));
    ASSERT_TRUE(subscriber->WaitSubscribed(2));
    ASSERT_TRUE(publisher->WaitConnected(2));
    ASSERT_TRUE(publisher->Publish(Topic, "after"));
    ASSERT_TRUE(WaitUntil([&] {
        return !subscriber->Messages.isEmpty() && subscriber->Messages.last().Payload == "after";
    }));
    // The snapshot outlives a broker that saved it: a subscriber that comes back gets it again.
    QByteArrayList payloads;
    for (const TMessage& message : std::as_const(subscriber->Messages))
        payloads.append(message.Payload);
    EXPECT_EQ(payloads.count("snapshot"), graceful ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Restarts, RoomsBrokerRestart, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "Stopped" : "Killed");
                         });

// A publisher that goes on publishing as the broker shuts down under it, and while it is away:
// what libmosquitto could not send is published once the broker is back, in order, and nothing
// is lost.
TEST_F(RoomsBroker, WhatIsPublishedAsTheBrokerGoesDownArrivesOnceItIsBack)
{
    const auto persistent = [&](const char* id) {
        TMqttSettings settings = Settings();
        settings.ClientId = QString::fromLatin1(id);
        settings.SessionExpiry = std::chrono::seconds(300);
        return settings;
    };
    const auto subscriber = Connected(persistent("quendel-room-test-subscriber"));
    subscriber->Client.Subscribe(Filter);
    ASSERT_TRUE(subscriber->WaitSubscribed());
    const auto publisher = Connected(persistent("quendel-room-test-publisher"));

    constexpr int Count = 60;
    for (int i = 1; i <= Count; ++i) {
        // Taken, to be sent now or on the next connection, whatever state the link is in.
        EXPECT_TRUE(publisher->Client.Publish(Topic, QByteArray::number(i))) << i;
        if (i == Count / 3)
            Broker.Stop(); // the publisher learns it only as it reads or writes
        else if (i % 10 == 0)
            WaitUntil([] { return false; }, 50ms);
    }
    ASSERT_TRUE(Broker.Start()) << Broker.Log().toStdString();
    // Told twice is allowed (QoS 1); each once at least, in the order published.
    const auto distinct = [&] {
        QByteArrayList payloads;
        for (const TMessage& message : std::as_const(subscriber->Messages))
            if (!payloads.contains(message.Payload))
                payloads.append(message.Payload);
        return payloads;
    };
    EXPECT_TRUE(WaitUntil([&] { return distinct().size() == Count; }, 30s))
        << distinct().size() << " of " << Count;
    QByteArrayList expected;
    for (int i = 1; i <= Count; ++i)
        expected.append(QByteArray::number(i));
    EXPECT_EQ(distinct(), expected);
}

// A persistent session, or a clean one, for a subscriber away while the broker restarted.
class RoomsBrokerSession : public RoomsBroker, public ::testing::WithParamInterface<bool>
{};

TEST_P(RoomsBrokerSession, PersistentSessionGetsWhatCameWhileAway)
{
    const bool persistent = GetParam();
    TMqttSettings settings = Settings();
    settings.ClientId = QStringLiteral("quendel-room-test-subscriber");
    settings.SessionExpiry = persistent ? std::chrono::seconds(300) : std::chrono::seconds(0);
    const auto subscriber = Connected(settings);
    EXPECT_FALSE(subscriber->SessionsPresent.first());
    subscriber->Client.Subscribe(Filter);
    ASSERT_TRUE(subscriber->WaitSubscribed());
    subscriber->Client.Stop();
    Broker.Stop();
    ASSERT_TRUE(Broker.Start()) << Broker.Log().toStdString();

    const auto publisher = Connected(Settings());
    ASSERT_TRUE(publisher->Publish(Topic, "while away"));
    subscriber->Client.Start();
    ASSERT_TRUE(subscriber->WaitConnected(2));
    EXPECT_EQ(subscriber->SessionsPresent.last(), persistent);
    ASSERT_TRUE(subscriber->WaitSubscribed(2));
    ASSERT_TRUE(publisher->Publish(Topic, "back"));
    ASSERT_TRUE(WaitUntil([&] {
        return !subscriber->Messages.isEmpty() && subscriber->Messages.last().Payload == "back";
    }));
    QByteArrayList payloads;
    for (const TMessage& message : std::as_const(subscriber->Messages))
        payloads.append(message.Payload);
    EXPECT_EQ(payloads.contains("while away"), persistent);
}

INSTANTIATE_TEST_SUITE_P(Sessions, RoomsBrokerSession, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "Persistent" : "Clean");
                         });

TEST_F(RoomsBroker, OutsiderSeesOnlySealedBytesAndCannotInject)
{
    const QByteArray secret = QByteArrayLiteral("the room's secret, shared out of band");
    const QByteArray stroke = QByteArrayLiteral("stroke 17: (10,20) (11,22) (13,25) pressure 0.5");
    TRoomSeal memberSeal(secret);
    TRoomSeal readerSeal(secret);

    const auto reader = Connected(Settings());
    reader->Client.Subscribe(Filter);
    ASSERT_TRUE(reader->WaitSubscribed());
    // The broker's operator, or anyone it lets in: it sees all, without the secret.
    const auto outsider = Connected(Settings());
    outsider->Client.Subscribe(QStringLiteral("#"));
    ASSERT_TRUE(outsider->WaitSubscribed());
    const auto member = Connected(Settings());

    ASSERT_TRUE(member->Publish(Topic, memberSeal.Seal(Topic, stroke)));
    ASSERT_TRUE(outsider->WaitMessages(1));
    const QByteArray seen = outsider->Messages.first().Payload;
    for (qsizetype i = 0; i + 4 <= stroke.size(); ++i)
        EXPECT_FALSE(seen.contains(stroke.mid(i, 4))) << stroke.mid(i, 4).constData();

    ASSERT_TRUE(outsider->Publish(Topic, seen));                              // replayed
    ASSERT_TRUE(outsider->Publish(QStringLiteral("rooms/test/other"), seen)); // moved
    ASSERT_TRUE(outsider->Publish(Topic, TRoomSeal("a guessed secret").Seal(Topic, stroke)));
    QByteArray altered = seen;
    altered[TRoomSeal::HeaderSize] = char(altered[TRoomSeal::HeaderSize] ^ 0x20);
    ASSERT_TRUE(outsider->Publish(Topic, altered)); // forged
    ASSERT_TRUE(member->Publish(Topic, memberSeal.Seal(Topic, "stroke 18")));

    ASSERT_TRUE(reader->WaitMessages(6));
    QByteArrayList opened;
    for (const TMessage& message : std::as_const(reader->Messages)) {
        if (const std::optional<QByteArray> open = readerSeal.Open(message.Topic, message.Payload))
            opened.append(*open);
    }
    EXPECT_EQ(opened, QByteArrayList({stroke, "stroke 18"}));
}

} // namespace
