#pragma once

// What the tethering suites share: settings that keep traffic on loopback, waiting without
// sleeping, and a node (manager + profile) that records what its handlers saw.

#include "linkcertificate.h"
#include "linkwire.h"
#include "tetheringappprofile.h"
#include "tetheringmanager.h"

#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>
#include <QThread>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

using namespace std::chrono_literals;

// A UDP port for discovery that nobody else on this machine can take: this process keeps it bound
// (with address reuse, so that its managers share it) until the end of the run.
quint16 FreeUdpPort();
// Discovery on `discoveryPort`, sent only to 127.255.255.255; TCP on any free port.
TLinkSettings LoopbackSettings(quint16 discoveryPort, const QString& password = {});
// `environment` with the link settings of a program started with it (discovery port, broadcast
// address and TCP port) taken from `link`, so that it stays on loopback beside this process.
QProcessEnvironment LoopbackEnvironment(QProcessEnvironment environment, const TLinkSettings& link);
// Settings for managers on an in-memory loopback network: no discovery, any port.
TLinkSettings InMemorySettings(const QString& password = {});
// Processes events until `done` holds or `timeout` passes; returns whether it holds.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

// Collects, from whatever thread, the log lines of the categories under `prefix` ("quendel.link"
// takes "quendel.link.identity" too) while it lives; debug lines too unless told otherwise. Each
// line still reaches the handler installed before.
class TLogCapture
{
public:
    explicit TLogCapture(QString prefix, bool debug = true);
    ~TLogCapture();
    QStringList Lines() const;

private:
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text);

    static inline std::mutex sMutex;
    static inline TLogCapture* sCapture = nullptr;
    const QString fPrefix;
    const bool fDebug;
    QStringList fLines;
    QtMessageHandler fPrevious;
};

// Runs `call` on a worker thread while this thread serves its events, and returns its result.
// In one process with a desktop, this thread is the desktop's UI thread, which its handlers
// need while a peer's blocking call waits for them.
template <typename TCall> auto OffMainThread(TCall call)
{
    auto result = std::async(std::launch::async, std::move(call));
    WaitUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              std::chrono::seconds(30));
    return result.get();
}

// One connection of the link driven by hand, as a hostile or hand-made peer would: it presents
// a certificate (a new one, or one it was given), opens with a handshake of its choice (any
// identifier and key) and sends requests, each call waiting for its outcome. Its connection
// lives on a network thread of its own.
class TLinkTestClient
{
public:
    // Connections leave from `from` (any loopback address; 127.0.0.1 by default).
    explicit TLinkTestClient(const QHostAddress& from = QHostAddress::LocalHost);
    explicit TLinkTestClient(const TLinkCertificate& certificate,
                             const QHostAddress& from = QHostAddress::LocalHost);
    ~TLinkTestClient();

    // Who the handshake says this client is: the identifier its certificate gives unless
    // `claimed` names another, with the key of an empty password.
    struct TLinkIdentity Identity(const QString& text, quint16 port,
                                  const QUuid& claimed = {}) const;

    // Connects and runs the handshake with `request` as the first request. An empty result's
    // Text says why it failed (a refusal's code and text included).
    TLinkResult Open(const struct TLinkIdentity& self, quint16 port, TFrameType request,
                     const QByteArray& body, std::chrono::milliseconds timeout = 5s);
    std::optional<TFrame> Request(TFrameType type, const QByteArray& payload,
                                  std::chrono::milliseconds timeout = 5s);
    // Writes `bytes` as they are on the open connection, inside its TLS, framed or not.
    bool SendBytes(const QByteArray& bytes);
    bool IsOpen();

private:
    struct TState;
    std::unique_ptr<TState> fState;
    TLinkCertificate fCertificate;
};

struct TReceived
{
    QString Hint;
    TResourceKind Kind;
    QByteArray Bytes; // the stream's bytes, or the string's UTF-8
    qint64 Position;  // of the stream when the handler got it
    bool OnMainThread;
};

// A manager with one profile, recording its events from whichever thread they come.
class TTestNode
{
    // What the handlers record; the destructor shuts the manager down before any of it goes.
    mutable std::mutex fMutex;
    QList<TReceived> fReceived;
    QList<TTetheringManagerInfo> fUnPaired;
    QList<TTetheringProfileInfo> fConnected;
    bool fConnectedOnMainThread = false;
    std::function<void(const TTetheringProfileInfo&)> fAfterConnect;
    QTemporaryDir fIdentityHome; // where the identity is kept, unless the settings name a folder

public:
    // With a transport, connections go over it instead of TCP.
    TTestNode(const QString& group, const QString& text, const TLinkSettings& settings,
              std::shared_ptr<TLinkTransport> transport = {});
    ~TTestNode();

    // Runs in the after-connect handler, on its thread; may be set while the link runs.
    void SetAfterConnect(std::function<void(const TTetheringProfileInfo&)> afterConnect);
    TTetheringManager Manager;
    TTetheringAppProfile Profile;

    QList<TReceived> Received() const;
    QList<TTetheringManagerInfo> UnPaired() const;
    QList<TTetheringProfileInfo> Connected() const;
    bool ConnectedOnMainThread() const;

    // The identity the manager presents, for a test client that speaks as this node.
    TLinkCertificate Certificate() const;
    // Where this node's manager listens, for a peer that skips discovery.
    TTetheringManagerInfo Address() const;
    // Pairs with `desktop` and connects this profile to its profile; asserts each step.
    TTetheringProfileInfo PairAndConnect(TTestNode& desktop);
    // SendStream, OffMainThread.
    bool Send(const TTetheringProfileInfo& remote, const QString& hint, const QByteArray& bytes,
              std::chrono::milliseconds timeout = TetheringTimeouts::StreamAck);
    // The profile `desktop` publishes, as this node's manager knows it.
    TTetheringProfileInfo RemoteProfileOf(const TTestNode& desktop) const;
};
