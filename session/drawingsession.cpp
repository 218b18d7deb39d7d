/*
 * Keeps count, per sender, of the numbered actions taken from any connection, hands each accepted
 * action on, and copies every resulting scene change to the followers. An input enters through
 * Receive or ReceiveAction, passes the number check in TakeNumbered if it has a number, and leaves
 * through Forward to the relay or the receiver. The receiver's signals bring the effect back:
 * SceneChanged and SceneCleared feed Mirror and ClearApplied. Sender entries outlive connections,
 * so a sender that reconnects goes on with its old index and count. A connection's sender must be
 * enlisted, which Greet does, before InputOf, TakeNumbered or SayClosed look it up with at().
 */
#include "drawingsession.h"

#include "networktext.h"
#include "quendelmessages.h"

#include <QLoggingCategory>

#include <algorithm>

using namespace SessionMessages;

namespace {

Q_LOGGING_CATEGORY(lcSession, "quendel.session")

constexpr qint64 DuplicatesSaidEveryMs = 1000;

} // namespace

TDrawingSession::TDrawingSession(TSceneReceiver& receiver, QObject* parent)
    : QObject(parent), fReceiver(receiver)
{
    // The receiver is held by reference and must outlive the session. Both slots are tied to this
    // object, so Qt drops the connections when the session is destroyed.
    connect(&fReceiver, &TSceneReceiver::SceneChanged, this, &TDrawingSession::SceneChanged);
    connect(&fReceiver, &TSceneReceiver::SceneCleared, this, &TDrawingSession::SceneCleared);
}

TDrawingSession::~TDrawingSession()
{
    // Runs while the maps are still whole: SayClosed looks the sender's index up in fSenders.
    for (auto& [id, connection] : fConnections)
        SayClosed(connection);
}

quint64 TDrawingSession::Open(std::shared_ptr<TSessionOutlet> outlet, const QString& name,
                              const std::optional<TSenderId>& sender)
{
    // Ids start at 1 and only count up, so the id of a closed connection never comes to mean a
    // later one.
    const quint64 id = fNextConnection++;
    TConnection& connection = fConnections[id];
    connection.Outlet = std::move(outlet);
    connection.Name = NetworkText::OneLine(name);
    connection.Sender = sender;
    connection.Unjoined = TSenderId::Random();
    // The outlet gets its first "Session" before the caller has the id, so it must be ready to
    // send when it is passed in.
    if (sender)
        Greet(connection);
    return id;
}

void TDrawingSession::Close(quint64 connection)
{
    const auto found = fConnections.find(connection);
    if (found == fConnections.end())
        return;
    // Comes before the erase, since it reads the connection's counters. The sender's entry in
    // fSenders stays.
    SayClosed(found->second);
    fConnections.erase(found);
}

TDrawingSession::TSender& TDrawingSession::Enlisted(const TSenderId& id)
{
    const auto [found, added] = fSenders.try_emplace(id);
    // The size already includes the new entry: the first sender gets 1, the second 2. Index 0 is
    // left for connections without a sender.
    if (added)
        found->second.Index = std::uint32_t(fSenders.size());
    return found->second;
}

TDrawingSession::TSender& TDrawingSession::SenderOf(const TSenderId& id)
{
    TSender& sender = Enlisted(id);
    // A sender that drew elsewhere in the relay's drawing goes on from there.
    if (fRelay)
        sender.Held = std::max(sender.Held, fRelay->Held(id));
    return sender;
}

SessionMessages::TSessionState TDrawingSession::StateOf(const TSenderId& id) const
{
    const auto found = fSenders.find(id);
    // An unknown sender reads as all zeros and is not enlisted by the question.
    if (found == fSenders.end())
        return {fDrawingId, 0, 0, 0};
    return {fDrawingId, found->second.Index, found->second.Held, found->second.Cleared};
}

TInputSender TDrawingSession::InputOf(const TConnection& connection, std::uint64_t number) const
{
    // Without a sender the number passed in is dropped and the input goes out unnumbered, under
    // the connection's own made-up id.
    if (!connection.Sender)
        return {connection.Unjoined, connection.Name, 0, 0};
    return {*connection.Sender, connection.Name, fSenders.at(*connection.Sender).Index, number};
}

TInputSender TDrawingSession::InputOf(const TSenderId& sender, std::uint64_t number,
                                      const QString& name)
{
    return {sender, name, Enlisted(sender).Index, number};
}

