/*
 * Lets tests run several ends of the link in one process. It makes settings that stay on loopback
 * or in memory, records log lines, and offers two kinds of peer. The node joins a manager and a
 * profile whose handlers append to lists under a mutex, and tests read copies of those lists. The
 * client works a level lower: it opens a channel itself, and whatever touches that channel is
 * posted to its own thread while the caller blocks for the result.
 */
#include "linktestsupport.h"

#include "linkchannel.h"
#include "linkhandshake.h"
#include "linkmailbox.h"
#include "linktcp.h"

#include <QCoreApplication>
#include <QSslSocket>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

quint16 FreeUdpPort()
{
    // Held until the end of the run, bound with address reuse as the managers bind it: nobody
    // else can take the port between here and the managers' binding it.
    auto* socket = new QUdpSocket(qApp);
    // Port 0 lets the system pick a free port, which localPort() then reports.
    socket->bind(QHostAddress::AnyIPv4, 0, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
    return socket->localPort();
}

// Captures must not overlap: sCapture points to one of them, and a second would get Handle as its
// previous handler, so that Handle would call itself without end.
TLogCapture::TLogCapture(QString prefix, bool debug) : fPrefix(std::move(prefix)), fDebug(debug)
{
    // Held over the installation, so that a line logged by another thread meanwhile waits in
    // Handle until fPrevious is set.
    const std::lock_guard lock(sMutex);
    sCapture = this;
    fPrevious = qInstallMessageHandler(Handle);
}

TLogCapture::~TLogCapture()
{
    // The earlier handler goes back first, so that new lines bypass Handle. A call already inside
    // Handle then either appends before the lock is taken here or finds null.
    qInstallMessageHandler(fPrevious);
    const std::lock_guard lock(sMutex);
    sCapture = nullptr;
}

QStringList TLogCapture::Lines() const
{
    const std::lock_guard lock(sMutex);
    return fLines;
}

void TLogCapture::Handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    QtMessageHandler previous = nullptr;
    {
        const std::lock_guard lock(sMutex);
        if (!sCapture)
            return;
        // Copied out so that the handler runs after the lock is released: a slow one would
        // otherwise hold up other threads' logging.
        previous = sCapture->fPrevious;
        const QString category = QString::fromLatin1(context.category);
        // The dot keeps the match to whole parts of a name: "quendel.link" takes
        // "quendel.link.identity" but not "quendel.linkage". With fDebug false only debug lines
        // are dropped; warnings still count.
        if ((category == sCapture->fPrefix ||
             category.startsWith(sCapture->fPrefix + QLatin1Char('.'))) &&
            (type != QtDebugMsg || sCapture->fDebug))
            sCapture->fLines.append(text);
    }
    if (previous)
        previous(type, context, text);
}

TLinkSettings LoopbackSettings(quint16 discoveryPort, const QString& password)
{
    TLinkSettings settings;
    settings.DiscoveryPort = discoveryPort;
    settings.Port = 0;
    settings.BroadcastAddresses = {QHostAddress(QStringLiteral("127.255.255.255"))};
    settings.Password = password;
    return settings;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // qWaitFor serves this thread's events between checks, which lets handlers that need this
    // thread run during the wait.
    return QTest::qWaitFor(done, static_cast<int>(timeout.count()));
}

QProcessEnvironment LoopbackEnvironment(QProcessEnvironment environment, const TLinkSettings& link)
{
    environment.insert(QStringLiteral("QUENDEL_BROADCAST"), QStringLiteral("127.255.255.255"));
    environment.insert(QStringLiteral("QUENDEL_DISCOVERY_PORT"),
                       QString::number(link.DiscoveryPort));
    environment.insert(QStringLiteral("QUENDEL_PORT"), QString::number(link.Port));
    return environment;
}

TLinkSettings InMemorySettings(const QString& password)
{
    TLinkSettings settings;
    settings.DiscoveryPort = 0;
    settings.Port = 0;
    settings.Password = password;
    return settings;
}

