#pragma once

#include "scenereceiver.h"
#include "sessionids.h"
#include "sessionmessages.h"

#include <QElapsedTimer>
#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

// A connection's end as the session sees it: how to reach its sender, whatever carries it.
class TSessionOutlet
{
public:
    virtual ~TSessionOutlet() = default;
    // Sends one stream resource, after everything sent before on this connection.
    virtual void Send(const QString& hint, const QByteArray& bytes) = 0;
    // Another connection joined with this one's sender id: this one is to go.
    virtual void JoinedElsewhere() {}
};

// Where the session's inputs go in place of the scene: somewhere that orders them with others'
// (a room) and applies them later. An input is taken (held) once relayed.
class TInputRelay
{
public:
    virtual ~TInputRelay() = default;
    // One input of a sender of this session, in the order taken: its sender (Number 0: an
    // unnumbered input) and the bytes of its action, whole as far as the receiver checks inline.
    virtual void Relay(const TInputSender& sender, const QByteArray& action) = 0;
    // What the relay holds of `sender`'s numbered inputs: a sender that comes is told the more
    // of this and what the session took.
    virtual std::uint64_t Held(const TSenderId& sender) const = 0;
};

// What the transport does with a resource once the session has had it: acknowledge it, or refuse
// it (code 1) with why.
struct TSessionVerdict
{
    QString Refusal;
    // What was refused is an action that is not whole, which a transport may merely log.
    bool MalformedAction = false;

    bool Acknowledged() const { return Refusal.isEmpty(); }
};

// The drawing one run of the desktop shows, shared by every sender on every transport
// (docs/protocol.md, 7.4): the drawing's id, each sender's index and what the desktop holds of
// its numbered actions, and the followers, who get the drawing as it stands and then every change
// as "Mirror". Actions reach the scene through the receiver, in the order they were taken. Lives
// on the UI thread, with the receiver.
class TDrawingSession : public QObject
{
    Q_OBJECT

public:
    explicit TDrawingSession(TSceneReceiver& receiver, QObject* parent = nullptr);
    ~TDrawingSession() override;

    const TDrawingId& DrawingId() const { return fDrawingId; }
    TSceneReceiver& Receiver() const { return fReceiver; }

    // Sends the senders' inputs to `relay` instead of the receiver, until set back to null.
    void SetRelay(TInputRelay* relay) { fRelay = relay; }
    // The drawing is now `drawing`, of which `held` is held of each sender: every connected
    // sender is told, and sends what it has beyond. A drawing other than the one before clears
    // nothing of anyone's log: what senders numbered before comes again, numbered anew.
    void Resume(const TDrawingId& drawing,
                const std::function<std::uint64_t(const TSenderId&)>& held);
    // Who `sender`'s input numbered `number` is, to the scene's listeners, for an input that
    // comes from elsewhere (a room); the sender gets an index here if it had none.
    TInputSender InputOf(const TSenderId& sender, std::uint64_t number, const QString& name);

    // A connection opened, named `name` in logs and recordings. `sender`: the transport names it
    // (a link peer), and "Session" is sent to it at once; else the connection joins ("Join").
    quint64 Open(std::shared_ptr<TSessionOutlet> outlet, const QString& name,
                 const std::optional<TSenderId>& sender = std::nullopt);
    void Close(quint64 connection);

    // One resource the connection sent: "SceneUpdate", "NumberedUpdate", "Join" or "Follow";
    // anything else is logged and acknowledged.
    TSessionVerdict Receive(quint64 connection, const QString& hint, bool isStream,
                            const QByteArray& bytes);
    // An action the transport has decoded and found whole itself, with its number (0: a plain
    // "SceneUpdate").
    TSessionVerdict ReceiveAction(quint64 connection, std::uint64_t number, TSceneAction action);

    // What the desktop holds of `sender`'s actions, as "Session" tells it.
    SessionMessages::TSessionState StateOf(const TSenderId& sender) const;
    // Numbered actions taken, and duplicates dropped, since the session began.
    std::uint64_t TakenNumbered() const { return fTakenNumbered; }
    std::uint64_t Duplicates() const { return fDuplicates; }

private:
    struct TSender
    {
        std::uint32_t Index = 0;
        std::uint64_t Held = 0;
        // The highest number applied to the scene, which a clear wipes up to.
        std::uint64_t Applied = 0;
        std::uint64_t Cleared = 0;
    };
    struct TConnection
    {
        std::shared_ptr<TSessionOutlet> Outlet;
        QString Name;
        std::optional<TSenderId> Sender;
        // Until it joins, a connection draws with a pen of its own under a made-up id.
        TSenderId Unjoined;
        bool Following = false;
        // Its numbered actions taken and duplicates dropped, said when it closes.
        std::uint64_t Taken = 0;
        std::uint64_t Duplicates = 0;
        // Duplicates not yet logged, and when the last line about them was.
        std::uint64_t DuplicatesUnsaid = 0;
        QElapsedTimer DuplicatesSaid;
    };

    // The sender's entry, with the next index when it is new.
    TSender& Enlisted(const TSenderId& id);
    // The same, held up to what the relay holds of it.
    TSender& SenderOf(const TSenderId& id);
    TInputSender InputOf(const TConnection& connection, std::uint64_t number) const;
    // Hands a taken input on: to the relay if there is one, else to the receiver; false, and
    // nothing handed on, when the bytes up to the receiver's inline size are not a whole action.
    bool Forward(const QByteArray& bytes, qsizetype at, const TInputSender& sender,
                 QString* error = nullptr);
    void Forward(TSceneAction action, const TInputSender& sender);
    TSessionVerdict Join(quint64 id, TConnection& connection, const QByteArray& bytes);
    void Greet(TConnection& connection);
    // The connection's numbered action `number`: when it is its sender's next, it is held and
    // `handOn` hands it on, false with why when it is not whole (the number is not held then);
    // a duplicate is counted and acknowledged, a gap refused.
    TSessionVerdict TakeNumbered(TConnection& connection, std::uint64_t number,
                                 const std::function<bool(QString& why)>& handOn);
    TSessionVerdict Refused(const TConnection& connection, const QString& why) const;
    void Follow(TConnection& connection);
    void SayDuplicates(TConnection& connection, bool now);
    // What a sender's connection brought, as it closes.
    void SayClosed(TConnection& connection);
    // Listens to the receiver.
    void SceneChanged(const TSceneChange& change, const TInputSender& sender);
    void SceneCleared();
    // Every sender's applied actions are gone; each connected one is told.
    void ClearApplied();
    void Mirror(std::uint32_t index, std::uint64_t number, const TSceneAction& action);

    TSceneReceiver& fReceiver;
    TDrawingId fDrawingId = TDrawingId::New();
    TInputRelay* fRelay = nullptr;
    std::unordered_map<TSenderId, TSender> fSenders;
    std::map<quint64, TConnection> fConnections;
    quint64 fNextConnection = 1;
    std::uint64_t fTakenNumbered = 0;
    std::uint64_t fDuplicates = 0;
};