void TDrawingSession::Resume(const TDrawingId& drawing,
                             const std::function<std::uint64_t(const TSenderId&)>& held)
{
    // Compared before fDrawingId is overwritten, as the loop needs to know whether the drawing
    // changed.
    const bool another = drawing != fDrawingId;
    fDrawingId = drawing;
    for (auto& [id, sender] : fSenders) {
        sender.Held = held(id);
        // The new count may be lower than the old one, and nothing beyond it may still pass as
        // applied or cleared. With Applied 9 and a new Held of 6, Applied falls to 6.
        sender.Applied = std::min(sender.Applied, sender.Held);
        sender.Cleared = another ? 0 : std::min(sender.Cleared, sender.Held);
    }
    // Greeted only after every entry is updated. Greet may raise Held again to what the relay
    // holds.
    for (auto& [id, connection] : fConnections)
        if (connection.Sender)
            Greet(connection);
}

bool TDrawingSession::Forward(const QByteArray& bytes, qsizetype at, const TInputSender& sender,
                              QString* error)
{
    if (!fRelay)
        return fReceiver.Take(bytes, at, sender, error);
    qsizetype size = bytes.size() - at;
    // What the receiver would decode on the spot is checked here as it would be; a larger
    // action goes as it is, and every member that decodes it finds the same.
    if (size <= TSceneReceiver::MaxInlineDecodeBytes) {
        const TDecodedAction decoded = TDecodedAction::Decode(bytes, at);
        if (!decoded.Error.isEmpty()) {
            if (error)
                *error = decoded.Error;
            return false;
        }
        // Bytes after the first action are not relayed: of 40 bytes with the action at 8, size is
        // 32, and 4 trailing bytes bring it to 28.
        size -= decoded.Trailing;
    }
    fRelay->Relay(sender, bytes.mid(at, size));
    return true;
}

void TDrawingSession::Forward(TSceneAction action, const TInputSender& sender)
{
    // The relay takes bytes, so a decoded action is encoded again for it. The action arrives
    // whole, so unlike the other overload this one has no failure to report.
    if (fRelay)
        fRelay->Relay(sender, EncodeAction(action));
    else
        fReceiver.Apply(std::move(action), sender);
}

void TDrawingSession::Greet(TConnection& connection)
{
    // Called for its effect: it enlists the sender and raises Held to the relay's count, which
    // StateOf then reads.
    SenderOf(*connection.Sender);
    const TSessionState state = StateOf(*connection.Sender);
    qCInfo(lcSession).noquote() << connection.Name << "is sender" << state.SenderIndex
                                << "of this drawing, which holds" << state.Held << "of its actions";
    connection.Outlet->Send(QuendelMessages::Session, EncodeSession(state));
}

TSessionVerdict TDrawingSession::Receive(quint64 id, const QString& hint, bool isStream,
                                         const QByteArray& bytes)
{
    const auto found = fConnections.find(id);
    // An empty verdict counts as acknowledged, so input for a connection that is already gone is
    // dropped without a refusal.
    if (found == fConnections.end())
        return {};
    TConnection& connection = found->second;
    if (hint == QuendelMessages::SceneUpdate) {
        if (connection.Sender)
            SenderOf(*connection.Sender);
        if (fRelay) {
            // Its first action, as the receiver takes a "SceneUpdate"; anything wrong is logged.
            QString error;
            // The relay path bypasses ResourceReceived, so the form of the resource is checked
            // here. An error is only logged: a plain "SceneUpdate" is acknowledged either way.
            if (!isStream || bytes.isEmpty())
                error = QStringLiteral("not an action stream");
            else
                Forward(bytes, 0, InputOf(connection, 0), &error);
            if (!error.isEmpty())
                qCWarning(lcSession).noquote()
                    << "SceneUpdate from" << connection.Name << "ignored:" << error;
            return {};
        }
        fReceiver.ResourceReceived({hint, isStream, bytes, InputOf(connection, 0)});
        return {};
    }
    const bool session = hint == QuendelMessages::Join || hint == QuendelMessages::Follow ||
                         hint == QuendelMessages::NumberedUpdate;
    if (!session) {
        qCInfo(lcSession).noquote()
            << "resource" << QStringLiteral("\"%1\"").arg(NetworkText::OneLine(hint)) << "from"
            << connection.Name << "ignored";
        return {};
    }
    if (!isStream)
        return Refused(connection, QStringLiteral("\"%1\" is a string, not a stream").arg(hint));
    // Handled before the sender check below, because "Join" is what gives a connection its sender.
    if (hint == QuendelMessages::Join)
        return Join(id, connection, bytes);
    if (!connection.Sender)
        return Refused(connection, QStringLiteral("\"%1\" before \"Join\"").arg(hint));
    QString error;
    if (hint == QuendelMessages::Follow) {
        if (!DecodeFollow(bytes, error))
            return Refused(connection, error);
        Follow(connection);
        return {};
    }
    const std::optional<TNumberedAction> numbered = DecodeNumberedUpdate(bytes, error);
    if (!numbered)
        return Refused(connection, error);
    // The callback runs, if at all, before TakeNumbered returns, so it can capture locals by
    // reference. ActionAt is where the action begins in Bytes.
    return TakeNumbered(connection, numbered->Number, [&](QString& why) {
        return Forward(numbered->Bytes, numbered->ActionAt, InputOf(connection, numbered->Number),
                       &why);
    });
}