// The profile is joined to the manager last, once settings, transport and handlers are in place,
// so that what arrives through it finds a handler to record it.
TTestNode::TTestNode(const QString& group, const QString& text, const TLinkSettings& settings,
                     std::shared_ptr<TLinkTransport> transport)
{
    TLinkSettings kept = settings;
    if (kept.IdentityFolder.isEmpty())
        kept.IdentityFolder = fIdentityHome.path();
    Manager.SetSettings(kept);
    if (transport)
        Manager.SetTransport(std::move(transport));
    Profile.SetGroup(group);
    Profile.SetText(text);
    Profile.OnResourceReceived = [this](QObject*, const TRemoteResource& resource) {
        const TMemoryStream* stream = resource.Value.AsStream();
        std::lock_guard lock(fMutex);
        // A null stream means the resource is a string: "é" is kept as its two UTF-8 bytes, with
        // position -1 to tell it from a stream.
        fReceived.append({resource.Hint, resource.Value.Kind(),
                          stream ? stream->Bytes() : resource.Value.AsString().toUtf8(),
                          stream ? stream->Position() : -1,
                          QThread::currentThread() == qApp->thread()});
    };
    Profile.OnAfterConnectProfile = [this](QObject*, const TTetheringProfileInfo& profile) {
        // The hook is copied and run unlocked, so it may call Received() or SetAfterConnect()
        // without deadlock. The profile is recorded only afterwards: a test that sees it in
        // Connected() knows the hook has returned.
        std::unique_lock lock(fMutex);
        const auto afterConnect = fAfterConnect;
        lock.unlock();
        if (afterConnect)
            afterConnect(profile);
        lock.lock();
        fConnected.append(profile);
        // Stays true once any connection was reported on the main thread.
        fConnectedOnMainThread |= QThread::currentThread() == qApp->thread();
    };
    Manager.OnUnPairManager = [this](QObject*, const TTetheringManagerInfo& manager) {
        std::lock_guard lock(fMutex);
        fUnPaired.append(manager);
    };
    Profile.SetManager(&Manager);
}

QList<TReceived> TTestNode::Received() const
{
    std::lock_guard lock(fMutex);
    return fReceived;
}

QList<TTetheringManagerInfo> TTestNode::UnPaired() const
{
    std::lock_guard lock(fMutex);
    return fUnPaired;
}

QList<TTetheringProfileInfo> TTestNode::Connected() const
{
    std::lock_guard lock(fMutex);
    return fConnected;
}

bool TTestNode::ConnectedOnMainThread() const
{
    std::lock_guard lock(fMutex);
    return fConnectedOnMainThread;
}

void TTestNode::SetAfterConnect(std::function<void(const TTetheringProfileInfo&)> afterConnect)
{
    std::lock_guard lock(fMutex);
    fAfterConnect = std::move(afterConnect);
}

TTestNode::~TTestNode()
{
    // No handler runs after this, whatever the members' order.
    Manager.Shutdown();
}

TLinkCertificate TTestNode::Certificate() const
{
    QString error;
    // Reads the folder the constructor gave the manager. On failure the test is marked failed, and
    // a transient certificate gives the caller something to go on with.
    const auto certificate =
        TLinkCertificate::LoadOrCreate(Manager.Settings().IdentityFolder, error);
    if (!certificate) {
        ADD_FAILURE() << error.toStdString();
        return *TLinkCertificate::CreateTransient(error);
    }
    return *certificate;
}

TTetheringManagerInfo TTestNode::Address() const
{
    // The port is asked of the manager, since a setting of 0 doesn't say which port it listens on.
    return {{}, {}, QHostAddress::LocalHost, Manager.Port()};
}

TTetheringProfileInfo TTestNode::RemoteProfileOf(const TTestNode& desktop) const
{
    for (const auto& profile : Manager.RemoteProfiles())
        if (profile.ProfileIdentifier == desktop.Profile.Identifier())
            return profile;
    ADD_FAILURE() << "the desktop's profile is not among the remote profiles";
    return {};
}

TTetheringProfileInfo TTestNode::PairAndConnect(TTestNode& desktop)
{
    // Pairing comes first because the profile is looked up among those the manager knows. EXPECT
    // lets the later steps run after a failure, so one failed pairing can report several.
    EXPECT_TRUE(Manager.PairManager(desktop.Address()));
    const TTetheringProfileInfo remote = RemoteProfileOf(desktop);
    EXPECT_TRUE(Profile.Connect(remote));
    return remote;
}

bool TTestNode::Send(const TTetheringProfileInfo& remote, const QString& hint,
                     const QByteArray& bytes, std::chrono::milliseconds timeout)
{
    // Capturing the arguments by reference holds because OffMainThread doesn't return before the
    // call has ended, even if its own wait runs out.
    return OffMainThread([&] { return Profile.SendStream(remote, hint, bytes, timeout); });
}

namespace {

// The key every test client proves itself with, of the empty password: one for all of them, so
// that a desktop's salt is derived once however many clients speak to it.
std::shared_ptr<const TLinkKey> EmptyPasswordKey()
{
    static const auto key = std::make_shared<const TLinkKey>(QString());
    return key;
}

} // namespace

// After construction, Keys and Channel are touched only by work run through On, so they need no
// lock. Channel owns nothing: Anchor does, as parent. Thread is declared first and so destroyed
// last.
struct TLinkTestClient::TState
{
    QThread Thread;
    TLinkMailbox Anchor; // lives on Thread; the channel's parent
    TTcpTransport Transport;
    std::unique_ptr<TLinkKeyDeriver> Keys; // on Thread
    TLinkChannel* Channel = nullptr;       // on Thread

