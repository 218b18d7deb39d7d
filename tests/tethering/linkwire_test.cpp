// The bytes of the link, as docs/protocol.md gives them.
#include "linkauth.h"
#include "linkwire.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace {

const QUuid Manager = QUuid::fromString(QStringLiteral("{00112233-4455-6677-8899-aabbccddeeff}"));
const QUuid Profile = QUuid::fromString(QStringLiteral("{ffeeddcc-bbaa-9988-7766-554433221100}"));

TEST(LinkWire, FramesAndPayloadsAreByteExact)
{
    EXPECT_EQ(EncodeFrame({TFrameType::ResourceAck, 0x01020304, {}}).toHex(), "000000008501020304");
    EXPECT_EQ(LinkWire::EncodeResource({TResourceKind::Stream, "Hi", "\x01\x02"}).toHex(),
              "0102486901"
              "02");
    EXPECT_EQ(LinkWire::EncodeHello({Manager, 0x1234, QByteArray(16, '\x07'), "M"}).toHex(),
              "514c4e4b01"
              "00112233445566778899aabbccddeeff"
              "1234"
              "07070707070707070707070707070707"
              "014d");
    EXPECT_EQ(LinkWire::EncodeDatagram(
                  {TDatagramType::Announce, Manager, 0x0102, "M", {{Manager, Profile, "T", "G"}}})
                  .toHex(),
              "514c4e440102"
              "00112233445566778899aabbccddeeff"
              "0102"
              "014d"
              "01"
              "ffeeddccbbaa99887766554433221100"
              "0154"
              "0147");
}

TEST(LinkWire, ReaderCutsFramesAndRejectsBadHeaders)
{
    const QByteArray two =
        EncodeFrame({TFrameType::Hello, 1, "abc"}) + EncodeFrame({TFrameType::Refusal, 2, {}});
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    TFrameReader reader(16);
    TFrame frame;
    QString error;
    // Fed one byte at a time, the reader still finds both frames.
    QList<TFrame> frames;
    for (char byte : two) {
        const qint64 at = buffer.pos();
        buffer.seek(buffer.size());
        buffer.write(&byte, 1);
        buffer.seek(at);
        if (reader.Next(buffer, frame, error) == TFrameReader::TResult::Frame)
            frames.append(frame);
    }
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[0].Payload, "abc");
    EXPECT_EQ(frames[1].Type, TFrameType::Refusal);
    EXPECT_EQ(frames[1].Seq, 2u);

    const QByteArray bad[] = {EncodeFrame({TFrameType::Hello, 1, QByteArray(17, 'x')}),
                              QByteArray::fromHex("000000004201020304")};
    for (const QByteArray& bytes : bad) {
        QBuffer in;
        in.setData(bytes);
        in.open(QIODevice::ReadOnly);
        TFrameReader strict(16);
        EXPECT_EQ(strict.Next(in, frame, error), TFrameReader::TResult::Error);
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(LinkWire, DecodersRejectWhatIsNotExactlyOnePayload)
{
    QString error;
    const QByteArray hello = LinkWire::EncodeHello({Manager, 1, QByteArray(16, '\0'), "M"});
    EXPECT_TRUE(LinkWire::DecodeHello(hello, error));
    EXPECT_FALSE(LinkWire::DecodeHello(hello + "x", error));
    EXPECT_FALSE(LinkWire::DecodeHello(hello.chopped(1), error));
    EXPECT_FALSE(LinkWire::DecodeHello("QLNX" + hello.mid(4), error));
    EXPECT_FALSE(LinkWire::DecodeResource(QByteArray::fromHex("02"), error));
    EXPECT_FALSE(LinkWire::DecodeResource(QByteArray::fromHex("0105ff"), error));
    // A hint whose last UTF-8 sequence is cut short (found by the link fuzzer).
    EXPECT_FALSE(LinkWire::DecodeResource(QByteArray::fromHex("01030577e9"), error));
    EXPECT_FALSE(LinkWire::DecodeProfiles(QByteArray::fromHex("04"), Manager, error));
    EXPECT_FALSE(LinkWire::DecodeProven(QByteArray(31, 'p'), error));
    EXPECT_FALSE(LinkWire::DecodeDatagram(QByteArray(LinkWire::MaxDatagramSize + 1, 'x'), error));
    // A text over its cap, with all its bytes present.
    EXPECT_FALSE(LinkWire::DecodeHello(
        hello.chopped(2) + QByteArray(1, '\x31') + QByteArray(49, 'a'), error));
}

TEST(LinkAuth, ProofsDependOnPasswordRoleNoncesAndIdentities)
{
    const TLinkKey key(QStringLiteral("pw")), other(QStringLiteral("Pw"));
    const QByteArray a(16, 'a'), b(16, 'b');
    const QUuid c = QUuid::createUuid(), d = QUuid::createUuid();
    const QByteArray proof = key.Proof(TLinkKey::TRole::Connector, a, b, c, d);
    EXPECT_EQ(proof.size(), LinkWire::ProofSize);
    EXPECT_TRUE(TLinkKey::SameProof(proof, key.Proof(TLinkKey::TRole::Connector, a, b, c, d)));
    const QByteArray differing[] = {
        other.Proof(TLinkKey::TRole::Connector, a, b, c, d),
        key.Proof(TLinkKey::TRole::Acceptor, a, b, c, d),
        key.Proof(TLinkKey::TRole::Connector, b, a, c, d),
        key.Proof(TLinkKey::TRole::Connector, a, b, d, c),
    };
    for (const QByteArray& wrong : differing)
        EXPECT_FALSE(TLinkKey::SameProof(proof, wrong));
    EXPECT_NE(TLinkKey::NewNonce(), TLinkKey::NewNonce());
}

// The test vectors docs/protocol.md gives implementers, computed there from the formula alone.
TEST(LinkAuth, ProofsMatchTheDocumentedVectors)
{
    QByteArray connectorNonce, acceptorNonce;
    for (char i = 0; i < 16; ++i) {
        connectorNonce += i;
        acceptorNonce += char(16 + i);
    }
    const TLinkKey key(QStringLiteral("quendel"));
    EXPECT_EQ(key.Proof(TLinkKey::TRole::Connector, connectorNonce, acceptorNonce, Manager, Profile)
                  .toHex(),
              "51a9c823716abf5fd4002c6d5285a96008ee360a9a1fe6c8b2f790318bd14fb3");
    EXPECT_EQ(key.Proof(TLinkKey::TRole::Acceptor, connectorNonce, acceptorNonce, Manager, Profile)
                  .toHex(),
              "1d08416fa2da14f7bb5017ea5ffc2cbcd025cf908ee093a354750b4fece7a3cc");
}

} // namespace
