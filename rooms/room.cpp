/*
 * Keeps one drawing in step between desktops over two broker topics: one carries inputs and
 * requests in a single order, the other a retained snapshot of the result. A published input is
 * applied only when the broker sends it back, through OnMessage(), OnAction() and Take(). A
 * desktop that joins or has missed something buffers the order until a snapshot ends at a buffered
 * message, then plays the rest. fDesktops, the last sequence taken from each desktop, exposes
 * repeats and holes.
 */
#include "room.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QUrl>

namespace {

// The action types the room tells apart (docs/protocol.md 7.2): a clear starts the snapshot
// again, a laser is never kept.
constexpr std::uint8_t ClearType = 4;
constexpr std::uint8_t LaserType = 9;
// A sender's flood allowance is counted in thousandths of an input.
constexpr std::int64_t InputCost = 1000;

// RoomIdSize has to be a multiple of four: the fill works in whole 32-bit words, and bytes left
// over by the division would stay uninitialised.
QByteArray RandomId()
{
    QByteArray id(RoomIdSize, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(id.data()),
                                          RoomIdSize / sizeof(quint32));
    return id;
}

std::int64_t NowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

TMqttSettings ClientSettings(const TRoomSettings& room, const QByteArray& desktopId)
{
    TMqttSettings settings;
    settings.Broker = room.Broker;
    settings.TrustFile = room.TrustFile;
    settings.ClientId = QStringLiteral("quendel-") + QString::fromLatin1(desktopId.toHex());
    settings.SessionExpiry = room.SessionExpiry;
    return settings;
}

bool Covers(const QHash<QByteArray, std::uint64_t>& desktops, const TRoomMessageName& name)
{
    return desktops.value(name.DesktopId, 0) >= name.Sequence;
}

} // namespace

