// The session's messages against the documented vectors (docs/protocol.md, 7.4), which the
// page's codec is checked against too.
#include "sessionids.h"
#include "sessionmessages.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace SessionMessages;

namespace {

QJsonObject Vectors()
{
    QFile file(QStringLiteral(QUENDEL_SESSION_TESTS "/session-vectors.json"));
    // A file that will not open is recorded as a failure but does not stop the test. The result is
    // then an empty object, and callers that must not pass on no cases check for that themselves.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(file.fileName());
    return QJsonDocument::fromJson(file.readAll()).object();
}

QByteArray Hex(const QJsonValue& value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}

std::uint64_t Number(const QJsonValue& value)
{
    // JSON numbers arrive as doubles, which hold whole numbers exactly only up to 2^53. A larger
    // number in the vectors could lose its low bits here.
    return std::uint64_t(value.toDouble());
}

QByteArray ActionOf(const TNumberedAction& numbered)
{
    // A decoded message keeps its full bytes and the offset where the action starts, so the action
    // is cut out only when needed.
    return numbered.Bytes.mid(numbered.ActionAt);
}

} // namespace

TEST(SessionMessages, SessionEncodesAndDecodesAsDocumented)
{
    const QJsonArray cases = Vectors().value("session").toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        // The id is dereferenced unchecked, so each vector must give one of the right length.
        const TSessionState state{*TDrawingId::FromBytes(Hex(c["drawingId"])),
                                  std::uint32_t(Number(c["senderIndex"])), Number(c["held"]),
                                  Number(c["cleared"])};
        // Compared as text, and toHex writes lower case, so the vectors must too. Encoding and
        // decoding are tested against the same bytes separately, as a round trip alone would miss
        // an error made the same way in both.
        EXPECT_EQ(EncodeSession(state).toHex(), c["bytes"].toString().toLatin1());
        QString error;
        const std::optional<TSessionState> decoded = DecodeSession(Hex(c["bytes"]), error);
        ASSERT_TRUE(decoded) << qPrintable(error);
        EXPECT_EQ(*decoded, state);
    }
}

TEST(SessionMessages, NumberedUpdateAndMirrorCarryTheirActionAfterTheirHeader)
{
    const QJsonObject vectors = Vectors();
    for (const QJsonValue& value : vectors.value("numberedUpdate").toArray()) {
        const QJsonObject c = value.toObject();
        EXPECT_EQ(EncodeNumberedUpdate(Number(c["number"]), Hex(c["action"])).toHex(),
                  c["bytes"].toString().toLatin1());
        QString error;
        const std::optional<TNumberedAction> decoded = DecodeNumberedUpdate(Hex(c["bytes"]), error);
        ASSERT_TRUE(decoded) << qPrintable(error);
        EXPECT_EQ(decoded->Number, Number(c["number"]));
        // The action must come back unchanged from behind the header, which shows that ActionAt
        // points right past it.
        EXPECT_EQ(ActionOf(*decoded), Hex(c["action"]));
    }
    for (const QJsonValue& value : vectors.value("mirror").toArray()) {
        const QJsonObject c = value.toObject();
        const auto index = std::uint32_t(Number(c["senderIndex"]));
        EXPECT_EQ(EncodeMirror(index, Number(c["number"]), Hex(c["action"])).toHex(),
                  c["bytes"].toString().toLatin1());
        QString error;
        const std::optional<TNumberedAction> decoded = DecodeMirror(Hex(c["bytes"]), error);
        ASSERT_TRUE(decoded) << qPrintable(error);
        // A mirror names the sender as well as the number, since numbers are counted per sender
        // and would be ambiguous to someone following several.
        EXPECT_EQ(decoded->SenderIndex, index);
        EXPECT_EQ(decoded->Number, Number(c["number"]));
        EXPECT_EQ(ActionOf(*decoded), Hex(c["action"]));
    }
}

