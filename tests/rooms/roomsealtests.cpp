/*
 * Checks that sealed payloads have fixed bytes and open only unaltered, uncut, on their own topic,
 * under the same secret and once per receiver. A seal object carries state: its salt and counter
 * for sealing, and what it has opened on a topic for opening. Tests of damaged bytes therefore
 * take a new receiver for each try, while those of replay and order keep one throughout.
 */
#include "roomseal.h"

#include <gtest/gtest.h>

namespace {

const QByteArray Secret = QByteArrayLiteral("quendel test room secret");
const QString Topic = QStringLiteral("rooms/test");

// Known answers, computed apart from this code (HKDF-SHA256 and AES-256-GCM of Python's
// cryptography) from the layout in docs/rooms.md: the salt 01..08, counters 0 and 1.
TEST(RoomSeal, SealsTheKnownAnswers)
{
    // The salt is given because a seal made without one picks its own. Both calls below share this
    // object, so their order sets the counters.
    TRoomSeal seal(Secret, QByteArray::fromHex("0102030405060708"));
    // The layout is a byte 01, 8 of salt, a 4-byte big-endian counter, the ciphertext and a
    // 16-byte tag: 39 bytes for these 10 of text, 29 for the empty message.
    EXPECT_EQ(seal.Seal(Topic, QByteArrayLiteral("hello room")).toHex(),
              QByteArrayLiteral("010102030405060708000000005ff76ba97335a4973b7d51600d4f5da3525f9"
                                "efc1280c1228886"));
    EXPECT_EQ(seal.Seal(Topic, {}).toHex(),
              QByteArrayLiteral("0101020304050607080000000190fade06ad50bdee6939312f875c6700"));
}

TEST(RoomSeal, OpensWhatAnotherMemberSealed)
{
    TRoomSeal sender(Secret);
    TRoomSeal receiver(Secret);
    for (const QByteArray& message : {QByteArray(), QByteArray("a stroke"), QByteArray(70000, 'x')})
        EXPECT_EQ(receiver.Open(Topic, sender.Seal(Topic, message)), message);
}

TEST(RoomSeal, RestartedSenderUsesOtherNonces)
{
    // Both objects start at counter 0, so the salt alone must tell the headers apart; AES-GCM
    // loses its secrecy when a key and nonce repeat.
    const QByteArray first = TRoomSeal(Secret).Seal(Topic, "same");
    const QByteArray again = TRoomSeal(Secret).Seal(Topic, "same");
    EXPECT_NE(first.left(TRoomSeal::HeaderSize), again.left(TRoomSeal::HeaderSize));
    EXPECT_NE(first, again);
}

TEST(RoomSeal, RefusesEveryAlteredByte)
{
    TRoomSeal sender(Secret);
    const QByteArray sealed = sender.Seal(Topic, "a stroke");
    for (qsizetype i = 0; i < sealed.size(); ++i) {
        QByteArray altered = sealed;
        altered[i] = char(altered[i] ^ 0x01);
        // A new receiver has opened nothing, so it cannot be refusing a replay: the flipped bit is
        // the cause.
        EXPECT_FALSE(TRoomSeal(Secret).Open(Topic, altered)) << "byte " << i;
    }
}

TEST(RoomSeal, RefusesEveryTruncation)
{
    const QByteArray sealed = TRoomSeal(Secret).Seal(Topic, "a stroke");
    for (qsizetype size = 0; size < sealed.size(); ++size)
        EXPECT_FALSE(TRoomSeal(Secret).Open(Topic, sealed.left(size))) << "size " << size;
}

TEST(RoomSeal, RefusesAnotherTopicOrSecret)
{
    const QByteArray sealed = TRoomSeal(Secret).Seal(Topic, "a stroke");
    EXPECT_FALSE(TRoomSeal(Secret).Open(QStringLiteral("rooms/other"), sealed));
    EXPECT_FALSE(TRoomSeal("another room's secret").Open(Topic, sealed));
    // The same bytes do open here, so the refusals above come from the topic and the secret.
    EXPECT_TRUE(TRoomSeal(Secret).Open(Topic, sealed));
}

TEST(RoomSeal, RefusesReplaysAndOlderPayloadsOnATopic)
{
    TRoomSeal sender(Secret);
    TRoomSeal receiver(Secret);
    const QByteArray first = sender.Seal(Topic, "first");
    const QByteArray second = sender.Seal(Topic, "second");
    ASSERT_TRUE(receiver.Open(Topic, first));
    EXPECT_FALSE(receiver.Open(Topic, first));
    ASSERT_TRUE(receiver.Open(Topic, second));
    EXPECT_FALSE(receiver.Open(Topic, second));
    EXPECT_FALSE(receiver.Open(Topic, first));
}

TEST(RoomSeal, KeepsEachTopicsOrderApart)
{
    // MQTT keeps a sender's order per topic only: a later payload on one topic may come first.
    TRoomSeal sender(Secret);
    TRoomSeal receiver(Secret);
    const QString other = QStringLiteral("rooms/test/other");
    const QByteArray earlier = sender.Seal(Topic, "earlier");
    const QByteArray later = sender.Seal(other, "later");
    // Opened in the reverse of the order sealed: one order kept for all topics would make the
    // earlier payload look old and lose it.
    EXPECT_EQ(receiver.Open(other, later), QByteArray("later"));
    EXPECT_EQ(receiver.Open(Topic, earlier), QByteArray("earlier"));
}

} // namespace
