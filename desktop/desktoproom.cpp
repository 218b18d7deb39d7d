#include "desktoproom.h"

#include "sceneaction.h"

#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>

namespace {

Q_LOGGING_CATEGORY(lcDesktopRoom, "quendel.room.desktop")

// A laser's move is shown for a moment, never kept: never numbered, nor kept for later.
bool isLaser(const QByteArray& action)
{
    return std::uint8_t(action.front()) == saLaser;
}

} // namespace

TDesktopRoom::TDesktopRoom(TRoomSettings settings, TDrawingSession& session, QObject* parent)
    : QObject(parent), fSession(session), fName(settings.Name), fJoinLine(settings.JoinLine()),
      fRoom(std::move(settings))
{
    qCInfo(lcDesktopRoom).noquote()
        << "joining the room" << fName << "on" << fRoom.Broker().ToDisplayString();
    connect(&fRoom, &TRoom::Ordered, this, &TDesktopRoom::Ordered);
    connect(&fRoom, &TRoom::Replaced, this, &TDesktopRoom::Replaced);
    connect(&fRoom, &TRoom::StateChanged, this, &TDesktopRoom::StateChanged);
    fSession.SetRelay(this);
    fRoom.Start();
}

TDesktopRoom::~TDesktopRoom()
{
    if (!fLeft)
        Leave();
}

void TDesktopRoom::Leave()
{
    fLeft = true;
    fSession.SetRelay(nullptr);
    // Left before the room's drawing came: what waited for it stays on this desktop's.
    for (const auto& [sender, action] : std::exchange(fUnnumberedJoining, {}))
        fSession.Receiver().Take(action, 0, sender);
    QObject::disconnect(&fRoom, nullptr, this, nullptr);
    fRoom.Stop();
    // The room waits at most 2 s for the broker to take its last snapshot.
    QTimer::singleShot(std::chrono::seconds(3), this, &QObject::deleteLater);
}

void TDesktopRoom::Relay(const TInputSender& sender, const QByteArray& action)
{
    // Until the room's drawing is in, the senders number in a drawing that is going: the
    // "Session" that comes with the room's tells them what to send again.
    if (!fResumed) {
        if (fTakenJoining++ == 0)
            qCInfo(lcDesktopRoom) << "joining the room: the senders' inputs wait for its drawing";
        if (sender.Number == 0 && !isLaser(action))
            fUnnumberedJoining.emplace_back(sender, action);
        return;
    }
    Publish(sender, action);
}

void TDesktopRoom::Publish(const TInputSender& sender, const QByteArray& action)
{
    std::uint64_t number = sender.Number;
    const QByteArray id = sender.Id.Bytes();
    // Kept by the room, and in its snapshots, only when numbered.
    if (number == 0 && !isLaser(action)) {
        number = std::max(fRoom.Held(id), fNumbered.value(id)) + 1;
        fNumbered.insert(id, number);
    }
    fNames.insert(id, sender.Name);
    fRoom.Publish(id, number, action);
}

std::uint64_t TDesktopRoom::Held(const TSenderId& sender) const
{
    return fRoom.Held(sender.Bytes());
}

TInputSender TDesktopRoom::InputOf(const TRoomInput& input)
{
    const std::optional<TSenderId> id = TSenderId::FromBytes(input.SenderId);
    Q_ASSERT(id); // the room's messages carry sixteen bytes
    TInputSender sender = fSession.InputOf(*id, input.Number, fNames.value(input.SenderId));
    // Senders of other desktops are named by their index here: their ids go nowhere.
    if (sender.Name.isEmpty())
        sender.Name = QStringLiteral("room sender %1").arg(sender.Index);
    return sender;
}

void TDesktopRoom::Ordered(const TRoomInput& input)
{
    fSession.Receiver().Take(input.Action, 0, InputOf(input));
}

void TDesktopRoom::Replaced(const std::vector<TRoomInput>& inputs)
{
    TSceneReceiver& receiver = fSession.Receiver();
    receiver.Clear({{}, QStringLiteral("the room")});
    for (const TRoomInput& input : inputs)
        receiver.Take(input.Action, 0, InputOf(input));
    const std::optional<TDrawingId> drawing = TDrawingId::FromBytes(fRoom.DrawingId());
    if (fResumed && drawing == fSession.DrawingId())
        return;
    qCInfo(lcDesktopRoom).noquote() << QStringLiteral("in the room %1: its drawing holds %2 inputs")
                                           .arg(fName)
                                           .arg(inputs.size());
    if (fTakenJoining > 0)
        qCInfo(lcDesktopRoom) << "of" << fTakenJoining << "inputs made while it joined,"
                              << fUnnumberedJoining.size()
                              << "unnumbered go to the room now, its senders send the others again";
    fSession.Resume(*drawing, [this](const TSenderId& sender) { return Held(sender); });
    fResumed = true;
    for (const auto& [sender, action] : std::exchange(fUnnumberedJoining, {}))
        Publish(sender, action);
}
