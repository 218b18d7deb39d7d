// libFuzzer target: arbitrary bytes through every decoder of the link. The first byte picks the
// decoder; for the frame reader, the bytes arrive in chunks whose sizes the input also picks.
// Whatever decodes must encode back to the same bytes, and nothing may crash, leak or overflow.
#include "linkwire.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Aborting is what libFuzzer records as a crash, so a broken check leaves the input behind for
// replay. Unlike assert, it also works in a build with NDEBUG.
void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "link_fuzzer: %s\n", what);
        std::abort();
    }
}

void FuzzDatagram(const QByteArray& bytes)
{
    // The decoders need somewhere to put their message, but a refusal is an ordinary outcome for
    // arbitrary bytes and is not checked.
    QString error;
    if (const auto datagram = LinkWire::DecodeDatagram(bytes, error))
        check(LinkWire::EncodeDatagram(*datagram) == bytes, "a datagram does not re-encode");
}

void FuzzPayloads(const QByteArray& bytes)
{
    QString error;
    if (const auto hello = LinkWire::DecodeHello(bytes, error))
        check(LinkWire::EncodeHello(*hello) == bytes, "a Hello does not re-encode");
    // A proven request wraps a body, so the two body decoders run once the wrapper has decoded.
    // Both try the same body, as nothing here tells which kind it holds.
    if (const auto proven = LinkWire::DecodeProven(bytes, error)) {
        check(LinkWire::EncodeProven(proven->Proof, proven->Body) == bytes,
              "a proven request does not re-encode");
        // A name-based UUID is the same in each run, so a failing input fails again on replay; a
        // random one would not promise that.
        const QUuid manager = QUuid::createUuidV5(QUuid(), QStringLiteral("fuzz"));
        if (const auto profiles = LinkWire::DecodeProfiles(proven->Body, manager, error))
            check(LinkWire::EncodeProfiles(*profiles) == proven->Body,
                  "a profile list does not re-encode");
        if (const auto request = LinkWire::DecodeProfileRequest(proven->Body, error))
            check(LinkWire::EncodeProfileRequest(*request) == proven->Body,
                  "a profile request does not re-encode");
    }
    if (const auto resource = LinkWire::DecodeResource(bytes, error))
        check(LinkWire::EncodeResource(*resource) == bytes, "a resource does not re-encode");
    if (const auto refusal = LinkWire::DecodeRefusal(bytes, error))
        check(LinkWire::EncodeRefusal(*refusal) == bytes, "a refusal does not re-encode");
}

// The stream is cut by the chunk sizes in `plan` (1 to 16 bytes each, in turn).
void FuzzFrameReader(const QByteArray& plan, const QByteArray& stream)
{
    // The reader keeps a pointer to the budget, so the budget is declared first and destroyed
    // last.
    TByteBudget budget(64 * 1024);
    TFrameReader reader(LinkWire::MaxHandshakePayload, &budget);
    QBuffer device;
    device.open(QIODevice::ReadWrite);
    qsizetype fed = 0;
    // Each chunk takes the next plan byte, starting over after the last. The mask gives 0 to 15
    // and the added 1 keeps the loop moving: 0x2F feeds 16 bytes, 0x30 feeds 1. The test for an
    // empty plan avoids a remainder by zero.
    for (qsizetype turn = 0; fed < stream.size(); ++turn) {
        const qsizetype chunk =
            plan.isEmpty() ? stream.size() : 1 + (plan[turn % plan.size()] & 15);
        // QBuffer has one position for reading and writing. The chunk is appended at the end, then
        // the position goes back to where the reader stopped, or it would miss the new bytes.
        const qint64 at = device.pos();
        device.seek(device.size());
        device.write(stream.mid(fed, chunk));
        device.seek(at);
        fed += chunk;
        // One chunk can complete several short frames, so the reader is drained until it asks for
        // more.
        for (;;) {
            TFrame frame;
            QString error;
            const auto result = reader.Next(device, frame, error);
            if (result == TFrameReader::TResult::Error)
                return;
            if (result == TFrameReader::TResult::NeedMore)
                break;
            check(frame.Payload.size() <= LinkWire::MaxHandshakePayload, "a frame over the cap");
            check(EncodeFrame(frame).size() == LinkWire::FrameHeaderSize + frame.Payload.size(),
                  "a frame does not re-encode to its size");
        }
    }
    // All complete frames have been taken by now, so at most one unfinished payload may still be
    // charged to the budget.
    check(budget.Used() <= LinkWire::MaxHandshakePayload, "the reader holds more than a frame");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    // The remainder maps all 256 values to a decoder: 5 picks the frame reader, for example.
    switch (data[0] % 3) {
    case 0:
        FuzzDatagram(bytes);
        break;
    case 1:
        FuzzPayloads(bytes);
        break;
    case 2:
        // Up to 8 bytes are the plan and the rest is the stream. With 8 bytes or fewer the stream
        // is empty and the reader is never called.
        FuzzFrameReader(bytes.left(8), bytes.mid(8));
        break;
    }
    return 0;
}
