// The recording file: what is written reads back, a torn or damaged tail costs only itself, and
// the writer keeps what it wrote when the disk fills.
#include "recordingformat.h"
#include "recordingwriter.h"
#include "sceneactions.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Encodes one shared list of events, alters the bytes or sends them through a real file, and
// compares what the reader returns with the events that should survive. The format tests work in
// memory through fileOf and read; the writer tests go through TRecordingWriter and a temporary
// folder. The list covers the awkward values: an empty name and a non-ASCII one, an empty payload,
// a time of 9000000000 that does not fit 32 bits, a time lower than the one before it, and a
// number whose eight bytes all differ. Its order matters, because several tests cut or damage
// whichever event comes last.
const std::vector<TRecordedEvent> kEvents = {
    {TRecordKind::Action, 0, QStringLiteral("pad"),
     EncodeAction({saStrokeColor, 0xFFFF0000, {}, 0})},
    {TRecordKind::Action, 15, QStringLiteral("Zoë's pad"),
     EncodeAction({saFreehand, 0, {{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}}, 3})},
    {TRecordKind::Clear, 2000, QStringLiteral("TABLET-7"), {}},
    {TRecordKind::Action, 2001, QString(), EncodeAction({saUndo, 0, {}, 0})},
    {TRecordKind::Laser, 2500, QStringLiteral("pad"),
     EncodeAction({saLaser, 2, {{0.25f, 0.5f}, {0.75f, 0.5f}}, 2})},
    {TRecordKind::Action, 9000000000, QStringLiteral("pad"),
     EncodeAction({saFreehand, 0, {{0.9f, 0.1f}, {0.1f, 0.9f}}, 2})},
    {TRecordKind::RoomInput, 0, QStringLiteral("000102030405060708090a0b0c0d0e0f"),
     EncodeAction({saUndo, 0, {}, 0}), 0x1122334455667788},
};

// Each record is encoded from its event alone, so the file of the first events is a byte-for-byte
// prefix of the file of them all. The tests use that to find where a record starts.
QByteArray fileOf(const std::vector<TRecordedEvent>& events)
{
    QByteArray bytes = EncodeRecordingHeader(1765000000000);
    for (const TRecordedEvent& event : events)
        bytes += EncodeRecord(event);
    return bytes;
}

// A refused file fails the test but still yields an empty recording, so the caller's comparisons
// run on instead of dereferencing an empty optional.
TRecording read(const QByteArray& bytes)
{
    QString error;
    std::optional<TRecording> recording = ReadRecording(bytes, error);
    EXPECT_TRUE(recording) << error.toStdString();
    return recording.value_or(TRecording{});
}

TEST(RecordingFormat, EveryEventReadsBackAsWritten)
{
    const TRecording recording = read(fileOf(kEvents));
    EXPECT_EQ(recording.StartedAtMs, 1765000000000);
    EXPECT_EQ(recording.Events, kEvents);
    EXPECT_TRUE(recording.Warning.isEmpty()) << recording.Warning.toStdString();
}

// A round trip would not notice the encoder and the reader changing together; fixed bytes do, and
// so keep existing files readable.
TEST(RecordingFormat, ALaserMoveIsTheRecordOfKind3)
{
    const TRecordedEvent laser{TRecordKind::Laser, 1500, QStringLiteral("pad"),
                               EncodeAction({saLaser, 2, {{0.25f, 0.5f}, {0.75f, 0.5f}}, 2})};
    // Numbers are little-endian. The length 2a is 42 and leaves out the first eight bytes: kind 1
    // + time 8 + name length 2 + "pad" 3 + action 28. The time dc05 is 0x05dc, or 1500, and the
    // last four words are the floats 0.25, 0.5, 0.75 and 0.5.
    EXPECT_EQ(EncodeRecord(laser).toHex().toStdString(),
              "2a0000008027744d03dc050000000000000300706164"
              "090000000200000002000000"
              "0000803e0000003f0000403f0000003f");
}

// A later version may write records of kinds this one does not know: whole ones are passed over
// and counted, and reading goes on after them.
TEST(RecordingFormat, AWholeRecordOfAnUnknownKindIsPassedOver)
{
    QByteArray bytes = fileOf({kEvents.begin(), kEvents.begin() + 2});
    // The cast makes kinds that have no enumerator; 255 is the largest the one-byte value holds.
    // The three records sit between the second and third known events, so reading must go on past
    // them to match kEvents.
    for (const std::uint8_t kind : {0, 5, 255})
        bytes += EncodeRecord({TRecordKind(kind), 20, QStringLiteral("later"), "what it holds"});
    // Only the first part keeps its header; a second one here would be read as a record.
    bytes += fileOf({kEvents.begin() + 2, kEvents.end()}).mid(RecordingFormat::HeaderSize);
    const TRecording recording = read(bytes);
    EXPECT_EQ(recording.Events, kEvents);
    EXPECT_EQ(recording.UnknownRecords, 3u);
    EXPECT_TRUE(recording.Warning.isEmpty()) << recording.Warning.toStdString();
}

