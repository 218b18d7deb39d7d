#pragma once

#include "drawingsession.h"
#include "room.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

// A desktop's session in a room (docs/rooms.md): the room is one more source and one more
// listener of the session. What the session's own senders send is published to the room,
// numbered in the room's count, instead of being applied; what the room orders, everyone's, is
// applied to the scene through the receiver, so that the scene's listeners (mirrors, recorder)
// hear of it as of anything else; and the session tells its senders what the room holds of them.
// Lives on the UI thread, with the session.
class TDesktopRoom : public QObject, private TInputRelay
{
    Q_OBJECT

public:
    TDesktopRoom(TRoomSettings settings, TDrawingSession& session, QObject* parent = nullptr);
    ~TDesktopRoom() override;

    // Leaves the room: the session applies its senders' inputs itself again, on the drawing as
    // the room left it (or, when the room's drawing never came, on the desktop's own, with the
    // unnumbered inputs that waited for it). This object goes once the room has left its drawing
    // with the broker.
    void Leave();

    const TRoom& Room() const { return fRoom; }
    const QString& Name() const { return fName; }
    // What another desktop needs to join: shown to people, never logged.
    const QString& JoinLine() const { return fJoinLine; }

Q_SIGNALS:
    void StateChanged(TRoom::EState state);

private:
    void Relay(const TInputSender& sender, const QByteArray& action) override;
    // Publishes one input of this desktop's senders, numbered in the room's count.
    void Publish(const TInputSender& sender, const QByteArray& action);
    std::uint64_t Held(const TSenderId& sender) const override;
    void Ordered(const TRoomInput& input);
    void Replaced(const std::vector<TRoomInput>& inputs);
    TInputSender InputOf(const TRoomInput& input);

    TDrawingSession& fSession;
    const QString fName;
    const QString fJoinLine;
    TRoom fRoom;
    // The room's numbers given to the inputs of senders that do not number theirs.
    QHash<QByteArray, std::uint64_t> fNumbered;
    // How this desktop's senders name themselves; the others are known by index only.
    QHash<QByteArray, QString> fNames;
    // Whether the session has its senders numbering in the room's drawing yet.
    bool fResumed = false;
    bool fLeft = false;
    // Inputs taken while joining: the numbered ones come again once the senders hear of the
    // room's drawing; the unnumbered ones, which nobody sends twice, wait here, in order.
    std::uint64_t fTakenJoining = 0;
    std::vector<std::pair<TInputSender, QByteArray>> fUnnumberedJoining;
};
