// The bytes of a room's messages and snapshots, as docs/rooms.md shows them, and what a reader
// refuses.
#include "roommessages.h"
#include "roomseal.h"
#include "uScene.h"

#include <gtest/gtest.h>

namespace {

// Each id repeats a byte of its own, so a field written in the wrong place stands out in the
// expected hex.
const QByteArray Desktop(RoomIdSize, '\x11');
const QByteArray Sender(RoomIdSize, '\x22');
const QByteArray Drawing(RoomIdSize, '\x33');
// Encodes to 12 bytes: the type, the colour 0xFFFF0000 as 0000ffff in little-endian order, and a
// point count of 0.
const QByteArray Red = EncodeAction({saStrokeColor, 0xFFFF0000, {}, 0});

// Kind keeps its default, which encodes as 01. The desktop's sequence 2 and the sender's number 3
// differ, so swapping them would change the bytes.
TRoomMessage Input()
{
    TRoomMessage message;
    message.Name = {Desktop, 2};
    message.TimeMs = 1765000000000;
    message.Input = {Sender, 3, Red};
    return message;
}

// The tables agree with each other: Last repeats the desktop's sequence 2, and the sender's number
// 3 is that of the one input.
TRoomSnapshot Snapshot()
{
    TRoomSnapshot snapshot;
    snapshot.DrawingId = Drawing;
    snapshot.Last = {Desktop, 2};
    snapshot.Desktops.insert(Desktop, 2);
    snapshot.Senders.insert(Sender, {3, 1765000000000, 1999000});
    snapshot.Inputs = {{Sender, 3, Red}};
    return snapshot;
}

std::string Hex(const QByteArray& bytes)
{
    return bytes.toHex().toStdString();
}

TEST(RoomMessages, TopicsComeFromTheSecretAndTheRoomsName)
{
    // Desktops meet only if they derive the same topic, so the result is pinned: a prefix and 16
    // bytes in hex, without the room's name.
    EXPECT_EQ(TRoomSeal::TopicBase("quendel test room secret", QStringLiteral("Room 4 physics"))
                  .toStdString(),
              "quendel/d4940efd4dd00aded760a56652f7ffdd");
}

TEST(RoomMessages, AnInputIsItsNameTimeSenderNumberAndAction)
{
    EXPECT_EQ(Hex(Input().Encode()), "01"
                                     "11111111111111111111111111111111"
                                     "0200000000000000"
                                     "00b232f29a010000"
                                     "22222222222222222222222222222222"
                                     "0300000000000000"
                                     "030000000000ffff00000000");
    EXPECT_EQ(TRoomMessage::Decode(Input().Encode())->Input, Input().Input);
}

TEST(RoomMessages, ARequestIsANameAndATime)
{
    // The request still carries the input's sender, number and action, yet its encoding must end
    // after the time, at 1 + 16 + 8 + 8 = 33 bytes.
    TRoomMessage request = Input();
    request.Kind = TRoomMessage::EKind::Request;
    EXPECT_EQ(Hex(request.Encode()), "02"
                                     "11111111111111111111111111111111"
                                     "0200000000000000"
                                     "00b232f29a010000");
    EXPECT_EQ(TRoomMessage::Decode(request.Encode())->Kind, TRoomMessage::EKind::Request);
}

TEST(RoomMessages, ASnapshotIsTheTablesThenARecording)
{
    // Encoding 500 ms after the input's time tells the recording's time (f4b3...) from the
    // sender's (00b2...).
    const QByteArray bytes = Snapshot().Encode(1765000000500);
    // Numbers are little-endian, and each table starts with a 4-byte count. In the recording's one
    // record, 3f000000 is 63, the length of what follows the next four bytes: 1 + 8 + 2 + 32 + 8 +
    // 12. The sender's id is text there, 32 hex digits, so its bytes 22 appear as 3232.
    EXPECT_EQ(Hex(bytes), "01"
                          "33333333333333333333333333333333"
                          "11111111111111111111111111111111"
                          "0200000000000000"
                          "01000000"
                          "11111111111111111111111111111111"
                          "0200000000000000"
                          "01000000"
                          "22222222222222222222222222222222"
                          "0300000000000000"
                          "00b232f29a010000"
                          "98801e00"
                          "514e444c5245430a"
                          "01000000"
                          "f4b332f29a010000"
                          "3f000000"
                          "0f3cac60"
                          "04"
                          "0000000000000000"
                          "2000"
                          "3232323232323232323232323232323232323232323232323232323232323232"
                          "0300000000000000"
                          "030000000000ffff00000000");
    const std::optional<TRoomSnapshot> read = TRoomSnapshot::Decode(bytes);
    // Ends the test if nothing was read, as the lines below dereference the result.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->DrawingId, Drawing);
    EXPECT_EQ(read->Last, Snapshot().Last);
    EXPECT_EQ(read->Desktops, Snapshot().Desktops);
    EXPECT_EQ(read->Senders, Snapshot().Senders);
    EXPECT_EQ(read->Inputs, Snapshot().Inputs);
}

TEST(RoomMessages, DamagedBytesAreRefused)
{
    const QByteArray input = Input().Encode();
    const QByteArray snapshot = Snapshot().Encode(0);
    // Each entry is true when the bytes were refused. The offsets follow the layouts above: 40
    // bytes end inside an input's sender id (bytes 33 to 48), its sequence is bytes 17 to 24, and
    // a snapshot's desktop count is bytes 41 to 44. The count written there is 268435455, while a
    // single entry of 24 bytes follows.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"an input cut in its header", !TRoomMessage::Decode(input.left(40))},
        {"a request with bytes after it", !TRoomMessage::Decode([] {
             TRoomMessage request = Input();
             request.Kind = TRoomMessage::EKind::Request;
             return request.Encode() + "x";
         }())},
        {"another kind", !TRoomMessage::Decode(QByteArray(1, '\x07') + input.mid(1))},
        {"sequence 0", !TRoomMessage::Decode(input.left(17) + QByteArray(8, '\0') + input.mid(25))},
        {"a snapshot of another version", !TRoomSnapshot::Decode('\x02' + snapshot.mid(1))},
        {"a snapshot cut in its records", !TRoomSnapshot::Decode(snapshot.chopped(1))},
        {"a snapshot claiming more desktops than it holds",
         !TRoomSnapshot::Decode(snapshot.left(41) + QByteArray("\xff\xff\xff\x0f", 4) +
                                snapshot.mid(45))},
    };
    for (const auto& [what, refused] : cases)
        EXPECT_TRUE(refused) << what;
}

} // namespace
