/*
 * Converts recorded events to bytes and back, and replays one event onto a scene. A file is a
 * fixed header followed by records, each a length, a checksum and a body, with numbers in
 * little-endian order. The reader walks the records by their lengths and checks a record's bounds
 * and checksum before it trusts the fields inside. Damage after a good header ends the walk but
 * keeps the events read so far, while a bad header yields no recording at all.
 */
#include "recordingformat.h"

#include "uScene.h"

#include <QtEndian>

#include <array>
#include <cstring>

namespace {

// CRC-32 (IEEE 802.3, as zlib computes it) of each record's body, so that a tail a power cut
// left filled with zeros or stale bytes is not taken for a record.
constexpr std::array<std::uint32_t, 256> crcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Eight steps push one byte through the polynomial, lowest bit first. For i = 128, seven
        // shifts leave 1 and the eighth step gives 0xEDB88320.
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

std::uint32_t crc32(const char* data, qsizetype size)
{
    static constexpr std::array<std::uint32_t, 256> table = crcTable();
    // Starting from 0 would leave c at 0 through leading zero bytes, so their number would not
    // show in the result.
    std::uint32_t c = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < size; ++i)
        c = table[(c ^ std::uint8_t(data[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

template <typename T> void append(QByteArray& bytes, T value)
{
    char buffer[sizeof(T)];
    qToLittleEndian(value, buffer);
    bytes.append(buffer, sizeof buffer);
}

// Does no bounds check: the caller must know that sizeof(T) bytes lie at offset.
template <typename T> T readAt(const QByteArray& bytes, qsizetype offset)
{
    return qFromLittleEndian<T>(bytes.constData() + offset);
}

} // namespace

QByteArray EncodeRecordingHeader(std::int64_t startedAtMs)
{
    QByteArray header(RecordingFormat::Magic, sizeof RecordingFormat::Magic);
    append<std::uint32_t>(header, RecordingFormat::Version);
    append<std::int64_t>(header, startedAtMs);
    return header;
}

QByteArray EncodeRecord(const TRecordedEvent& event)
{
    QByteArray sender = event.Sender.toUtf8();
    // The length field has 16 bits. Cutting the text to 65535 bytes first keeps the stored length
    // equal to the bytes that follow it.
    sender.truncate(0xFFFF);
    QByteArray body;
    body.reserve(RecordingFormat::MinBodySize + sender.size() + event.Action.size());
    append<std::uint8_t>(body, std::uint8_t(event.Kind));
    append<std::int64_t>(body, event.TimeMs);
    append<std::uint16_t>(body, std::uint16_t(sender.size()));
    body += sender;
    // The number sits between sender and action, and the kind alone tells a reader that it is
    // there. A room input with a 32-byte sender and a 100-byte action has a body of 11 + 32 + 8 +
    // 100 = 151 bytes.
    if (event.Kind == TRecordKind::RoomInput)
        append<std::uint64_t>(body, event.Number);
    if (event.Kind != TRecordKind::Clear)
        body += event.Action;

    QByteArray record;
    record.reserve(RecordingFormat::RecordPrefixSize + body.size());
    append<std::uint32_t>(record, std::uint32_t(body.size()));
    append<std::uint32_t>(record, crc32(body.constData(), body.size()));
    return record + body;
}

bool IsRecording(const QByteArray& bytes)
{
    return bytes.startsWith(QByteArray(RecordingFormat::Magic, sizeof RecordingFormat::Magic));
}

std::optional<TRecording> ReadRecording(const QByteArray& bytes, QString& error)
{
    using namespace RecordingFormat;
    if (!IsRecording(bytes)) {
        error = QStringLiteral("not a Quendel recording");
        return std::nullopt;
    }
    // Must come before the reads at 8 and 12, since the magic alone proves just 8 of the 20 header
    // bytes.
    if (bytes.size() < HeaderSize) {
        error = QStringLiteral("a Quendel recording whose header is cut off");
        return std::nullopt;
    }
    const std::uint32_t version = readAt<std::uint32_t>(bytes, 8);
    if (version != Version) {
        error = QStringLiteral("a recording of version %1, this program reads version %2")
                    .arg(version)
                    .arg(Version);
        return std::nullopt;
    }
    TRecording recording;
    recording.StartedAtMs = readAt<std::int64_t>(bytes, 12);

    qsizetype offset = HeaderSize;
    // Captures offset by reference, so the warning names the start of the record at which the loop
    // stopped.
    auto stop = [&](const QString& why) {
        recording.Warning = QStringLiteral("record %1 at byte %2 %3; the %1 records before it "
                                           "were read")
                                .arg(recording.Events.size())
                                .arg(offset)
                                .arg(why);
    };
    while (offset < bytes.size()) {
        const qsizetype left = bytes.size() - offset;
        // Guards the two prefix reads below: a 25-byte file leaves 5 bytes after the header, too
        // few for the 8-byte prefix.
        if (left < RecordPrefixSize) {
            stop(QStringLiteral("is cut off"));
            break;
        }
        const std::uint32_t length = readAt<std::uint32_t>(bytes, offset);
        // The lower bound makes the fixed fields at 0, 1 and 9 readable. It also stops a tail of
        // zeros, which the checksum would let through: length 0 with checksum 0 matches, because
        // the CRC of an empty body is 0.
        if (length < MinBodySize || length > MaxBodySize) {
            stop(QStringLiteral("is damaged (impossible length)"));
            break;
        }
        if (left - RecordPrefixSize < qsizetype(length)) {
            stop(QStringLiteral("is cut off"));
            break;
        }
        const char* body = bytes.constData() + offset + RecordPrefixSize;
        if (crc32(body, length) != readAt<std::uint32_t>(bytes, offset + 4)) {
            stop(QStringLiteral("is damaged (checksum)"));
            break;
        }
        // Borrows the body without copying it, so data is valid only while bytes is. What goes
        // into the event below is copied out.
        const QByteArray data = QByteArray::fromRawData(body, length);
        const std::uint8_t kind = readAt<std::uint8_t>(data, 0);
        // The checksum says the record is whole: one of a kind added later is passed over.
        if (kind < std::uint8_t(TRecordKind::Action) ||
            kind > std::uint8_t(TRecordKind::RoomInput)) {
            ++recording.UnknownRecords;
            offset += RecordPrefixSize + length;
            continue;
        }
        const std::uint16_t senderSize = readAt<std::uint16_t>(data, 9);
        const qsizetype numberSize = kind == std::uint8_t(TRecordKind::RoomInput) ? 8 : 0;
        // A matching checksum does not prove that the inner lengths agree. A room input of length
        // 20 with a 5-byte sender needs 11 + 5 + 8 = 24 bytes and stops here; otherwise the
        // action's size below would be negative.
        if (MinBodySize + senderSize + numberSize > qsizetype(length)) {
            stop(QStringLiteral("is damaged (a sender longer than the record)"));
            break;
        }
        TRecordedEvent event;
        event.Kind = TRecordKind(kind);
        event.TimeMs = readAt<std::int64_t>(data, 1);
        event.Sender = QString::fromUtf8(body + MinBodySize, senderSize);
        // For a room input with a 32-byte sender the action starts at 11 + 32 + 8 = 51, and its
        // number lies just before, at 43.
        const qsizetype actionAt = MinBodySize + senderSize + numberSize;
        if (numberSize > 0)
            event.Number = readAt<std::uint64_t>(data, actionAt - numberSize);
        if (event.Kind != TRecordKind::Clear)
            event.Action = QByteArray(body + actionAt, length - actionAt);
        recording.Events.push_back(std::move(event));
        offset += RecordPrefixSize + length;
    }
    return recording;
}

void ApplyRecordedEvent(const TRecordedEvent& event, TScene& scene)
{
    if (event.Kind == TRecordKind::Laser || event.Kind == TRecordKind::RoomInput)
        return;
    if (event.Kind == TRecordKind::Clear) {
        scene.Clear();
        return;
    }
    TMemoryStream stream(event.Action);
    TSceneAction action;
    try {
        // Decodes into a local action, so a stream that throws halfway leaves the scene untouched.
        TScene::ActionFromStream(action, stream);
    } catch (const EActionStreamError&) {
        return;
    }
    scene.AddAction(action);
}
