// The bytes of the link, as docs/protocol.md gives them.
#include "linkauth.h"
#include "linkwire.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace {

// The bytes of both identifiers follow a pattern, so their place and byte order can be read
// straight from the hex strings below.
const QUuid Manager = QUuid::fromString(QStringLiteral("{00112233-4455-6677-8899-aabbccddeeff}"));
const QUuid Profile = QUuid::fromString(QStringLiteral("{ffeeddcc-bbaa-9988-7766-554433221100}"));

TEST(LinkWire, FramesAndPayloadsAreByteExact)
{
    // Four bytes of payload length, one of type (85) and four of sequence number, most significant
    // byte first. The length leaves out the header, so an empty payload gives 0.
    EXPECT_EQ(EncodeFrame({TFrameType::ResourceAck, 0x01020304, {}}).toHex(), "000000008501020304");
    // The hint has a length byte before it (02, then 4869 for "Hi"). The data has none: it runs to
    // the end of the payload.
    EXPECT_EQ(LinkWire::EncodeResource({TResourceKind::Stream, "Hi", "\x01\x02"}).toHex(),
              "0102486901"
              "02");
    // The port 0x1234 goes out high byte first, the two 16-byte fields have no length before them,
    // and the text "M" becomes 01 4d.
    EXPECT_EQ(LinkWire::EncodeHello(
                  {Manager, 0x1234, QByteArray(16, '\x07'), QByteArray(16, '\x05'), "M"})
                  .toHex(),
              "514c4e4b02"
              "00112233445566778899aabbccddeeff"
              "1234"
              "07070707070707070707070707070707"
              "05050505050505050505050505050505"
              "014d");
    // The 01 after the text "M" counts the profiles. A profile's entry holds its own identifier
    // and two texts but not its manager's, which stands once, ahead of the list.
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
    // The limit applies to the payload alone: 16 bytes here, enough for "abc".
    TFrameReader reader(16);
    TFrame frame;
    QString error;
    // Fed one byte at a time, the reader still finds both frames.
    QList<TFrame> frames;
    // The frames take 12 and 9 bytes, so they become complete at the 12th and 21st byte. No single
    // byte completes two, which is why one call to Next per byte is enough.
    for (char byte : two) {
        // QBuffer has one position for reading and writing. The byte is appended at the end, then
        // the position goes back to where the reader stopped; without that the reader would find
        // nothing to read.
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

    // The first frame carries 17 bytes against a limit of 16. The second declares no payload, so
    // its size cannot be the cause; its type byte is 42.
    const QByteArray bad[] = {EncodeFrame({TFrameType::Hello, 1, QByteArray(17, 'x')}),
                              QByteArray::fromHex("000000004201020304")};
    for (const QByteArray& bytes : bad) {
        QBuffer in;
        in.setData(bytes);
        in.open(QIODevice::ReadOnly);
        // A new reader for each input, so that nothing left from one failure can cause the next.
        TFrameReader strict(16);
        EXPECT_EQ(strict.Next(in, frame, error), TFrameReader::TResult::Error);
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(LinkWire, DecodersRejectWhatIsNotExactlyOnePayload)
{
    QString error;
    // This Hello ends in 01 4d, the length and text of "M". The last check in this test cuts off
    // those two bytes and puts a 49-byte text with a matching length (0x31) in their place.
    const QByteArray hello =
        LinkWire::EncodeHello({Manager, 1, QByteArray(16, '\0'), QByteArray(16, 's'), "M"});
    EXPECT_TRUE(LinkWire::DecodeHello(hello, error));
    EXPECT_FALSE(LinkWire::DecodeHello(hello + "x", error));
    EXPECT_FALSE(LinkWire::DecodeHello(hello.chopped(1), error));
    // Differs from a valid Hello only in the fourth byte.
    EXPECT_FALSE(LinkWire::DecodeHello("QLNX" + hello.mid(4), error));
    EXPECT_FALSE(LinkWire::DecodeResource(QByteArray::fromHex("02"), error));
    // The hint claims five bytes and one follows.
    EXPECT_FALSE(LinkWire::DecodeResource(QByteArray::fromHex("0105ff"), error));
    // A hint whose last UTF-8 sequence is cut short (found by the link fuzzer).
    EXPECT_FALSE(LinkWire::DecodeResource(QByteArray::fromHex("01030577e9"), error));
    // A count of four with no profile after it.
    EXPECT_FALSE(LinkWire::DecodeProfiles(QByteArray::fromHex("04"), Manager, error));
    EXPECT_FALSE(LinkWire::DecodeProven(QByteArray(31, 'p'), error));
    EXPECT_FALSE(LinkWire::DecodeDatagram(QByteArray(LinkWire::MaxDatagramSize + 1, 'x'), error));
    // A text over its cap, with all its bytes present.
    EXPECT_FALSE(LinkWire::DecodeHello(
        hello.chopped(2) + QByteArray(1, '\x31') + QByteArray(49, 'a'), error));
}

// Bytes first, last, first + step, ...: the inputs of the documented vectors.
QByteArray ByteRun(int first, int size)
{
    QByteArray bytes;
    // ByteRun(0x60, 16) gives the bytes 60 to 6f.
    for (int i = 0; i < size; ++i)
        bytes += char(first + i);
    return bytes;
}

TProofContext VectorContext()
{
    // No two runs share a byte value, so a field used in another's place changes the proof. The
    // last run, 60 to 6f, is also what the vectors below pass to Derive.
    return {ByteRun(0x00, 16), ByteRun(0x10, 16), Manager,          Profile,
            ByteRun(0x20, 32), ByteRun(0x40, 32), ByteRun(0x60, 16)};
}

TEST(LinkAuth, ProofsDependOnEverythingTheyCover)
{
    const TLinkKey key(QStringLiteral("pw")), other(QStringLiteral("Pw"));
    const TProofContext context = VectorContext();
    const QByteArray proof = key.Proof(TLinkKey::TRole::Connector, context);
    EXPECT_EQ(proof.size(), LinkWire::ProofSize);
    // Computing the proof again must give the same bytes, or the two ends could not compare
    // theirs.
    EXPECT_TRUE(TLinkKey::SameProof(proof, key.Proof(TLinkKey::TRole::Connector, context)));

    // Works on a copy, so each entry below differs from the context in one respect only. The byte
    // 'x' (0x78) lies outside all the runs, so writing it is a real change.
    const auto changed = [&](auto change) {
        TProofContext c = context;
        change(c);
        return key.Proof(TLinkKey::TRole::Connector, c);
    };
    const QByteArray differing[] = {
        other.Proof(TLinkKey::TRole::Connector, context),
        key.Proof(TLinkKey::TRole::Acceptor, context),
        changed([](TProofContext& c) { std::swap(c.ConnectorNonce, c.AcceptorNonce); }),
        changed([](TProofContext& c) { std::swap(c.ConnectorId, c.AcceptorId); }),
        // A relay shows each side its own certificate.
        changed([](TProofContext& c) { c.ConnectorFingerprint[0] = 'x'; }),
        changed([](TProofContext& c) { c.AcceptorFingerprint[31] = 'x'; }),
        changed([](TProofContext& c) { c.AcceptorSalt[0] = 'x'; }),
    };
    for (const QByteArray& wrong : differing)
        EXPECT_FALSE(TLinkKey::SameProof(proof, wrong));
    EXPECT_NE(TLinkKey::NewNonce(), TLinkKey::NewNonce());
}

// The test vectors docs/protocol.md gives implementers, computed there from the formulas alone.
TEST(LinkAuth, KeysAndProofsMatchTheDocumentedVectors)
{
    EXPECT_EQ(TLinkKey::Derive(QStringLiteral("quendel"), ByteRun(0x60, 16)).toHex(),
              "fd8c2ce5fc98646ebbb905bc8bc9b987eb7b083e48121f8b542965e3a0521d9f");
    // A null password still yields a full 32-byte key.
    EXPECT_EQ(TLinkKey::Derive(QString(), ByteRun(0x60, 16)).toHex(),
              "23a3be1e4aa1f0e2559583109f1486e2986028274439c1aa620d3f98c9f6449d");
    const TLinkKey key(QStringLiteral("quendel"));
    EXPECT_EQ(key.Proof(TLinkKey::TRole::Connector, VectorContext()).toHex(),
              "068629ca16c5760438c3be0e52221153393fefb89ce9b1d2a046f3f86375da0e");
    // Same key and context as above; the role alone makes the proof differ.
    EXPECT_EQ(key.Proof(TLinkKey::TRole::Acceptor, VectorContext()).toHex(),
              "db2b9137b1955dc1cfc4b3250193043457d843b63398352301a8bb3b92eff449");
}

} // namespace
