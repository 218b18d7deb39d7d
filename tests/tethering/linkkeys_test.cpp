// Keys of salts not kept yet: derived on a worker that the manager owns, within budgets per
// address, in all and per manager, while the network thread goes on answering; a manager that
// shuts down meanwhile leaves no worker behind.
#include "linkhandshake.h"
#include "linkkeyderiver.h"
#include "linkmailbox.h"
#include "linktcp.h"
#include "linktestsupport.h"

#include <QDir>
#include <QFile>

#include <future>

#include <gtest/gtest.h>

namespace {

const QString KeyWorker = QStringLiteral("quendel-keys");

// How many threads of this process bear `name`.
int ThreadsNamed(const QString& name)
{
    int found = 0;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        found += comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.toUtf8();
    }
    return found;
}

QHostAddress Address(int n)
{
    return QHostAddress(QStringLiteral("10.0.0.%1").arg(n));
}

TEST(LinkKeyDeriver, DerivesOnItsWorkerAndAnswersOnTheCallersThread)
{
    const auto key = std::make_shared<const TLinkKey>(QStringLiteral("secret"));
    const QByteArray salt = TLinkKey::RandomBytes(LinkWire::SaltSize);
    const TSaltSource from{Address(1), QUuid::createUuid()};
    QObject context;
    TLinkKeyDeriver keys;
    std::optional<TLinkResult> ready;
    QThread* answeredOn = nullptr;
    keys.Prepare(key, salt, from, &context, [&](const TLinkResult& result) {
        ready = result;
        answeredOn = QThread::currentThread();
    });
    EXPECT_FALSE(ready) << "the caller does not wait for the derivation";
    ASSERT_TRUE(WaitUntil([&] { return ready.has_value(); }, 60s));
    EXPECT_TRUE(*ready) << ready->Text.toStdString();
    EXPECT_EQ(answeredOn, QThread::currentThread());
    EXPECT_TRUE(key->Keeps(salt));

    std::optional<TLinkResult> again;
    keys.Prepare(key, salt, from, &context, [&](const TLinkResult& result) { again = result; });
    ASSERT_TRUE(again) << "a kept key is ready at once";
    EXPECT_TRUE(*again);
}

TEST(LinkKeyDeriver, RefusesAnotherSaltOfAnAddressAFullQueueAndAManagersSaltsBeyondItsPace)
{
    const auto key = std::make_shared<const TLinkKey>(QString());
    QList<QByteArray> salts;
    QList<QUuid> managers;
    for (int i = 0; i < 16; ++i) {
        salts.append(TLinkKey::RandomBytes(LinkWire::SaltSize));
        managers.append(QUuid::createUuid());
    }
    struct TCase
    {
        int Address, Manager, Salt;
        const char* Refusal; // nullptr: derived
    };
    // Nothing is handed back while this thread does not serve its events: what is admitted
    // stays under way throughout.
    const TCase cases[] = {
        {1, 0, 0, nullptr},
        {1, 1, 1, "busy: a key for another salt of that address is being derived"},
        {2, 1, 0, nullptr}, // the same salt waits for the derivation under way
        {3, 0, 2, nullptr},
        {4, 0, 3, nullptr},
        {5, 0, 4, "busy: that manager brought 3 new salts lately; one more is taken every 10 s"},
        {6, 2, 5, nullptr},
        {7, 3, 6, nullptr},
        {8, 4, 7, nullptr},
        {9, 5, 8, nullptr},
        {10, 6, 9, nullptr},
        {11, 7, 10, nullptr}, // the ninth under way
        {12, 8, 11, "busy: 9 keys are being derived or waiting to be"},
    };
    QObject context;
    TLinkKeyDeriver keys;
    std::vector<std::optional<TLinkResult>> results(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const TCase& c = cases[i];
        keys.Prepare(key, salts[c.Salt], {Address(c.Address), managers[c.Manager]}, &context,
                     [&results, i](const TLinkResult& result) { results[i] = result; });
        if (c.Refusal) {
            ASSERT_TRUE(results[i]) << "case " << i << " is refused at once";
            EXPECT_FALSE(*results[i]);
            EXPECT_EQ(results[i]->Text, c.Refusal) << "case " << i;
        } else {
            EXPECT_FALSE(results[i]) << "case " << i << " waits for its key";
        }
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            return std::all_of(results.begin(), results.end(),
                               [](const auto& r) { return r.has_value(); });
        },
        120s));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(bool(*results[i]), cases[i].Refusal == nullptr) << "case " << i;

    std::optional<TLinkResult> after;
    keys.Prepare(key, salts[1], {Address(1), managers[1]}, &context,
                 [&](const TLinkResult& result) { after = result; });
    EXPECT_FALSE(after) << "once its key is handed back, an address may bring another salt";
    ASSERT_TRUE(WaitUntil([&] { return after.has_value(); }, 60s));
    EXPECT_TRUE(*after);
}