QByteArray TRoomSettings::NewSecret()
{
    return RandomId()
        .append(RandomId())
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Each value is percent-encoded, so a room named a&b is written a%26b and does not end its field
// early. The line carries the room's secret and the broker's password: never for a log.
QString TRoomSettings::JoinLine() const
{
    const auto field = [](const char* key, const QString& value) {
        return QLatin1String(key) + QLatin1Char('=') +
               QString::fromLatin1(QUrl::toPercentEncoding(value));
    };
    return QStringLiteral("quendel-room:?") + field("broker", Broker.ToString()) +
           QLatin1Char('&') + field("room", Name) + QLatin1Char('&') +
           field("secret", QString::fromUtf8(Secret));
}

// The first drop is logged at once, later ones are counted until one comes at least 10 s after the
// last line. Drops at 0, 3 and 12 s give two lines, counting 1 and then 2.
void TDropLog::Note()
{
    ++fTotal;
    ++fUnlogged;
    if (fSinceLine.isValid() && fSinceLine.elapsed() < 10000)
        return;
    qCWarning(lcRoom).noquote() << "dropped" << fUnlogged << fWhat;
    fUnlogged = 0;
    fSinceLine.start();
}

TRoom::TRoom(TRoomSettings settings, QObject* parent)
    : QObject(parent), fSettings(std::move(settings)), fDesktopId(RandomId()),
      fActionTopic(TRoomSeal::TopicBase(fSettings.Secret, fSettings.Name) + QStringLiteral("/a")),
      fSnapshotTopic(TRoomSeal::TopicBase(fSettings.Secret, fSettings.Name) + QStringLiteral("/s")),
      fSeal(fSettings.Secret), fClient(ClientSettings(fSettings, fDesktopId)),
      fUnopened(QStringLiteral("room messages that did not open or made no sense")),
      fFlooding(QStringLiteral("inputs of senders over their rate")),
      fMissed(QStringLiteral("room messages the broker lost: going on without them"))
{
    connect(&fClient, &TMqttClient::Connected, this, &TRoom::OnConnected);
    connect(&fClient, &TMqttClient::Subscribed, this, &TRoom::OnSubscribed);
    connect(&fClient, &TMqttClient::MessageReceived, this,
            [this](const QString& topic, const QByteArray& payload, bool) {
                OnMessage(topic, payload);
            });
    fAnswerWait.setSingleShot(true);
    connect(&fAnswerWait, &QTimer::timeout, this, &TRoom::AnswerWaitOver);
    fSnapshotTimer.setSingleShot(true);
    connect(&fSnapshotTimer, &QTimer::timeout, this, &TRoom::PublishSnapshot);
    fLeaveWait.setSingleShot(true);
    connect(&fLeaveWait, &QTimer::timeout, this, &TRoom::CloseLink);
    connect(&fClient, &TMqttClient::Delivered, this, [this](int messageId) {
        if (fLeavingSnapshot == messageId)
            CloseLink();
    });
    // Subscribed in this order on every connection: the order first, so that nothing between
    // the snapshot and the live messages escapes.
    fClient.Subscribe(fActionTopic);
    fClient.Subscribe(fSnapshotTopic);
}

// fClient's destructor still leaves the broker, when members declared after it are already gone,
// so its signals must not reach this room. No last snapshot is published here; Stop() does that.
TRoom::~TRoom()
{
    QObject::disconnect(&fClient, nullptr, this, nullptr);
}

void TRoom::Start()
{
    if (fState != EState::Idle)
        return;
    SetState(EState::Joining);
    // A Start() soon after Stop() takes over the link still waiting for the last snapshot's
    // delivery; without the reset, that delivery would close it.
    fLeaveWait.stop();
    fLeavingSnapshot.reset();
    // With both subscriptions standing, no further Subscribed signal would trigger the request.
    // Otherwise OnSubscribed() sends it, and it ignores an Idle room: hence Joining first.
    if (fClient.State() == TMqttClient::EState::Connected && fSubscribed.size() == 2)
        SendRequest();
    else
        fClient.Start();
}

void TRoom::Stop()
{
    // Must come before the state changes, since PublishSnapshot() does nothing unless Live. A
    // second Stop() during the wait finds the room Idle and closes the link at once.
    fLeavingSnapshot = fState == EState::Live ? PublishSnapshot() : std::nullopt;
    if (fLeavingSnapshot && fClient.State() == TMqttClient::EState::Connected)
        fLeaveWait.start(std::chrono::seconds(2));
    else
        CloseLink();
    fAnswerWait.stop();
    fSnapshotTimer.stop();
    fBuffer.clear();
    fWaitingSnapshot.reset();
    fRequest.reset();
    SetState(EState::Idle);
}

void TRoom::CloseLink()
{
    fLeaveWait.stop();
    fLeavingSnapshot.reset();
    fClient.Stop();
}

void TRoom::SetState(EState state)
{
    if (fState == state)
        return;
    fState = state;
    Q_EMIT StateChanged(state);
}

void TRoom::Publish(const QByteArray& senderId, std::uint64_t number, const QByteArray& action)
{
    Q_ASSERT(senderId.size() == RoomIdSize);
    TRoomMessage message;
    message.Kind = TRoomMessage::EKind::Input;
    message.Name = {fDesktopId, NextSequence()};
    message.TimeMs = NowMs();
    message.Input = {senderId, number, action};
    fClient.Publish(fActionTopic, fSeal.Seal(fActionTopic, message.Encode()));
}

std::uint64_t TRoom::Held(const QByteArray& senderId) const
{
    return fSenders.value(senderId).LastNumber;
}

void TRoom::OnConnected(bool sessionPresent)
{
    fSubscribed.clear();
    // The broker forgot this desktop (its session expired, or the broker lost it): whatever
    // came meanwhile is gone, and the snapshot brings it.
    if (fState == EState::Live && !sessionPresent) {
        qCInfo(lcRoom) << "the broker kept nothing for this desktop: asking for the drawing";
        SetState(EState::CatchingUp);
        fBuffer.clear();
    }
}

void TRoom::OnSubscribed(const QString& filter)
{
    fSubscribed.insert(filter);
    // Both topics are needed: the request's echo comes on one, the answer on the other. A Live
    // room does not ask, because its kept session delivers what it missed.
    if (fSubscribed.size() == 2 && fState != EState::Live && fState != EState::Idle)
        SendRequest();
}

void TRoom::SendRequest()
{
    TRoomMessage request;
    request.Kind = TRoomMessage::EKind::Request;
    request.Name = {fDesktopId, NextSequence()};
    request.TimeMs = NowMs();
    fRequest = request.Name;
    fClient.Publish(fActionTopic, fSeal.Seal(fActionTopic, request.Encode()));
}

void TRoom::OnMessage(const QString& topic, const QByteArray& payload)
{
    // A payload told twice (QoS 1, or the retained snapshot again on a new subscription).
    if (fSeal.Opened(topic, payload))
        return;
    const std::optional<QByteArray> opened = fSeal.Open(topic, payload);
    if (topic == fActionTopic) {
        std::optional<TRoomMessage> message = opened ? TRoomMessage::Decode(*opened) : std::nullopt;
        if (!message)
            return fUnopened.Note();
        OnAction(std::move(*message));
    } else if (topic == fSnapshotTopic) {
        std::optional<TRoomSnapshot> snapshot =
            opened ? TRoomSnapshot::Decode(*opened) : std::nullopt;
        if (!snapshot || snapshot->DrawingId.size() != RoomIdSize)
            return fUnopened.Note();
        OnSnapshot(std::move(*snapshot));
    }
}

void TRoom::OnAction(TRoomMessage message)
{
    switch (fState) {
    case EState::Idle:
        return;
    case EState::Live:
        if (!Take(message, false)) {
            qCInfo(lcRoom) << "messages of the room were missed: asking for the drawing";
            SetState(EState::CatchingUp);
            fBuffer = {std::move(message)};
            SendRequest();
        }
        return;
    case EState::Joining:
    case EState::CatchingUp:
        break;
    }
    const TRoomMessageName name = message.Name;
    fBuffer.push_back(std::move(message));
    // The wait starts at the request's echo, not at its sending: a request queued while the link
    // is down does not use up the time members have to answer.
    if (fRequest && name == *fRequest)
        fAnswerWait.start(fSettings.AnswerWait);
    // The topics are separate, so a snapshot may arrive before the message it ends with; it was
    // set aside until that message came.
    if (fWaitingSnapshot && fWaitingSnapshot->Last == name)
        Splice(*std::exchange(fWaitingSnapshot, std::nullopt));
}

// Applies one message of the order, or returns false at a hole with nothing changed, so that the
// caller can catch up. With 7 taken last from a desktop, 7 or less is ignored, 8 is applied and 9
// is a hole; with acceptHoles, 9 is applied and the loss noted. A desktop not heard before has to
// begin at 1.
bool TRoom::Take(const TRoomMessage& message, bool acceptHoles)
{
    const std::uint64_t last = fDesktops.value(message.Name.DesktopId, 0);
    if (message.Name.Sequence <= last)
        return true; // told twice
    if (message.Name.Sequence != last + 1) {
        if (!acceptHoles)
            return false;
        fMissed.Note();
    }
    fDesktops.insert(message.Name.DesktopId, message.Name.Sequence);
    fLast = message.Name;
    switch (message.Kind) {
    case TRoomMessage::EKind::Request:
        // Answered by whichever member's snapshot comes first; the others see it and stay quiet.
        if (message.Name.DesktopId != fDesktopId) {
            // A snapshot made from now on ends at this request or later, at a message the asker
            // has in its buffer and can splice on.
            fAnswering = message.Name;
            ScheduleSnapshot(Jitter(std::chrono::milliseconds(300)));
        }
        break;
    case TRoomMessage::EKind::Input:
        TakeInput(message);
        break;
    }
    return true;
}

void TRoom::TakeInput(const TRoomMessage& message)
{
    const TRoomInput& input = message.Input;
    TRoomSenderState& sender = fSenders[input.SenderId];
    // Number 0 stands outside the numbering: such an input is not checked for repeats and not kept
    // for the snapshot, but it spends allowance and is passed on.
    if (input.Number != 0 && input.Number <= sender.LastNumber)
        return; // told twice
    // The same count on every member: the allowance follows the publishers' clocks, carried in
    // the order, not when messages happen to arrive here.
    const bool flooding = Flooding(sender, message.TimeMs);
    // Recorded even when the input is about to be dropped for flooding: sent again, it counts as a
    // repeat.
    if (input.Number != 0)
        sender.LastNumber = input.Number;
    if (flooding)
        return fFlooding.Note();
    const std::uint8_t type = input.Action.isEmpty() ? 0 : std::uint8_t(input.Action[0]);
    if (input.Number != 0 && type != LaserType) {
        if (type == ClearType)
            fInputs.clear();
        else
            fInputs.push_back(input);
        // Below RefreshInputs each kept input restarts the timer, so the snapshot waits for a
        // pause. From there on, further inputs can no longer put it off.
        ++fSinceSnapshot;
        if (fSinceSnapshot >= fSettings.RefreshInputs)
            ScheduleSnapshot(Jitter(std::chrono::seconds(1)));
        else
            fSnapshotTimer.start(fSettings.RefreshQuiet + Jitter(fSettings.RefreshQuiet / 2));
    }
    Q_EMIT Ordered(input);
}

// A token bucket for each sender: milliseconds times InputsPerSecond gives thousandths of an
// input, so 100 ms at 20 a second earns 2000, two inputs. With a burst of 5 and no time passing,
// five inputs bring 5000 down to 0 and the sixth is refused, at no cost.
bool TRoom::Flooding(TRoomSenderState& sender, std::int64_t timeMs)
{
    const std::int64_t full = std::int64_t(fSettings.InputBurst) * InputCost;
    std::int64_t level = full;
    if (sender.BucketTimeMs != 0) {
        // Clamped: a clock far ahead cannot overflow the count.
        const std::int64_t elapsed =
            std::clamp<std::int64_t>(timeMs - sender.BucketTimeMs, 0, std::int64_t(1) << 32);
        level = std::min(full, sender.BucketLevel + elapsed * fSettings.InputsPerSecond);
    }
    // The latest time seen is kept, so a clock set back cannot earn the same stretch twice.
    sender.BucketTimeMs = std::max(sender.BucketTimeMs, timeMs);
    const bool flooding = level < InputCost;
    sender.BucketLevel = std::uint32_t(flooding ? level : level - InputCost);
    return flooding;
}

void TRoom::OnSnapshot(TRoomSnapshot snapshot)
{
    // The broker keeps the last snapshot published: what it covers needs no refresh.
    fPublishedDesktops = snapshot.Desktops;
    switch (fState) {
    case EState::Idle:
        return;
    case EState::Live:
        if (Covers(fPublishedDesktops, fLast)) {
            fSinceSnapshot = 0;
            fAnswering.reset();
            fSnapshotTimer.stop();
        } else if (fAnswering && Covers(fPublishedDesktops, *fAnswering)) {
            // Someone answered the request; what came after it waits for the usual refresh.
            fAnswering.reset();
            fSnapshotTimer.start(fSettings.RefreshQuiet + Jitter(fSettings.RefreshQuiet / 2));
        }
        return;
    case EState::Joining:
    case EState::CatchingUp:
        // A snapshot that ends before the buffer begins, as a retained one may, does not fit. It
        // waits for its last message or for AnswerWaitOver().
        if (!Splice(snapshot))
            fWaitingSnapshot = std::move(snapshot);
        return;
    }
}

bool TRoom::Splice(const TRoomSnapshot& snapshot)
{
    if (snapshot.Last.DesktopId.isEmpty())
        return false;
    const auto at = std::find_if(fBuffer.cbegin(), fBuffer.cend(),
                                 [&](const TRoomMessage& m) { return m.Name == snapshot.Last; });
    if (at == fBuffer.cend())
        return false;
    // Playing begins after the snapshot's last message: if the buffer holds A5, A6, B3 and Last is
    // A5, `from` is 1, and A6 and B3 follow.
    const qsizetype from = at - fBuffer.cbegin() + 1;
    Load(snapshot);
    GoLive(from, false);
    return true;
}

void TRoom::Load(const TRoomSnapshot& snapshot)
{
    fDrawingId = snapshot.DrawingId;
    fLast = snapshot.Last;
    fDesktops = snapshot.Desktops;
    fSenders = snapshot.Senders;
    fInputs = snapshot.Inputs;
    fSinceSnapshot = 0;
    qCInfo(lcRoom) << "took the room's drawing:" << fInputs.size() << "inputs";
    Q_EMIT Replaced(fInputs);
}

void TRoom::GoLive(qsizetype from, bool acceptHoles)
{
    fAnswerWait.stop();
    fRequest.reset();
    fWaitingSnapshot.reset();
    // Emptied before playing, because a hole refills fBuffer below with the messages still to be
    // played.
    const std::vector<TRoomMessage> buffer = std::exchange(fBuffer, {});
    SetState(EState::Live);
    for (auto message = buffer.cbegin() + from; message != buffer.cend(); ++message) {
        if (!Take(*message, acceptHoles)) {
            qCInfo(lcRoom) << "messages of the room were missed: asking for the drawing";
            SetState(EState::CatchingUp);
            fBuffer.assign(message, buffer.cend());
            SendRequest();
            return;
        }
    }
}

void TRoom::AnswerWaitOver()
{
    if (fState == EState::Joining) {
        if (fWaitingSnapshot) {
            // Nobody answered: the broker's snapshot, written by the last member to go, and the
            // order since this desktop came.
            qCInfo(lcRoom) << "no member answered: taking the broker's snapshot";
            // GoLive() then plays the whole buffer: what this snapshot covers is skipped by its
            // sequence numbers, and holes are accepted as nobody answered.
            Load(*std::exchange(fWaitingSnapshot, std::nullopt));
        } else {
            qCInfo(lcRoom) << "no member and no snapshot: a new drawing for the room";
            fDrawingId = RandomId();
            Q_EMIT Replaced(fInputs);
        }
        GoLive(0, true);
        // Replaces the retained snapshot, so the next desktop to join finds this state even if
        // nobody is left to answer.
        PublishSnapshot();
    } else if (fState == EState::CatchingUp) {
        qCWarning(lcRoom) << "no member answered: going on without the messages missed";
        GoLive(0, true);
    }
}

TRoomSnapshot TRoom::Current() const
{
    return {fDrawingId, fLast, fDesktops, fSenders, fInputs};
}

std::optional<int> TRoom::PublishSnapshot()
{
    if (fState != EState::Live || (!fLast.DesktopId.isEmpty() && Covers(fPublishedDesktops, fLast)))
        return std::nullopt;
    fPublishedDesktops = fDesktops;
    fSinceSnapshot = 0;
    fAnswering.reset();
    return fClient.Publish(fSnapshotTopic, fSeal.Seal(fSnapshotTopic, Current().Encode(NowMs())),
                           true);
}

void TRoom::ScheduleSnapshot(std::chrono::milliseconds within)
{
    // Only ever brings the snapshot forward: with 200 ms left, a call for 300 changes nothing;
    // with 5 s left, it restarts the timer at 300.
    if (fSnapshotTimer.isActive() && fSnapshotTimer.remainingTimeAsDuration() <= within)
        return;
    fSnapshotTimer.start(within);
}

std::chrono::milliseconds TRoom::Jitter(std::chrono::milliseconds most) const
{
    // From 0 to `most` inclusive; bounded() excludes its limit, hence the 1. Members draw
    // different delays, so the first snapshot usually spares the others theirs.
    return std::chrono::milliseconds(QRandomGenerator::global()->bounded(int(most.count()) + 1));
}