    // Runs `work` on the client's thread and waits for it.
    template <typename R> R On(std::function<void(std::function<void(R)>)> work)
    {
        // `work` may answer at once or from a later callback, but must do so exactly once: without
        // an answer the wait never ends, and a second set_value throws. The caller serves no
        // events meanwhile, and calling this from the client's own thread would make it wait for
        // itself.
        std::promise<R> result;
        Anchor.Post([&] { work([&](R value) { result.set_value(std::move(value)); }); });
        return result.get_future().get();
    }
};

TLinkTestClient::TLinkTestClient(const QHostAddress& from)
    : TLinkTestClient(
          [] {
              QString error;
              auto certificate = TLinkCertificate::CreateTransient(error);
              if (!certificate)
                  qFatal("no certificate for a test client: %s", qPrintable(error));
              return *certificate;
          }(),
          from)
{}

TLinkTestClient::TLinkTestClient(const TLinkCertificate& certificate, const QHostAddress& from)
    : fState(std::make_unique<TState>()), fCertificate(certificate)
{
    fState->Transport.SetCertificate(certificate.Certificate(), certificate.Key());
    fState->Transport.SetSourceAddress(from);
    // Moved before the thread starts, while this thread still owns the anchor; work posted to it
    // then runs on the client's thread.
    fState->Anchor.moveToThread(&fState->Thread);
    fState->Thread.start();
    fState->On<bool>([state = fState.get()](std::function<void(bool)> done) {
        state->Keys = std::make_unique<TLinkKeyDeriver>();
        done(true);
    });
}

TLinkTestClient::~TLinkTestClient()
{
    // What belongs to the thread is deleted there, while its event loop still runs. Only then may
    // it quit, and wait() is needed because a QThread must not be destroyed while running.
    fState->On<bool>([state = fState.get()](std::function<void(bool)> done) {
        state->Keys.reset();
        qDeleteAll(state->Anchor.children());
        done(true);
    });
    fState->Thread.quit();
    fState->Thread.wait();
}

TLinkIdentity TLinkTestClient::Identity(const QString& text, quint16 port,
                                        const QUuid& claimed) const
{
    // A claimed identifier still goes out with this certificate's own fingerprint and salt, so a
    // test can present an identifier that its certificate does not give.
    return {claimed.isNull() ? fCertificate.ManagerId() : claimed,
            text,
            port,
            fCertificate.Fingerprint(),
            fCertificate.Salt(),
            EmptyPasswordKey()};
}

TLinkResult TLinkTestClient::Open(const TLinkIdentity& self, quint16 port, TFrameType request,
                                  const QByteArray& body, std::chrono::milliseconds timeout)
{
    TState& state = *fState;
    return state.On<TLinkResult>([&](std::function<void(TLinkResult)> done) {
        OpenChannel(state.Transport, *state.Keys, &state.Anchor, self,
                    {QHostAddress::LocalHost, port, {}}, request, body, timeout,
                    [&state, done](TOpenedChannel opened) {
                        state.Channel = opened.Channel;
                        // The close handler clears the pointer so that later calls see null
                        // instead of a channel that is gone. It is set before `done`, so it is in
                        // place when Open returns.
                        if (state.Channel)
                            state.Channel->SetHandlers({[](TLinkChannel&, const TFrame&) {},
                                                        [&state](TLinkChannel&, const QString&) {
                                                            state.Channel = nullptr;
                                                        }});
                        done(opened.Channel ? TLinkResult::Success() : opened.Failure);
                    });
    });
}

std::optional<TFrame> TLinkTestClient::Request(TFrameType type, const QByteArray& payload,
                                               std::chrono::milliseconds timeout)
{
    TState& state = *fState;
    return state.On<std::optional<TFrame>>([&](std::function<void(std::optional<TFrame>)> done) {
        // Without a channel the answer is empty at once, not after the timeout.
        if (!state.Channel)
            return done(std::nullopt);
        state.Channel->Request(type, payload, timeout, done);
    });
}

bool TLinkTestClient::SendBytes(const QByteArray& bytes)
{
    TState& state = *fState;
    return state.On<bool>([&](std::function<void(bool)> done) {
        // The connection's socket, the one socket under the client's anchor while it is open.
        auto* socket = state.Channel ? state.Anchor.findChild<QSslSocket*>() : nullptr;
        // True means the socket took all the bytes into its buffer, not that the peer has read
        // them.
        done(socket && socket->write(bytes) == bytes.size());
    });
}

bool TLinkTestClient::IsOpen()
{
    TState& state = *fState;
    // Tells what the client's thread has noticed so far; to see a peer's closing, poll this with
    // WaitUntil.
    return state.On<bool>([&](std::function<void(bool)> done) { done(state.Channel != nullptr); });
}
