// The byte encoding of one action, and how the decoder copes with bytes that are not one.
#include "sceneactions.h"
#include "uScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Pins the wire form of a scene action from both sides: expected bytes are spelled as hex text and
// compared with what the encoder gives, then streams are decoded and the filled action is checked.
// An action is a 12-byte header of three little-endian 32-bit words (type, low half of Data, point
// count) followed by its points, 8 bytes each, or 12 for ink and eraser pieces, which add a
// pressure. The decoding tests look at the stream position as well as the action, since the
// decoder has to stop right behind the action it read. The rejection test uses a stream that
// reports over-long reads, so lengths must be checked before bytes are asked for.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// A stream that fails the test when anyone asks it for bytes it does not have.
class TStrictStream final : public TStream
{
public:
    explicit TStrictStream(QByteArray bytes) : fInner(std::move(bytes)) {}
    std::int64_t Size() const override { return fInner.Size(); }
    std::int64_t Position() const override { return fInner.Position(); }
    void SetPosition(std::int64_t position) override { fInner.SetPosition(position); }
    std::int64_t Read(void* buffer, std::int64_t count) override
    {
        // A non-fatal check: the failure is recorded and the read still goes to the inner stream,
        // so the decoder's reaction to a short read can be seen too.
        EXPECT_LE(count, fInner.Remaining()) << "read past the end of the data";
        return fInner.Read(buffer, count);
    }
    std::int64_t Write(const void* buffer, std::int64_t count) override
    {
        return fInner.Write(buffer, count);
    }

private:
    TMemoryStream fInner;
};

struct EncodingCase
{
    const char* name;
    TSceneAction action;
    const char* bytes;
};

// The count is passed apart from the points so that a test can make the two disagree, as with 512
// points of which 3 count.
TSceneAction freehand(std::vector<TPointF> points, std::uint32_t count)
{
    return {saFreehand, 0, std::move(points), count};
}

TSceneAction ink(TSceneActionType type, std::uint32_t flags, std::vector<TPointF> points,
                 std::vector<float> pressures)
{
    // Taken before the move: a braced list is evaluated left to right, so calling size() in the
    // fourth place would see a vector already moved from.
    const auto count = std::uint32_t(points.size());
    return {type, flags, std::move(points), count, std::move(pressures)};
}

