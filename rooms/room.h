#pragma once

#include "mqttclient.h"
#include "roommessages.h"
#include "roomseal.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

struct TRoomSettings
{
    TMqttUrl Broker;
    QString TrustFile; // see TMqttSettings
    QString Name;
    QByteArray Secret;
    // How long the broker keeps this desktop's subscriptions and what comes for them while the
    // desktop is away.
    std::chrono::seconds SessionExpiry{600};
    // A sender's inputs beyond this rate, once a burst of this many is spent, are dropped.
    std::uint32_t InputsPerSecond = 200;
    std::uint32_t InputBurst = 2000;
    // Without an answer this long, a joiner takes what it has (the broker's snapshot, or an empty
    // drawing), and a member that missed messages goes on without them.
    std::chrono::milliseconds AnswerWait{3000};
    // A snapshot is refreshed after this many inputs, or this long after the last one.
    std::uint32_t RefreshInputs = 200;
    std::chrono::milliseconds RefreshQuiet{10000};

    // A new secret for a room: 32 random bytes, as the 43 characters of their base64url text,
    // whose UTF-8 bytes are the secret (docs/rooms.md 2.1).
    static QByteArray NewSecret();
    // What another desktop needs to join (docs/rooms.md 7): the broker, password included, the
    // room's name and its secret, as one line. Shown to people, never logged.
    QString JoinLine() const;
};

// Drops with a count, in one log line now and then, whatever comes to drop them.
class TDropLog
{
public:
    explicit TDropLog(QString what) : fWhat(std::move(what)) {}
    void Note();
    std::uint64_t Total() const { return fTotal; }

private:
    const QString fWhat;
    QElapsedTimer fSinceLine;
    std::uint64_t fUnlogged = 0;
    std::uint64_t fTotal = 0;
};

// A desktop's membership of a room (docs/rooms.md): one drawing that every member shows alike.
// Members publish their senders' inputs, sealed, on the room's action topic, and apply every
// input, their own included, only as the broker hands them back: in the broker's one order.
// Per-desktop sequences reveal missed messages, per-sender numbers drop inputs told twice, and a
// snapshot kept on the broker (refreshed by members) brings joiners and members that missed
// messages to the drawing as it stands. Lives on the event loop of its thread; never blocks.
class TRoom : public QObject
{
    Q_OBJECT

public:
    enum class EState
    {
        Idle,
        Joining,    // buffering the order until a snapshot fits in front of it
        Live,       // applying the order as it comes
        CatchingUp, // missed messages: buffering until a snapshot fills the hole
    };

    explicit TRoom(TRoomSettings settings, QObject* parent = nullptr);
    ~TRoom() override;

    void Start();
    // Leaves the room. The last member to go leaves the drawing on the broker for whoever comes
    // next: a snapshot goes first when the broker's does not cover it, and the link closes once
    // the broker has it.
    void Stop();
    EState State() const { return fState; }

    // Publishes an input of one of this desktop's senders; it comes back through Ordered, in the
    // room's order, like everyone else's.
    void Publish(const QByteArray& senderId, std::uint64_t number, const QByteArray& action);
    // The room's last number of the sender: the inputs it holds are numbered up to it.
    std::uint64_t Held(const QByteArray& senderId) const;
    QByteArray DrawingId() const { return fDrawingId; }
    const QString& ActionTopic() const { return fActionTopic; }
    const TMqttUrl& Broker() const { return fSettings.Broker; }
    const QString& SnapshotTopic() const { return fSnapshotTopic; }

    std::uint64_t DroppedUnopened() const { return fUnopened.Total(); }
    std::uint64_t DroppedFlooding() const { return fFlooding.Total(); }

Q_SIGNALS:
    void StateChanged(TRoom::EState state);
    // The next input of the room's order; apply it after everything told before.
    void Ordered(const TRoomInput& input);
    // The drawing is now these inputs, from an empty one: a snapshot took the place of what was
    // shown (never a clear of anyone's).
    void Replaced(const std::vector<TRoomInput>& inputs);

private:
    using TBuffered = TRoomMessage;

    void SetState(EState state);
    void CloseLink();
    void OnConnected(bool sessionPresent);
    void OnSubscribed(const QString& filter);
    void OnMessage(const QString& topic, const QByteArray& payload);
    void OnAction(TRoomMessage message);
    void OnSnapshot(TRoomSnapshot snapshot);
    void SendRequest();
    // Applies one message of the order; false when it shows messages before it were missed.
    bool Take(const TRoomMessage& message, bool acceptHoles);
    void TakeInput(const TRoomMessage& message);
    bool Flooding(TRoomSenderState& sender, std::int64_t timeMs);
    // Tries to put the snapshot in front of the buffered order; true when it fits.
    bool Splice(const TRoomSnapshot& snapshot);
    void Load(const TRoomSnapshot& snapshot);
    // Takes the buffer after `from` and goes live.
    void GoLive(qsizetype from, bool acceptHoles);
    void AnswerWaitOver();
    TRoomSnapshot Current() const;
    // The message id of the snapshot published, if one was.
    std::optional<int> PublishSnapshot();
    void ScheduleSnapshot(std::chrono::milliseconds within);
    std::chrono::milliseconds Jitter(std::chrono::milliseconds most) const;
    std::uint64_t NextSequence() { return ++fSequence; }

    const TRoomSettings fSettings;
    const QByteArray fDesktopId;
    const QString fActionTopic;
    const QString fSnapshotTopic;
    TRoomSeal fSeal;
    TMqttClient fClient;
    EState fState = EState::Idle;
    std::uint64_t fSequence = 0; // of the last message this desktop published

    // The drawing as the order has made it.
    QByteArray fDrawingId;
    TRoomMessageName fLast;
    QHash<QByteArray, std::uint64_t> fDesktops;
    QHash<QByteArray, TRoomSenderState> fSenders;
    std::vector<TRoomInput> fInputs; // since the last clear

    // While joining or catching up: the order since then, and this desktop's request in it.
    std::vector<TRoomMessage> fBuffer;
    std::optional<TRoomMessageName> fRequest;
    bool fRequestBack = false;
    // The broker's snapshot that did not fit yet (older or newer than the buffer).
    std::optional<TRoomSnapshot> fWaitingSnapshot;
    QSet<QString> fSubscribed; // on this connection
    QTimer fAnswerWait;

    // The newest snapshot seen on the broker: what it covers needs no refresh.
    QHash<QByteArray, std::uint64_t> fPublishedDesktops;
    std::uint32_t fSinceSnapshot = 0;
    // The latest request of another member that a snapshot of this one may answer.
    std::optional<TRoomMessageName> fAnswering;
    QTimer fSnapshotTimer;
    // While leaving: the last snapshot on its way to the broker.
    std::optional<int> fLeavingSnapshot;
    QTimer fLeaveWait;

    TDropLog fUnopened;
    TDropLog fFlooding;
    TDropLog fMissed;
};
