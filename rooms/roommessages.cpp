/*
 * Turns room messages and snapshots into bytes and back. Numbers are little-endian and fields
 * carry no tags, so an Encode and its Decode must keep the same order and widths. Decoding goes
 * through TReader, whose failure sticks, so several fields are read before one check, and bytes
 * that do not fit yield nothing instead of a partial result. A snapshot is a binary head with two
 * counted tables, followed by its inputs as a recording.
 */
#include "roommessages.h"

#include "recordingformat.h"

#include <QtEndian>

#include <algorithm>

namespace {

constexpr std::uint8_t SnapshotVersion = 1;
// Kind, desktop id, sequence, time.
constexpr qsizetype MessageHeaderSize = 1 + RoomIdSize + 8 + 8;
// Sender id and number in front of an input's action.
constexpr qsizetype InputHeaderSize = RoomIdSize + 8;
// Id, last number, bucket time and bucket level: 16 + 8 + 8 + 4 = 36 bytes. Must match what Encode
// writes for a sender, since Decode judges the count by it.
constexpr qsizetype SenderEntrySize = RoomIdSize + 8 + 8 + 4;
constexpr qsizetype DesktopEntrySize = RoomIdSize + 8;

template <typename T> void Append(QByteArray& bytes, T value)
{
    char raw[sizeof(T)];
    qToLittleEndian(value, raw);
    bytes.append(raw, sizeof(T));
}

// Reads the bytes in order; once anything is missing, every later read fails too.
class TReader
{
public:
    explicit TReader(const QByteArray& bytes) : fBytes(bytes) {}

    // Zero when the bytes run out, which only Ok tells from a zero that was read.
    template <typename T> T Take()
    {
        if (!Has(sizeof(T)))
            return T{};
        const T value = qFromLittleEndian<T>(fBytes.constData() + fOffset);
        fOffset += sizeof(T);
        return value;
    }
    QByteArray TakeBytes(qsizetype size)
    {
        if (!Has(size))
            return {};
        const QByteArray bytes = fBytes.mid(fOffset, size);
        fOffset += size;
        return bytes;
    }
    // Does not look at fOk: after a failed read it hands out what was left, so callers must check
    // Ok.
    QByteArray Rest()
    {
        const QByteArray rest = fBytes.mid(fOffset);
        fOffset = fBytes.size();
        return rest;
    }
    bool Ok() const { return fOk; }
    // Whether `count` entries of `size` bytes each can still be there.
    bool Holds(std::uint32_t count, qsizetype size) const
    {
        // Divides rather than multiplies, so a huge count cannot overflow. With 100 bytes left and
        // entries of 24, 4 fit and a count of 5 is refused.
        return fOk && qsizetype(count) <= (fBytes.size() - fOffset) / size;
    }

private:
    bool Has(qsizetype size)
    {
        fOk = fOk && fBytes.size() - fOffset >= size;
        return fOk;
    }

    // Not a copy: the array must outlive the reader.
    const QByteArray& fBytes;
    qsizetype fOffset = 0;
    bool fOk = true;
};

// Entries in the order of their ids, so that equal snapshots are equal bytes.
template <typename T> std::vector<QByteArray> SortedKeys(const QHash<QByteArray, T>& hash)
{
    std::vector<QByteArray> keys(hash.keyBegin(), hash.keyEnd());
    std::sort(keys.begin(), keys.end());
    return keys;
}

// An empty id becomes 16 zero bytes, which keeps the fields behind it in place. Other ids need at
// least RoomIdSize bytes: longer ones are cut, shorter ones are not filled up.
QByteArray NameBytes(const TRoomMessageName& name)
{
    QByteArray bytes =
        name.DesktopId.isEmpty() ? QByteArray(RoomIdSize, '\0') : name.DesktopId.left(RoomIdSize);
    Append<std::uint64_t>(bytes, name.Sequence);
    return bytes;
}

} // namespace

QByteArray TRoomMessage::Encode() const
{
    QByteArray bytes;
    bytes.reserve(MessageHeaderSize + InputHeaderSize + Input.Action.size());
    Append<std::uint8_t>(bytes, std::uint8_t(Kind));
    bytes += NameBytes(Name);
    Append<std::int64_t>(bytes, TimeMs);
    if (Kind == EKind::Input) {
        bytes += Input.SenderId;
        Append<std::uint64_t>(bytes, Input.Number);
        bytes += Input.Action;
    }
    return bytes;
}