TEST(SessionMessages, JoinAndFollowAreTheirBytesOnly)
{
    const QJsonObject vectors = Vectors();
    for (const QJsonValue& value : vectors.value("join").toArray()) {
        const QJsonObject c = value.toObject();
        EXPECT_EQ(EncodeJoin(Hex(c["presented"])), Hex(c["bytes"]));
        QString error;
        // The decoder gives an optional, and an empty one never equals a byte array, so a refusal
        // fails here and prints its reason.
        EXPECT_EQ(DecodeJoin(Hex(c["bytes"]), error), Hex(c["presented"])) << qPrintable(error);
    }
    for (const QJsonValue& value : vectors.value("follow").toArray()) {
        EXPECT_EQ(EncodeFollow(), Hex(value.toObject()["bytes"]));
        QString error;
        // Nothing is carried in a follow message, so its decoder answers only whether the bytes
        // are right.
        EXPECT_TRUE(DecodeFollow(Hex(value.toObject()["bytes"]), error)) << qPrintable(error);
    }
}

TEST(SessionMessages, WrongSizesAreRefusedWithWhy)
{
    const QJsonArray cases = Vectors().value("refused").toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        const QString hint = c["hint"].toString();
        const QByteArray bytes = Hex(c["bytes"]);
        QString error;
        // Starting from true means that a hint without a decoder also fails the check below,
        // rather than counting as refused.
        bool decoded = true;
        if (hint == "Session")
            decoded = DecodeSession(bytes, error).has_value();
        else if (hint == "Join")
            decoded = DecodeJoin(bytes, error).has_value();
        else if (hint == "NumberedUpdate")
            decoded = DecodeNumberedUpdate(bytes, error).has_value();
        else if (hint == "Follow")
            decoded = DecodeFollow(bytes, error);
        else if (hint == "Mirror")
            decoded = DecodeMirror(bytes, error).has_value();
        else
            ADD_FAILURE() << "no decoder for " << qPrintable(hint);
        EXPECT_FALSE(decoded) << qPrintable(hint) << " " << qPrintable(c["bytes"].toString());
        // The wording of the refusal is part of the vectors, so changing a message in the code
        // means changing it there as well.
        EXPECT_EQ(error, c["error"].toString()) << qPrintable(hint);
    }
}

TEST(SenderId, EachKindHashesWhatItsSenderPresentsInADomainOfItsOwn)
{
    const QJsonObject vectors = Vectors();
    for (const QJsonValue& value : vectors.value("join").toArray()) {
        const QJsonObject c = value.toObject();
        // The id is derived from what the page presents, so the same page gets the same id each
        // time it joins.
        EXPECT_EQ(TSenderId::OfWebPad(Hex(c["presented"])).Bytes(), Hex(c["senderId"]));
    }
    for (const QJsonValue& value : vectors.value("linkSender").toArray()) {
        const QJsonObject c = value.toObject();
        const QUuid manager(c["manager"].toString());
        const QUuid profile(c["profile"].toString());
        // Both identifiers go into the hash in RFC 4122 byte order, 16 bytes each. The next check
        // feeds the same 32 bytes through the web pad kind and must get another id.
        EXPECT_EQ(TSenderId::OfLinkPeer(manager, profile).Bytes(), Hex(c["senderId"]));
        // A page that presents a link peer's identifiers is another sender.
        EXPECT_NE(TSenderId::OfWebPad(manager.toRfc4122() + profile.toRfc4122()),
                  TSenderId::OfLinkPeer(manager, profile));
    }
    EXPECT_TRUE(TSenderId().IsNull());
    // Two new drawings must differ, as a sender tells a restarted desktop by its changed id.
    EXPECT_NE(TDrawingId::New(), TDrawingId::New());
    // Bytes of the wrong length give no id at all, not a padded or shortened one.
    EXPECT_FALSE(TSenderId::FromBytes(QByteArray(15, 'x')));
}

// A connection that has presented no identity yet draws under a random one: no one else's.
TEST(SenderId, ARandomOneIsNoOneElses)
{
    const TSenderId random = TSenderId::Random();
    // It must not be null either, as null is what an id without a value looks like.
    EXPECT_FALSE(random.IsNull());
    EXPECT_NE(random, TSenderId::Random());
}