// A hand-made manager on a thread of its own that answers every connection's Hello with a salt
// never seen before, and records what it hears next, up to the close. With `probe`, right after
// its HelloReply it sends a request of its own on the connection, which a connector in its
// handshake refuses.
class TSaltingAcceptor
{
public:
    explicit TSaltingAcceptor(bool probe) : fProbe(probe)
    {
        QString error;
        fIdentity = TLinkCertificate::CreateTransient(error);
        if (!fIdentity)
            qFatal("no certificate for the salting acceptor: %s", qPrintable(error));
        fTransport.SetCertificate(fIdentity->Certificate(), fIdentity->Key());
        fAnchor.moveToThread(&fThread);
        fThread.start();
        Run([&] {
            fTransport.Listen(
                0, 0, &fAnchor, [this](TLinkConnection* connection) { OnAccepted(connection); },
                error);
        });
    }
    ~TSaltingAcceptor()
    {
        Run([this] {
            fTransport.StopListening();
            qDeleteAll(fAnchor.children());
        });
        fThread.quit();
        fThread.wait();
    }
    quint16 Port() const { return fTransport.Port(); }
    TTetheringManagerInfo Address() const { return {{}, {}, QHostAddress::LocalHost, Port()}; }
    const TLinkCertificate& Certificate() const { return *fIdentity; }
    QStringList Events() const
    {
        std::lock_guard lock(fMutex);
        return fEvents;
    }

private:
    void Run(const std::function<void()>& work)
    {
        std::promise<void> done;
        fAnchor.Post([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    void Record(const QString& event)
    {
        std::lock_guard lock(fMutex);
        fEvents.append(event);
    }
    void OnAccepted(TLinkConnection* connection)
    {
        auto* channel = new TLinkChannel(connection);
        auto handshake = std::make_shared<TAcceptorHandshake>(
            TLinkIdentity{fIdentity->ManagerId(), QStringLiteral("Salting"), fTransport.Port(),
                          fIdentity->Fingerprint(), TLinkKey::RandomBytes(LinkWire::SaltSize),
                          std::make_shared<const TLinkKey>(QString())});
        channel->SetHandlers(
            {[this, handshake](TLinkChannel& channel, const TFrame& frame) {
                 if (handshake->HelloDone())
                     return Record(QStringLiteral("first request"));
                 if (!handshake->OnHello(channel, frame))
                     return;
                 Record(QStringLiteral("hello answered"));
                 if (fProbe)
                     channel.Request(TFrameType::Hello, {}, 5s,
                                     [this](const std::optional<TFrame>& reply) {
                                         if (reply)
                                             Record(QStringLiteral("probe answered"));
                                     });
             },
             [this](TLinkChannel&, const QString&) { Record(QStringLiteral("closed")); }});
    }

    const bool fProbe;
    std::optional<TLinkCertificate> fIdentity;
    QThread fThread;
    TLinkMailbox fAnchor; // on fThread
    TTcpTransport fTransport;
    mutable std::mutex fMutex;
    QStringList fEvents;
};

// The connector's network thread reads and answers the frames that follow the HelloReply before
// the key of its new salt is there: the derivation does not hold the thread up.
TEST(LinkKeys, AConnectorAnswersFramesWhileTheKeyOfANewSaltIsDerived)
{
    TTestNode desktop("Quendel", "Desktop", LoopbackSettings(FreeUdpPort()));
    TSaltingAcceptor peer(true);
    QObject context;
    std::optional<TLinkResult> paired;
    desktop.Manager.PairAsync(peer.Address(), &context,
                              [&](const TLinkResult& result) { paired = result; });
    ASSERT_TRUE(WaitUntil([&] { return paired.has_value(); }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return peer.Events().contains("closed"); }));
    const QStringList events = peer.Events();
    EXPECT_EQ(events.value(0).toStdString(), "hello answered") << events.join(", ").toStdString();
    EXPECT_EQ(events.value(1).toStdString(), "probe answered")
        << "the probe came after the HelloReply and before the key; heard: "
        << events.join(", ").toStdString();
}

// Shutting down while the key of a connection back is being derived: the worker ends with the
// manager, before its network thread does, and nothing is handed back (the sanitizers' build
// checks that nothing leaks, OpenSSL's state for the worker included).
TEST(LinkKeys, AManagerShutDownWhileAKeyIsDerivedLeavesNoWorkerBehind)
{
    ASSERT_EQ(ThreadsNamed(KeyWorker), 0);
    auto desktop =
        std::make_unique<TTestNode>("Quendel", "Desktop", LoopbackSettings(FreeUdpPort()));
    const quint16 desktopPort = desktop->Manager.Port();
    TSaltingAcceptor peer(false);
    const TTetheringProfileInfo profile{peer.Certificate().ManagerId(), QUuid::createUuid(),
                                        QStringLiteral("Pad"), QStringLiteral("Quendel")};
    {
        // Paired, and its pairing's connection closed again: the shutdown waits for nobody.
        TLinkTestClient pairing(peer.Certificate());
        ASSERT_TRUE(pairing.Open(pairing.Identity(QStringLiteral("Salting"), peer.Port()),
                                 desktopPort, TFrameType::Pair,
                                 LinkWire::EncodeProfiles({profile})));
    }
    ASSERT_TRUE(WaitUntil([&] { return ThreadsNamed(KeyWorker) == 0; }))
        << "the client's worker went with it";
    // A profile connection makes the desktop connect back, where a new salt awaits it. Test
    // clients keep the desktop's key already: this one derives nothing itself.
    TLinkTestClient connecting(peer.Certificate());
    auto connected = std::async(std::launch::async, [&] {
        return connecting.Open(connecting.Identity(QStringLiteral("Salting"), peer.Port()),
                               desktopPort, TFrameType::ConnectProfile,
                               LinkWire::EncodeProfileRequest(
                                   {profile.ProfileIdentifier, desktop->Profile.Identifier()}));
    });
    ASSERT_TRUE(WaitUntil([&] { return ThreadsNamed(KeyWorker) == 1; }, 60s))
        << "the key of the new salt is derived on the desktop's worker";
    desktop.reset();
    // Waited for, the worker is done; the system's thread may take a moment more to go.
    EXPECT_TRUE(WaitUntil([&] { return ThreadsNamed(KeyWorker) == 0; }))
        << "the worker ended with its manager";
    EXPECT_FALSE(connected.get());
}

} // namespace