TSessionVerdict TDrawingSession::ReceiveAction(quint64 id, std::uint64_t number,
                                               TSceneAction action)
{
    const auto found = fConnections.find(id);
    if (found == fConnections.end())
        return {};
    TConnection& connection = found->second;
    if (number == 0) {
        if (connection.Sender)
            SenderOf(*connection.Sender);
        Forward(std::move(action), InputOf(connection, 0));
        return {};
    }
    if (!connection.Sender)
        return Refused(connection, QStringLiteral("\"NumberedUpdate\" before \"Join\""));
    // Nothing is left to decode, so this callback cannot fail. For a duplicate or a gap it is not
    // called, and the action is simply dropped.
    return TakeNumbered(connection, number, [&](QString&) {
        Forward(std::move(action), InputOf(connection, number));
        return true;
    });
}

TSessionVerdict TDrawingSession::Join(quint64 id, TConnection& connection, const QByteArray& bytes)
{
    if (connection.Sender)
        return Refused(connection, QStringLiteral("a second \"Join\": this connection's sender "
                                                  "is known already"));
    QString error;
    const std::optional<QByteArray> presented = DecodeJoin(bytes, error);
    if (!presented)
        return Refused(connection, error);
    const TSenderId sender = TSenderId::OfWebPad(*presented);
    for (auto& [otherId, other] : fConnections) {
        if (otherId == id || other.Sender != sender)
            continue;
        qCInfo(lcSession).noquote()
            << connection.Name << "joined as" << other.Name << "did; that one goes";
        // Detached before it is told. From here its numbered updates are refused and it gets no
        // more "Mirror", while its plain updates go on under its made-up id.
        other.Sender.reset();
        other.Following = false;
        other.Outlet->JoinedElsewhere();
    }
    connection.Sender = sender;
    Greet(connection);
    return {};
}

TSessionVerdict TDrawingSession::TakeNumbered(TConnection& connection, std::uint64_t number,
                                              const std::function<bool(QString&)>& handOn)
{
    TSender& sender = fSenders.at(*connection.Sender);
    // With Held at 5, number 6 is taken, 7 is refused as a gap, and 5 or below is a duplicate.
    // Duplicates are acknowledged, so a sender may resend whatever it is unsure of.
    if (number > sender.Held + 1)
        return Refused(connection,
                       QStringLiteral("action %1 refused: the desktop holds 1..%2 of yours")
                           .arg(number)
                           .arg(sender.Held));
    if (number <= sender.Held) {
        ++fDuplicates;
        ++connection.Duplicates;
        ++connection.DuplicatesUnsaid;
        SayDuplicates(connection, false);
        return {};
    }
    // Held before it is applied, so that what applying it tells the senders counts it.
    sender.Held = number;
    if (QString error; !handOn(error)) {
        // Only Held + 1 gets this far, so number - 1 is exactly the earlier value, and the same
        // number can be sent again. The reference survives senders enlisted meanwhile, since
        // unordered_map does not move its elements.
        sender.Held = number - 1;
        TSessionVerdict verdict = Refused(connection, QStringLiteral("action refused: ") + error);
        verdict.MalformedAction = true;
        return verdict;
    }
    ++fTakenNumbered;
    ++connection.Taken;
    return {};
}