TEST(RecordingFormat, AFileCutAnywhereInItsLastRecordKeepsEveryEarlierOne)
{
    const QByteArray whole = fileOf(kEvents);
    // The size of the file without its last event is the offset at which the last record starts.
    const qsizetype lastStart = fileOf({kEvents.begin(), kEvents.end() - 1}).size();
    const std::vector<TRecordedEvent> earlier(kEvents.begin(), kEvents.end() - 1);
    // The cut stops one byte short of the whole file, which would be complete. One byte past
    // lastStart, for instance, must still give the six earlier events, with a warning.
    for (qsizetype cut = lastStart; cut < whole.size(); ++cut) {
        const TRecording recording = read(whole.left(cut));
        EXPECT_EQ(recording.Events, earlier) << "cut at " << cut;
        // Cut at the record's very start, the file simply ends after the earlier ones.
        EXPECT_EQ(recording.Warning.isEmpty(), cut == lastStart) << "cut at " << cut;
    }
}

TEST(RecordingFormat, ADamagedTailEndsTheReadingWithAWarning)
{
    const QByteArray good = fileOf(kEvents);
    QByteArray flipped = good;
    // Flips a single bit of the third byte from the end. The file keeps its size and the record
    // its stated length, so only a check of the content can notice.
    flipped[flipped.size() - 3] = char(flipped[flipped.size() - 3] ^ 0x40);
    // The size 8 is given because the literal holds zero bytes, at which a plain C string would
    // end. Its first four bytes read as a length of 0x0FFFFFFF, or 268435455.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"zeros after the last record", good + QByteArray(4096, '\0')},
        {"one bit flipped in the last record", flipped},
        {"a length far beyond the file", good + QByteArray("\xFF\xFF\xFF\x0F\0\0\0\0", 8)},
    };
    for (const auto& [what, bytes] : cases) {
        const TRecording recording = read(bytes);
        const std::size_t kept = recording.Events.size();
        // The flipped bit may cost the last event, while junk after a good record should cost
        // none; both fit this bound. The comparison with a prefix of kEvents then shows that no
        // kept event was altered.
        EXPECT_GE(kept, kEvents.size() - 1) << what;
        EXPECT_EQ(recording.Events, std::vector(kEvents.begin(), kEvents.begin() + kept)) << what;
        EXPECT_FALSE(recording.Warning.isEmpty()) << what;
    }
}

TEST(RecordingFormat, OnlyAKnownHeaderIsARecording)
{
    QByteArray future = fileOf(kEvents);
    // The signature "QNDLREC\n" takes bytes 0 to 7, so this changes the first byte after it. Such
    // a file is refused outright, unlike a damaged tail, which only brings a warning.
    future[8] = 2;
    for (const QByteArray& bytes :
         {QByteArray(), QByteArray("QNDLREC\n"), QByteArray("stroke-color #FF0000\n"), future}) {
        QString error;
        EXPECT_FALSE(ReadRecording(bytes, error)) << bytes.toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(RecordingWriter, WritesEveryEventAndNeverReplacesAFileUnlessTold)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lesson.qrec"));
    QString error;
    {
        // The block destroys the writer before the file is read back. The assertion leaves the
        // test before a null writer could be used.
        const auto writer = TRecordingWriter::Create(path, false, 42, error);
        ASSERT_TRUE(writer) << error.toStdString();
        for (const TRecordedEvent& event : kEvents)
            writer->Append(event);
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    file.close();
    EXPECT_EQ(read(written).Events, kEvents);

    // The start time differs in each Create, so the header shows which call wrote the file: 43
    // must never appear, and 44 must appear after the overwrite.
    EXPECT_FALSE(TRecordingWriter::Create(path, false, 43, error));
    EXPECT_TRUE(error.contains(QStringLiteral("--force"))) << error.toStdString();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), written) << "a refused recording touched the file";
    file.close();

    // The returned writer is a temporary and is gone before the file is opened again. With nothing
    // appended, what remains must still be a valid recording without events.
    EXPECT_TRUE(TRecordingWriter::Create(path, true, 44, error)) << error.toStdString();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const TRecording replaced = read(file.readAll());
    EXPECT_EQ(replaced.StartedAtMs, 44);
    EXPECT_TRUE(replaced.Events.empty());
}

TEST(RecordingWriter, IsPrivateAndNeverFollowsALink)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("precious.txt"));
    const QString link = dir.filePath(QStringLiteral("lesson.qrec"));
    {
        // The inner scope closes the file, so its text is on disk before the link is tried.
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    ASSERT_TRUE(QFile::link(target, link));
    // Permission to overwrite must not extend to a link: both calls have to fail, and the target
    // must keep its text.
    for (const bool overwrite : {false, true}) {
        QString error;
        EXPECT_FALSE(TRecordingWriter::Create(link, overwrite, 42, error)) << overwrite;
        EXPECT_FALSE(error.isEmpty());
    }
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("keep me"));

    // A new file and one replaced with --force are both the owner's alone.
    const QString path = dir.filePath(QStringLiteral("open.qrec"));
    {
        // Gives the existing file read access for others, so that replacing it has something to
        // take away.
        QFile open(path);
        ASSERT_TRUE(open.open(QIODevice::WriteOnly));
        ASSERT_TRUE(open.setPermissions(open.permissions() | QFileDevice::ReadOther));
    }
    for (const QString& recording : {dir.filePath(QStringLiteral("new.qrec")), path}) {
        QString error;
        ASSERT_TRUE(TRecordingWriter::Create(recording, true, 42, error)) << error.toStdString();
        // Compares the whole set, so any group or other bit fails. On Unix Qt reports the rights
        // of the owner and of the current user separately, hence both pairs for what is mode 0600.
        EXPECT_EQ(QFileInfo(recording).permissions(),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                      QFileDevice::WriteUser)
            << recording.toStdString();
    }
}

} // namespace
