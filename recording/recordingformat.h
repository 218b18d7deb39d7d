#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class TScene;

// A recording: every action a desktop applied, in order, with when it arrived and who sent it,
// every clear an unpairing caused and every laser pointer's move it showed. The bytes are described
// in docs/recording.md.
namespace RecordingFormat {
inline constexpr char Magic[8] = {'Q', 'N', 'D', 'L', 'R', 'E', 'C', '\n'};
inline constexpr std::uint32_t Version = 1;
// Magic, version, and the wall-clock time the recording started.
inline constexpr qsizetype HeaderSize = 8 + 4 + 8;
// Length and checksum in front of each record's body.
inline constexpr qsizetype RecordPrefixSize = 4 + 4;
// Kind, time and the sender's length: the smallest body.
inline constexpr qsizetype MinBodySize = 1 + 8 + 2;
// Far above any action a desktop accepts; a larger length means a damaged file.
inline constexpr std::uint32_t MaxBodySize = 256u << 20;
} // namespace RecordingFormat

enum class TRecordKind : std::uint8_t
{
    Action = 1, // a drawing action a desktop applied
    Clear = 2,  // the drawing cleared because a peer unpaired
    Laser = 3,  // a laser pointer's move a desktop showed: never part of the drawing
    // An input of a room's drawing (docs/rooms.md): a sender's numbered action, which its
    // sender's pen applies. A plain replay leaves it out.
    RoomInput = 4,
};

struct TRecordedEvent
{
    TRecordKind Kind = TRecordKind::Action;
    std::int64_t TimeMs = 0; // since the recording started
    // The sending profile's text, the unpairing manager's text, or a room input's sender id in
    // 32 lowercase hex digits.
    QString Sender;
    QByteArray Action;        // the action stream (Kinds Action, Laser and RoomInput)
    std::uint64_t Number = 0; // a room input's number in its sender's count

    friend bool operator==(const TRecordedEvent&, const TRecordedEvent&) = default;
};

struct TRecording
{
    std::int64_t StartedAtMs = 0; // milliseconds since 1970-01-01 UTC
    std::vector<TRecordedEvent> Events;
    // Whole records of kinds this program does not know (written by a later one), left out.
    std::size_t UnknownRecords = 0;
    // Empty when the file ends with a whole record; else where reading stopped and why.
    QString Warning;
};

QByteArray EncodeRecordingHeader(std::int64_t startedAtMs);
QByteArray EncodeRecord(const TRecordedEvent& event);

// Whether bytes begin like a recording (only the magic is looked at).
bool IsRecording(const QByteArray& bytes);
// Every whole record of a file's bytes. A torn or damaged tail ends the reading with a Warning;
// a whole record of a kind not known here is counted and passed over; nothing (with error set)
// when the bytes have no recording header of a version we know.
std::optional<TRecording> ReadRecording(const QByteArray& bytes, QString& error);

// What a desktop did to its drawing for event: applies the action, or clears. An action that
// does not decode is left out, as a desktop leaves it out; a laser's move changes nothing.
void ApplyRecordedEvent(const TRecordedEvent& event, TScene& scene);