void TDrawingSession::SayDuplicates(TConnection& connection, bool now)
{
    if (connection.DuplicatesUnsaid == 0)
        return;
    // At most a line a second per connection, however many a sender resends.
    if (!now && connection.DuplicatesSaid.isValid() &&
        connection.DuplicatesSaid.elapsed() < DuplicatesSaidEveryMs)
        return;
    qCInfo(lcSession).noquote() << connection.DuplicatesUnsaid << "duplicates from"
                                << connection.Name;
    connection.DuplicatesUnsaid = 0;
    connection.DuplicatesSaid.start();
}

void TDrawingSession::SayClosed(TConnection& connection)
{
    SayDuplicates(connection, true);
    // A connection that never joined and brought nothing numbered closes without a line. One
    // displaced by another join is logged with index 0.
    if (!connection.Sender && connection.Taken == 0 && connection.Duplicates == 0)
        return;
    const std::uint32_t index = connection.Sender ? fSenders.at(*connection.Sender).Index : 0;
    qCInfo(lcSession).noquote() << connection.Name << QStringLiteral("(sender %1)").arg(index)
                                << "closed:" << connection.Taken << "of its actions taken,"
                                << connection.Duplicates << "duplicates";
}

TSessionVerdict TDrawingSession::Refused(const TConnection& connection, const QString& why) const
{
    qCWarning(lcSession).noquote() << "refused from" << connection.Name << ":" << why;
    return {why};
}

void TDrawingSession::Follow(TConnection& connection)
{
    // A repeated "Follow" sends no second copy of the drawing.
    if (connection.Following)
        return;
    connection.Following = true;
    const TScene* scene = fReceiver.Scene();
    if (!scene)
        return;
    // The drawing as it stands, no one's: what follows is every change to it, in order.
    const auto send = [&connection](const TSceneAction& action) {
        connection.Outlet->Send(QuendelMessages::Mirror, EncodeMirror(0, 0, EncodeAction(action)));
    };
    // The clear comes first so that the stored actions land on an empty drawing. The background is
    // sent only if it differs from the default, and a stroke still under construction is not
    // included.
    send({saClear, 0, {}, 0});
    if (scene->ClearColor() != TScene::DefaultClearColor)
        send({saBackColor, scene->ClearColor(), {}, 0});
    for (std::uint32_t i = 0; i < scene->ActionCount(); ++i)
        send(scene->Action(i));
}

void TDrawingSession::Mirror(std::uint32_t index, std::uint64_t number, const TSceneAction& action)
{
    QByteArray bytes;
    for (auto& [id, connection] : fConnections) {
        if (!connection.Following)
            continue;
        // Encoded once, at the first follower found, and shared by the rest; without followers
        // nothing is encoded. A follower also gets back the changes it made itself.
        if (bytes.isEmpty())
            bytes = EncodeMirror(index, number, EncodeAction(action));
        connection.Outlet->Send(QuendelMessages::Mirror, bytes);
    }
}

void TDrawingSession::SceneChanged(const TSceneChange& change, const TInputSender& sender)
{
    if (sender.Number > 0) {
        const auto found = fSenders.find(sender.Id);
        // The maximum keeps a lower number from winding Applied back. This comes before the clear
        // below, so a clear numbered 7 counts itself among the cleared.
        if (found != fSenders.end())
            found->second.Applied = std::max(found->second.Applied, sender.Number);
    }
    ForEachPlainAction(change, *fReceiver.Scene(), [&](const TSceneAction& action) {
        Mirror(sender.Index, sender.Number, action);
    });
    // After the mirroring, so a follower that is also a sender gets the clear before the "Session"
    // that reports it.
    if (change.Control && change.Control->Action == saClear)
        ClearApplied();
}

void TDrawingSession::SceneCleared()
{
    Mirror(0, 0, {saClear, 0, {}, 0});
    ClearApplied();
}

void TDrawingSession::ClearApplied()
{
    // Applied rather than Held: with a relay, actions may be held but not yet in the scene. With
    // Held 9 and Applied 6, actions 7 to 9 are still to come and are not wiped. Senders without a
    // connection are updated too and learn of it when next greeted.
    for (auto& [id, sender] : fSenders)
        sender.Cleared = sender.Applied;
    for (auto& [id, connection] : fConnections)
        if (connection.Sender)
            connection.Outlet->Send(QuendelMessages::Session,
                                    EncodeSession(StateOf(*connection.Sender)));
}
