#pragma once

#include <QByteArray>
#include <QHash>

#include <cstdint>
#include <optional>
#include <vector>

// What a room's members say to each other, before sealing (docs/rooms.md): the messages of the
// action topic, whose order the broker sets, and the snapshot of the room's drawing.

inline constexpr qsizetype RoomIdSize = 16;

// One sender's numbered action, as the room orders it. Number 0: an action that is never kept
// nor numbered (a laser pointer's move).
struct TRoomInput
{
    QByteArray SenderId; // RoomIdSize bytes
    std::uint64_t Number = 0;
    QByteArray Action; // an action stream (docs/protocol.md 7.2)

    friend bool operator==(const TRoomInput&, const TRoomInput&) = default;
};

// Names a message of the action topic: its publishing desktop and that desktop's count.
struct TRoomMessageName
{
    QByteArray DesktopId; // RoomIdSize bytes; empty: no message
    std::uint64_t Sequence = 0;

    friend bool operator==(const TRoomMessageName&, const TRoomMessageName&) = default;
};

struct TRoomMessage
{
    enum class EKind : std::uint8_t
    {
        Input = 1,   // a sender's action
        Request = 2, // "a snapshot, please": a joiner, or a member that missed messages
    };

    EKind Kind = EKind::Input;
    TRoomMessageName Name;
    // The publisher's wall clock, in milliseconds since 1970: what a sender's flood limit counts.
    std::int64_t TimeMs = 0;
    TRoomInput Input; // Kind Input

    QByteArray Encode() const;
    // Nothing when the bytes are not such a message.
    static std::optional<TRoomMessage> Decode(const QByteArray& bytes);
};

// What the room knows of a sender: its last number, and its flood allowance as of the time of
// its last input (in thousandths of an input).
struct TRoomSenderState
{
    std::uint64_t LastNumber = 0;
    std::int64_t BucketTimeMs = 0;
    std::uint32_t BucketLevel = 0;

    friend bool operator==(const TRoomSenderState&, const TRoomSenderState&) = default;
};

// The room's drawing up to one message of its order: the inputs since the last clear and what
// every desktop and sender had come to by then.
struct TRoomSnapshot
{
    QByteArray DrawingId; // RoomIdSize bytes
    TRoomMessageName Last;
    QHash<QByteArray, std::uint64_t> Desktops; // each desktop's last sequence
    QHash<QByteArray, TRoomSenderState> Senders;
    std::vector<TRoomInput> Inputs;

    // Whether the order up to this snapshot takes in the message `name`.
    bool Covers(const TRoomMessageName& name) const
    {
        return Desktops.value(name.DesktopId, 0) >= name.Sequence;
    }

    QByteArray Encode(std::int64_t nowMs) const;
    static std::optional<TRoomSnapshot> Decode(const QByteArray& bytes);
};