std::optional<TRoomMessage> TRoomMessage::Decode(const QByteArray& bytes)
{
    TReader reader(bytes);
    TRoomMessage message;
    const auto kind = reader.Take<std::uint8_t>();
    message.Name.DesktopId = reader.TakeBytes(RoomIdSize);
    message.Name.Sequence = reader.Take<std::uint64_t>();
    message.TimeMs = reader.Take<std::int64_t>();
    // Sequence 0 names no message: Covers would take it as covered by any snapshot, since an
    // unknown desktop counts as 0 there.
    if (!reader.Ok() || message.Name.Sequence == 0)
        return std::nullopt;
    switch (EKind(kind)) {
    case EKind::Request:
        if (bytes.size() != MessageHeaderSize)
            return std::nullopt;
        message.Kind = EKind::Request;
        return message;
    case EKind::Input:
        message.Input.SenderId = reader.TakeBytes(RoomIdSize);
        message.Input.Number = reader.Take<std::uint64_t>();
        message.Input.Action = reader.Rest();
        if (!reader.Ok())
            return std::nullopt;
        return message;
    }
    return std::nullopt;
}

QByteArray TRoomSnapshot::Encode(std::int64_t nowMs) const
{
    QByteArray bytes;
    Append<std::uint8_t>(bytes, SnapshotVersion);
    bytes += DrawingId;
    bytes += NameBytes(Last);
    Append<std::uint32_t>(bytes, std::uint32_t(Desktops.size()));
    for (const QByteArray& id : SortedKeys(Desktops)) {
        bytes += id;
        Append<std::uint64_t>(bytes, Desktops.value(id));
    }
    Append<std::uint32_t>(bytes, std::uint32_t(Senders.size()));
    for (const QByteArray& id : SortedKeys(Senders)) {
        const TRoomSenderState state = Senders.value(id);
        bytes += id;
        Append<std::uint64_t>(bytes, state.LastNumber);
        Append<std::int64_t>(bytes, state.BucketTimeMs);
        Append<std::uint32_t>(bytes, state.BucketLevel);
    }
    bytes += EncodeRecordingHeader(nowMs);
    for (const TRoomInput& input : Inputs)
        bytes +=
            EncodeRecord({TRecordKind::RoomInput, 0, QString::fromLatin1(input.SenderId.toHex()),
                          input.Action, input.Number});
    return bytes;
}

std::optional<TRoomSnapshot> TRoomSnapshot::Decode(const QByteArray& bytes)
{
    TReader reader(bytes);
    TRoomSnapshot snapshot;
    if (reader.Take<std::uint8_t>() != SnapshotVersion)
        return std::nullopt;
    snapshot.DrawingId = reader.TakeBytes(RoomIdSize);
    snapshot.Last.DesktopId = reader.TakeBytes(RoomIdSize);
    snapshot.Last.Sequence = reader.Take<std::uint64_t>();
    // Undoes the zero bytes NameBytes writes for an empty id, so that "no message" reads back
    // equal to a default name.
    if (snapshot.Last.Sequence == 0)
        snapshot.Last.DesktopId.clear();
    const auto desktops = reader.Take<std::uint32_t>();
    // False also when an earlier read failed, so the head is checked here too, before a count from
    // the bytes drives a loop.
    if (!reader.Holds(desktops, DesktopEntrySize))
        return std::nullopt;
    for (std::uint32_t i = 0; i < desktops; ++i) {
        // Read in its own statement, because the order in which a call's arguments are evaluated
        // is not fixed. An id told twice keeps its last value.
        const QByteArray id = reader.TakeBytes(RoomIdSize);
        snapshot.Desktops.insert(id, reader.Take<std::uint64_t>());
    }
    const auto senders = reader.Take<std::uint32_t>();
    if (!reader.Holds(senders, SenderEntrySize))
        return std::nullopt;
    for (std::uint32_t i = 0; i < senders; ++i) {
        const QByteArray id = reader.TakeBytes(RoomIdSize);
        TRoomSenderState state;
        state.LastNumber = reader.Take<std::uint64_t>();
        state.BucketTimeMs = reader.Take<std::int64_t>();
        state.BucketLevel = reader.Take<std::uint32_t>();
        snapshot.Senders.insert(id, state);
    }
    if (!reader.Ok())
        return std::nullopt;
    QString error;
    const std::optional<TRecording> recording = ReadRecording(reader.Rest(), error);
    // A recording read with a warning is refused like one that cannot be read at all.
    if (!recording || !recording->Warning.isEmpty())
        return std::nullopt;
    for (const TRecordedEvent& event : recording->Events) {
        if (event.Kind != TRecordKind::RoomInput)
            continue;
        const QByteArray sender = QByteArray::fromHex(event.Sender.toLatin1());
        // fromHex skips characters that are not hex digits, so the size has to be checked after
        // it. Actions numbered 0 are never kept, so one found here spoils the whole snapshot.
        if (sender.size() != RoomIdSize || event.Number == 0)
            return std::nullopt;
        snapshot.Inputs.push_back({sender, event.Number, event.Action});
    }
    return snapshot;
}