TEST(ActionStream, EncodesByteExact)
{
    std::vector<TPointF> long512(512, TPointF{0.5f, 0.25f});
    // Worked example: Data 0x123456789ABCDEF0 keeps its low half 9ABCDEF0, which goes out lowest
    // byte first as f0debc9a. Coordinates are IEEE floats in the same byte order, so 0.25
    // (0x3E800000) becomes 0000803e.
    const EncodingCase cases[] = {
        {"clear", {saClear, 0, {}, 0}, "040000000000000000000000"},
        {"opaque red stroke colour",
         {saStrokeColor, 0xFFFF0000, {}, 0},
         "030000000000ffff00000000"},
        {"pen width 3", {saPenWidth, 3, {}, 0}, "060000000300000000000000"},
        {"upper half of Data is not sent",
         {saFillColor, 0x12345678'9ABCDEF0, {}, 0},
         "02000000f0debc9a00000000"},
        {"two-point stroke", freehand({{0.25f, 0.5f}, {0.75f, 0.5f}}, 2),
         "010000000000000002000000"
         "0000803e0000003f"
         "0000403f0000003f"},
        {"only the counted points of a longer array", freehand(long512, 3),
         "010000000000000003000000"
         "0000003f0000803e0000003f0000803e0000003f0000803e"},
        {"ink piece that begins and ends its stroke",
         ink(saInk, ifBegins | ifEnds, {{0.25f, 0.5f}, {0.75f, 0.5f}}, {0.5f, 1.0f}),
         "070000000300000002000000"
         "0000803e0000003f0000003f"
         "0000403f0000003f0000803f"},
        {"eraser piece in the middle of its stroke, a missing pressure sent as 1",
         ink(saEraser, 0, {{0.5f, 0.25f}, {0.5f, 0.75f}}, {0.25f}),
         "080000000000000002000000"
         "0000003f0000803e0000803e"
         "0000003f0000403f0000803f"},
        {"laser whose pointer lifted: points of 8 bytes",
         {saLaser, 2, {{0.5f, 0.25f}}, 1},
         "090000000200000001000000"
         "0000003f0000803e"},
    };
    for (const EncodingCase& c : cases)
        EXPECT_EQ(EncodeAction(c.action).toHex(), hex(c.bytes).toHex()) << c.name;
}

TEST(ActionStream, WritesAtThePositionAndMovesIt)
{
    TMemoryStream stream(QByteArray("prefix"));
    // Position 6 is just behind the prefix, so one bare header of 12 bytes must end at 18 and
    // leave the prefix untouched.
    stream.SetPosition(6);
    TScene::ActionToStream({saUndo, 0, {}, 0}, stream);
    EXPECT_EQ(stream.Position(), 18);
    EXPECT_EQ(stream.Bytes(), QByteArray("prefix") + hex("050000000000000000000000"));
}

TEST(ActionStream, RoundTripsWithDataSignExtended)
{
    struct Case
    {
        std::uint64_t sent;
        std::uint64_t received;
    };
    // Bit 31 of the sent word fills the upper half on arrival: 0xFF008000 comes back with all
    // upper bits set, while 0x7FFFFFFF stays as it is. Whatever the sender had in the upper half
    // is lost, so 0xABCD000000000002 arrives as 2.
    const Case cases[] = {
        {0, 0},
        {5, 5},
        {0x7FFFFFFF, 0x7FFFFFFF},
        {0xFF008000, 0xFFFFFFFF'FF008000},
        {0xFFFFFFFF, 0xFFFFFFFF'FFFFFFFF},
        {0xABCD0000'00000002, 2},
    };
    for (const Case& c : cases) {
        const TSceneAction sent = freehand({{0.1f, 0.2f}, {-3.5f, 1e30f}, {0, 1}}, 3);
        TSceneAction withData = sent;
        withData.Data = c.sent;
        TMemoryStream stream(EncodeAction(withData));
        TSceneAction received;
        TScene::ActionFromStream(received, stream);
        EXPECT_EQ(received.Action, saFreehand);
        EXPECT_EQ(received.Data, c.received) << std::hex << c.sent;
        EXPECT_EQ(received.PointCount, 3u);
        EXPECT_EQ(received.Points, sent.Points);
        EXPECT_EQ(stream.Position(), stream.Size());
    }
}

TEST(ActionStream, RoundTripsPressuresBitForBit)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const TSceneActionType type : {saInk, saEraser}) {
        const TSceneAction sent =
            ink(type, ifEnds, {{0.1f, 0.2f}, {-3.5f, 1e30f}, {0, 1}}, {0.0f, nan, 7.5f});
        TMemoryStream stream(EncodeAction(sent));
        // Starts out as a filled freehand action, so a type, point or count left over from before
        // would show up in the checks.
        TSceneAction received = freehand({{9, 9}}, 1);
        TScene::ActionFromStream(received, stream);
        EXPECT_EQ(received.Action, type);
        EXPECT_EQ(received.Data, std::uint64_t(ifEnds));
        EXPECT_EQ(received.Points, sent.Points);
        ASSERT_EQ(received.Pressures.size(), 3u);
        EXPECT_EQ(received.Pressures[0], 0.0f);
        // NaN is unequal even to itself, which is why the pressures are checked one by one and not
        // as whole vectors.
        EXPECT_TRUE(std::isnan(received.Pressures[1]));
        EXPECT_EQ(received.Pressures[2], 7.5f) << "kept as sent; the width rule clamps it";
        EXPECT_EQ(stream.Position(), 12 + 3 * 12);
    }
}

TEST(ActionStream, TypeIsTheLowestByteOfItsWord)
{
    // The upper three bytes are ignored: 0600ffff still decodes as a pen width. Values such as 10
    // and 255 are handed on as numbers and do not make the decoder throw.
    const std::pair<const char*, int> cases[] = {
        {"01010000", saFreehand}, {"0a000000", 10}, {"ff000000", 255}, {"0600ffff", saPenWidth}};
    for (const auto& [word, type] : cases) {
        // Eight zero bytes complete the header with Data 0 and count 0, so no points are expected
        // after it.
        TMemoryStream stream(hex(word) + hex("0000000000000000"));
        TSceneAction action;
        TScene::ActionFromStream(action, stream);
        EXPECT_EQ(int(action.Action), type) << word;
    }
}

TEST(ActionStream, DecodesOneActionAndLeavesTheRest)
{
    TMemoryStream stream(EncodeAction({saPenWidth, 9, {}, 0}) + EncodeAction({saUndo, 0, {}, 0}));
    TSceneAction first;
    TScene::ActionFromStream(first, stream);
    EXPECT_EQ(first.Action, saPenWidth);
    EXPECT_EQ(stream.Position(), 12);
}

TEST(ActionStream, ReplacesPointsOfTheActionItFills)
{
    // Forty old points against one incoming: appending, or overwriting only the front, would leave
    // a size other than 1.
    TSceneAction action = freehand(std::vector<TPointF>(40, TPointF{9, 9}), 40);
    TMemoryStream stream(EncodeAction(freehand({{1, 2}}, 1)));
    TScene::ActionFromStream(action, stream);
    ASSERT_EQ(action.Points.size(), 1u);
    EXPECT_EQ(action.Points[0], (TPointF{1, 2}));
}

// Points are copied straight out of a stream that holds them in memory, and read through the
// stream otherwise (also when they lie at an address no point may start at): all alike.
TEST(ActionStream, DecodesAlikeFromMemoryAtAnyOffsetAndThroughReads)
{
    std::vector<TPointF> points;
    for (int i = 0; i < 300; ++i)
        points.push_back({float(i) / 300.0f, 1.0f - float(i) / 600.0f});
    const QByteArray encoded = EncodeAction(freehand(points, 300));
    // Leads of 0 to 3 bytes put the points at every remainder modulo 4, the usual alignment of a
    // float. The two bytes added at the end must stay unread.
    for (int lead = 0; lead < 4; ++lead) {
        const QByteArray bytes = QByteArray(lead, '\x7f') + encoded + hex("aabb");
        TMemoryStream memory(bytes);
        TStrictStream reads(bytes);
        for (TStream* stream : {static_cast<TStream*>(&memory), static_cast<TStream*>(&reads)}) {
            stream->SetPosition(lead);
            TSceneAction action;
            TScene::ActionFromStream(action, *stream);
            EXPECT_EQ(action.PointCount, 300u) << "lead " << lead;
            EXPECT_EQ(action.Points, points) << "lead " << lead;
            EXPECT_EQ(stream->Position(), lead + encoded.size()) << "lead " << lead;
        }
    }
}

TEST(ActionStream, RejectsWhatIsNotOneWholeAction)
{
    const QByteArray twoPoints = EncodeAction(freehand({{0.25f, 0.5f}, {0.75f, 0.5f}}, 2));
    // The huge counts guard the size arithmetic: 0x80000000 points times 8 or 12 bytes is 0 modulo
    // 2^32, so a product kept in 32 bits would seem to fit. Ink with 8 bytes a point has 16 bytes
    // where two points need 24.
    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty", {}},
        {"shorter than the header", hex("0100000000000000020000")},
        {"one byte short of its points", twoPoints.left(twoPoints.size() - 1)},
        {"count of $80000000", hex("010000000000000000000080") + twoPoints.mid(12)},
        {"count of $FFFFFFFF", hex("0100000000000000ffffffff") + twoPoints.mid(12)},
        {"count far beyond the bytes present", hex("010000000000000000ffff7f") + twoPoints.mid(12)},
        {"ink with 8 bytes a point", hex("070000000300000002000000") + twoPoints.mid(12)},
        {"eraser with 8 bytes a point", hex("080000000300000002000000") + twoPoints.mid(12)},
        {"ink one byte short of its points",
         hex("070000000300000002000000") + QByteArray(23, '\0')},
        {"ink count of $80000000", hex("070000000300000000000080") + QByteArray(24, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TStrictStream stream(c.bytes);
        const TSceneAction before = freehand({{7, 7}}, 1);
        TSceneAction action = before;
        EXPECT_THROW(TScene::ActionFromStream(action, stream), EActionStreamError);
        // A failed decode must leave the action as it was, so nothing may be stored in it before
        // the whole length has been checked.
        EXPECT_EQ(action.Action, before.Action);
        EXPECT_EQ(action.PointCount, before.PointCount);
        EXPECT_EQ(action.Points, before.Points);
        // Clearing a vector does not give back its capacity, so this also catches a resize that
        // was undone before the throw.
        EXPECT_LE(action.Points.capacity(), 1u) << "allocated for a count it could not fill";
    }
}

TEST(ActionStream, ErrorSaysWhatIsWrong)
{
    // The header is complete and asks for 10 points of 8 bytes; the message counts what is left
    // behind the header, hence 0 and not 12.
    TMemoryStream stream(hex("01000000000000000a000000"));
    TSceneAction action;
    try {
        TScene::ActionFromStream(action, stream);
        FAIL() << "a count of 10 with no points decoded";
    } catch (const EActionStreamError& error) {
        EXPECT_STREQ(error.what(), "action stream truncated: 10 points need 80 bytes, 0 are left");
    }
}

} // namespace
