/*
 * Turns the link's messages into bytes and back. TWireWriter appends fields and TWireReader takes
 * them off again, so an encoder and its decoder must list the same fields in the same order. The
 * reader remembers its first failure, which lets a decoder read straight through and check once,
 * in Finished. TFrameReader works a level below: over as many calls as it takes, it cuts whole
 * frames out of a device, and their payloads are what the decoders for frames parse.
 */
#include "linkwire.h"

#include <QIODevice>
#include <QStringDecoder>
#include <QtEndian>

namespace {

constexpr char FrameMagic[] = "QLNK";
constexpr char DatagramMagic[] = "QLND";
// Leaves out the terminating zero that the two arrays above also hold.
constexpr qsizetype MagicSize = 4;
constexpr qsizetype UuidSize = 16;

// Appends big-endian integers, identifiers and length-prefixed UTF-8 texts.
class TWireWriter
{
public:
    TWireWriter& U8(quint8 value)
    {
        fBytes.append(static_cast<char>(value));
        return *this;
    }
    TWireWriter& U16(quint16 value)
    {
        // Most significant byte first: 300 is written as 01 2C.
        char bytes[2];
        qToBigEndian(value, bytes);
        fBytes.append(bytes, 2);
        return *this;
    }
    TWireWriter& Uuid(const QUuid& id)
    {
        fBytes.append(id.toRfc4122());
        return *this;
    }
    TWireWriter& Raw(const QByteArray& bytes)
    {
        fBytes.append(bytes);
        return *this;
    }
    // A one-byte length and the UTF-8 text; callers keep texts within their cap.
    TWireWriter& Text(const QString& text)
    {
        // The length counts UTF-8 bytes, not characters: "é" is written as 02 C3 A9. An empty text
        // is a single zero byte.
        const QByteArray utf8 = text.toUtf8();
        Q_ASSERT(utf8.size() <= 255);
        return U8(static_cast<quint8>(utf8.size())).Raw(utf8);
    }
    TWireWriter& Profiles(const QList<TTetheringProfileInfo>& profiles)
    {
        Q_ASSERT(profiles.size() <= LinkWire::MaxProfiles);
        // A count byte, then identifier, text and group for each profile. The manager's identifier
        // is not written; the reading side fills it in from what it already knows.
        U8(static_cast<quint8>(profiles.size()));
        for (const auto& profile : profiles)
            Uuid(profile.ProfileIdentifier).Text(profile.ProfileText).Text(profile.ProfileGroup);
        return *this;
    }
    QByteArray Bytes() const { return fBytes; }

private:
    QByteArray fBytes;
};

// Reads what TWireWriter writes. The first failure is kept; later reads return empty values.
class TWireReader
{
public:
    // Both are kept as references, so the bytes and the error string must outlive the reader. The
    // error string is written only on failure.
    TWireReader(const QByteArray& bytes, QString& error) : fBytes(bytes), fError(error) {}

    // Take has already moved fPos past the byte, hence the -1; the other reads step back by their
    // own size in the same way.
    quint8 U8() { return Take(1, "a byte") ? static_cast<quint8>(fBytes[fPos - 1]) : 0; }
    quint16 U16()
    {
        return Take(2, "a 16-bit number") ? qFromBigEndian<quint16>(fBytes.constData() + fPos - 2)
                                          : 0;
    }
    QUuid Uuid()
    {
        return Take(UuidSize, "an identifier")
                   ? QUuid::fromRfc4122(QByteArrayView(fBytes).sliced(fPos - UuidSize, UuidSize))
                   : QUuid();
    }
    QByteArray Raw(qsizetype size, const char* what)
    {
        return Take(size, what) ? fBytes.sliced(fPos - size, size) : QByteArray();
    }
    QByteArray Rest()
    {
        const QByteArray rest = Ok() ? fBytes.sliced(fPos) : QByteArray();
        // Moves to the end so that Finish sees nothing left over. A decoder that ends with Rest
        // therefore accepts a tail of any length, even none.
        fPos = fBytes.size();
        return rest;
    }
    QString Text(qsizetype maxBytes, const char* what)
    {
        const quint8 size = U8();
        if (Ok() && size > maxBytes) {
            Fail(QStringLiteral("%1 of %2 bytes exceeds %3")
                     .arg(QLatin1String(what))
                     .arg(size)
                     .arg(maxBytes));
            return {};
        }
        const QByteArray utf8 = Raw(size, what);
        // Stateless: a sequence cut short at the end of the text is an error too, not state
        // kept for bytes that never come.
        auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder(utf8);
        // Malformed input still decodes to some text, with replacement characters in it; failing
        // the reader is what makes Finished discard it.
        if (Ok() && decoder.hasError())
            Fail(QStringLiteral("%1 is not UTF-8").arg(QLatin1String(what)));
        return text;
    }
    QList<TTetheringProfileInfo> Profiles(const QUuid& managerId)
    {
        QList<TTetheringProfileInfo> profiles;
        const quint8 count = U8();
        // Failing is enough to skip the loop, whose condition asks Ok(). The same condition ends
        // the loop at the first broken profile; that one is still appended, but Finished then
        // drops the whole list.
        if (count > LinkWire::MaxProfiles)
            Fail(QStringLiteral("%1 profiles exceed %2").arg(count).arg(LinkWire::MaxProfiles));
        for (int i = 0; i < count && Ok(); ++i) {
            TTetheringProfileInfo profile;
            profile.ManagerIdentifier = managerId;
            profile.ProfileIdentifier = Uuid();
            profile.ProfileText = Text(LinkWire::MaxNameBytes, "profile text");
            profile.ProfileGroup = Text(LinkWire::MaxNameBytes, "profile group");
            profiles.append(profile);
        }
        return profiles;
    }
    bool Magic(const char* magic, quint8 expectedVersion)
    {
        // Raw runs before Ok() is asked, so bytes too short for the magic are reported as
        // truncated, not as bad magic.
        if (Raw(MagicSize, "the magic") != QByteArray(magic, MagicSize) && Ok())
            Fail(QStringLiteral("bad magic"));
        const quint8 version = U8();
        // Once this fails, later reads give empty values, so the fields of another version are
        // never interpreted with this layout.
        if (Ok() && version != expectedVersion)
            Fail(QStringLiteral("unsupported version %1").arg(version));
        return Ok();
    }
    // True when everything was read and nothing is left over.
    bool Finish()
    {
        if (Ok() && fPos != fBytes.size())
            Fail(QStringLiteral("%1 unexpected trailing bytes").arg(fBytes.size() - fPos));
        return Ok();
    }
    bool Ok() const { return !fFailed; }
    void Fail(const QString& why)
    {
        // One failure makes the reads after it fail too; keeping the first message preserves the
        // actual cause.
        if (!fFailed)
            fError = why;
        fFailed = true;
    }

private:
    bool Take(qsizetype size, const char* what)
    {
        if (fFailed)
            return false;
        // fPos never passes the end, so the difference cannot be negative. With 3 bytes left,
        // asking for 16 fails and leaves fPos where it was.
        if (fBytes.size() - fPos < size) {
            Fail(QStringLiteral("truncated: %1 missing").arg(QLatin1String(what)));
            return false;
        }
        fPos += size;
        return true;
    }

    const QByteArray& fBytes;
    QString& fError;
    qsizetype fPos = 0;
    bool fFailed = false;
};

template <typename T> std::optional<T> Finished(TWireReader& reader, T value)
{
    if (!reader.Finish())
        return std::nullopt;
    return value;
}

} // namespace

bool IsKnownFrameType(quint8 type)
{
    // Clearing the top bit turns a reply into its request, so one range covers both: 0x85 becomes
    // 0x05 and passes, while 0x80 becomes 0 and fails. Refusal becomes 0x7F, outside the range,
    // and needs its own test.
    const quint8 request = type & 0x7F;
    return type == static_cast<quint8>(TFrameType::Refusal) ||
           (request >= static_cast<quint8>(TFrameType::Hello) &&
            request <= static_cast<quint8>(TFrameType::Shutdown));
}

QByteArray EncodeFrame(const TFrame& frame)
{
    // Payload length in bytes 0 to 3, type in byte 4, sequence number in bytes 5 to 8. The length
    // leaves out the header: a payload of 10 bytes gives 00 00 00 0A.
    QByteArray bytes(LinkWire::FrameHeaderSize, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(frame.Payload.size()), bytes.data());
    bytes[4] = static_cast<char>(frame.Type);
    qToBigEndian(frame.Seq, bytes.data() + 5);
    return bytes + frame.Payload;
}

// Resumes where the last call stopped. A negative fPayloadLength means the header is still being
// collected; otherwise the header has been parsed and the frame waits for the budget or for
// payload. Each call yields at most one frame, so a caller repeats it to drain the device. After
// Error the header is kept, so the reader does not move on to a later frame.
TFrameReader::TResult TFrameReader::Next(QIODevice& device, TFrame& frame, QString& error)
{
    if (fPayloadLength < 0) {
        const QByteArray header = device.read(LinkWire::FrameHeaderSize - fHeader.size());
        fHeader += header;
        fBytesRead += header.size();
        if (fHeader.size() < LinkWire::FrameHeaderSize)
            return TResult::NeedMore;
        const quint32 length = qFromBigEndian<quint32>(fHeader.constData());
        const quint8 type = static_cast<quint8>(fHeader[4]);
        // The comparison is unsigned and 64 bits wide, so a length with its top bit set counts as
        // huge, not negative. A length equal to the cap passes.
        if (length > static_cast<quint64>(fMaxPayload)) {
            error = QStringLiteral("frame of %1 bytes exceeds the limit of %2")
                        .arg(length)
                        .arg(fMaxPayload);
            return TResult::Error;
        }
        if (!IsKnownFrameType(type)) {
            error = QStringLiteral("unknown frame type 0x%1").arg(type, 2, 16, QLatin1Char('0'));
            return TResult::Error;
        }
        fFrame.Type = static_cast<TFrameType>(type);
        fFrame.Seq = qFromBigEndian<quint32>(fHeader.constData() + 5);
        fPayloadLength = length;
        fAdmitted = false;
    }
    if (!fAdmitted) {
        const bool beyondShare = fPayloadLength > LinkLimits::FrameShareBytes;
        // When the budget refuses, fAdmitted stays false and no payload has been read; the next
        // call skips the header and only tries to take the bytes again.
        if (fBudget && beyondShare && !fBudget->Take(fHolder, fPayloadLength))
            return TResult::Waiting;
        // Remembers exactly what Release has to give back: zero for a frame within the share or a
        // reader without a budget.
        fTaken = fBudget && beyondShare ? fPayloadLength : 0;
        fAdmitted = true;
    }
    // Only what has arrived: a length header alone never makes the buffer grow.
    const qint64 wanted =
        std::min<qint64>(fPayloadLength - fPayload.size(), device.bytesAvailable());
    // For a payload of 100 bytes with 30 arrived, this call reads 30 and returns NeedMore. If 200
    // are there next time, it reads min(70, 200) = 70 and leaves the next frame's bytes in the
    // device. An empty payload skips the read and completes at once.
    if (wanted > 0) {
        const qsizetype before = fPayload.size();
        fPayload += device.read(wanted);
        fBytesRead += fPayload.size() - before;
    }
    if (fPayload.size() < fPayloadLength)
        return TResult::NeedMore;
    frame = fFrame;
    // Hands the buffer over and leaves fPayload empty; with the header cleared and the length back
    // at -1, the next call starts a new frame.
    frame.Payload = std::exchange(fPayload, {});
    fHeader.clear();
    fPayloadLength = -1;
    fAdmitted = false;
    ++fFramesRead;
    // The budget covers a frame only while it is being read; once handed over, it no longer
    // counts.
    Release();
    return TResult::Frame;
}

bool TFrameReader::Stalled(bool heldBack)
{
    // A frame waiting for the budget waits on the others, not on its peer.
    const bool reading = PendingBytes() > 0 && (fPayloadLength < 0 || fAdmitted) && !heldBack;
    // Needs two checks in a row that find a frame being read, so one begun since the last check
    // gets a full period first. If the minimum were 1000 bytes and 5000 had been read at the last
    // check, 5999 now would be a stall and 6000 would not.
    const bool stalled = fWasReading && reading && fFramesRead == fCheckedFrames &&
                         fBytesRead - fCheckedBytes < LinkLimits::MinFrameProgressBytes;
    // A call with heldBack stores false here, so the check after it cannot report a stall either.
    fWasReading = reading;
    fCheckedBytes = fBytesRead;
    fCheckedFrames = fFramesRead;
    return stalled;
}

void TFrameReader::Release()
{
    // Runs after each frame and from the destructor, so a reader destroyed mid-frame still returns
    // its bytes. They go back under the current fHolder, which must therefore not change while a
    // frame holds any.
    if (fBudget && fTaken)
        fBudget->Give(fHolder, fTaken);
    fTaken = 0;
}

namespace LinkWire {

QByteArray EncodeHello(const THello& hello)
{
    // Nonce and salt carry no length. DecodeHello takes NonceSize and SaltSize bytes for them, so
    // any other size would shift the fields that follow.
    return TWireWriter()
        .Raw(QByteArray(FrameMagic, MagicSize))
        .U8(Version)
        .Uuid(hello.ManagerId)
        .U16(hello.Port)
        .Raw(hello.Nonce)
        .Raw(hello.Salt)
        .Text(hello.ManagerText)
        .Bytes();
}

std::optional<THello> DecodeHello(const QByteArray& payload, QString& error)
{
    TWireReader reader(payload, error);
    THello hello;
    // The result can be ignored: a failure stays in the reader and Finished returns nothing.
    reader.Magic(FrameMagic, Version);
    hello.ManagerId = reader.Uuid();
    hello.Port = reader.U16();
    hello.Nonce = reader.Raw(NonceSize, "the nonce");
    hello.Salt = reader.Raw(SaltSize, "the salt");
    hello.ManagerText = reader.Text(MaxNameBytes, "manager text");
    return Finished(reader, hello);
}

QByteArray EncodeProven(const QByteArray& proof, const QByteArray& body)
{
    // Written without a length too; DecodeProven splits the payload at ProofSize.
    Q_ASSERT(proof.size() == ProofSize);
    return proof + body;
}

std::optional<TProven> DecodeProven(const QByteArray& payload, QString& error)
{
    TWireReader reader(payload, error);
    TProven proven;
    proven.Proof = reader.Raw(ProofSize, "the proof");
    // The body is passed on unparsed and may be empty, so only a proof cut short fails here.
    proven.Body = reader.Rest();
    return Finished(reader, proven);
}

QByteArray EncodeProfiles(const QList<TTetheringProfileInfo>& profiles)
{
    return TWireWriter().Profiles(profiles).Bytes();
}

std::optional<QList<TTetheringProfileInfo>> DecodeProfiles(const QByteArray& body,
                                                           const QUuid& managerId, QString& error)
{
    TWireReader reader(body, error);
    // The profiles are read while the arguments are evaluated, before Finished checks for failures
    // and leftover bytes.
    return Finished(reader, reader.Profiles(managerId));
}

QByteArray EncodeProfileRequest(const TProfileRequest& request)
{
    // Two identifiers of 16 bytes, 32 in all. They look alike on the wire, so swapping them on one
    // side would not be detected.
    return TWireWriter().Uuid(request.FromProfile).Uuid(request.ToProfile).Bytes();
}

std::optional<TProfileRequest> DecodeProfileRequest(const QByteArray& body, QString& error)
{
    TWireReader reader(body, error);
    TProfileRequest request;
    request.FromProfile = reader.Uuid();
    request.ToProfile = reader.Uuid();
    return Finished(reader, request);
}

QByteArray EncodeResource(const TResourceMessage& resource)
{
    // The value comes last and has no length: it runs to the end of the payload, so a field added
    // after it would be read as part of it.
    return TWireWriter()
        .U8(static_cast<quint8>(resource.Kind))
        .Text(resource.Hint)
        .Raw(resource.Value)
        .Bytes();
}

std::optional<TResourceMessage> DecodeResource(const QByteArray& payload, QString& error)
{
    TWireReader reader(payload, error);
    TResourceMessage resource;
    const quint8 kind = reader.U8();
    // Every number up to Stream is accepted, so Stream has to remain the highest kind.
    if (reader.Ok() && kind > static_cast<quint8>(TResourceKind::Stream))
        reader.Fail(QStringLiteral("unknown resource kind %1").arg(kind));
    resource.Kind = static_cast<TResourceKind>(kind);
    resource.Hint = reader.Text(MaxHintBytes, "hint");
    resource.Value = reader.Rest();
    return Finished(reader, resource);
}

QByteArray EncodeRefusal(const TRefusal& refusal)
{
    return TWireWriter().U8(static_cast<quint8>(refusal.Code)).Text(refusal.Text).Bytes();
}

std::optional<TRefusal> DecodeRefusal(const QByteArray& payload, QString& error)
{
    TWireReader reader(payload, error);
    TRefusal refusal;
    // The number is not checked, so a code this side does not know still arrives with its text;
    // callers must expect values outside the enumerators.
    refusal.Code = static_cast<TRefusalCode>(reader.U8());
    refusal.Text = reader.Text(MaxHintBytes, "refusal text");
    return Finished(reader, refusal);
}

namespace {

void RequireFits(const QString& text, qsizetype maxBytes, const char* what)
{
    // Measured in encoded bytes: under a cap of 4, "éé" takes 4 and passes, "ééé" takes 6 and
    // throws.
    if (text.toUtf8().size() > maxBytes)
        throw ETetheringError(std::string(what) + " is longer than " + std::to_string(maxBytes) +
                              " bytes of UTF-8");
}

} // namespace

void RequireName(const QString& text, const char* what)
{
    RequireFits(text, MaxNameBytes, what);
}

void RequireHint(const QString& text)
{
    RequireFits(text, MaxHintBytes, "a resource description");
}

void RequireDisplayName(const QString& text)
{
    RequireFits(text, MaxDisplayNameBytes, "a display name");
}

QByteArray EncodeDatagram(const TDatagram& datagram)
{
    TWireWriter writer;
    // These fields open every datagram: 4 + 1 + 1 + 16 = 22 bytes. A Probe is nothing more.
    writer.Raw(QByteArray(DatagramMagic, MagicSize))
        .U8(DatagramVersion)
        .U8(static_cast<quint8>(datagram.Type))
        .Uuid(datagram.ManagerId);
    if (datagram.Type == TDatagramType::Announce)
        writer.U16(datagram.Port).Text(datagram.ManagerText).Profiles(datagram.Profiles);
    else if (datagram.Type == TDatagramType::DisplayName)
        writer.Text(datagram.DisplayName);
    return writer.Bytes();
}

std::optional<TDatagram> DecodeDatagram(const QByteArray& bytes, QString& error)
{
    if (bytes.size() > MaxDatagramSize) {
        error = QStringLiteral("datagram of %1 bytes exceeds %2")
                    .arg(bytes.size())
                    .arg(MaxDatagramSize);
        return std::nullopt;
    }
    TWireReader reader(bytes, error);
    TDatagram datagram;
    reader.Magic(DatagramMagic, DatagramVersion);
    // Kept as a plain number until it matches a known type, so that an unknown one can be named in
    // the error.
    const quint8 type = reader.U8();
    datagram.ManagerId = reader.Uuid();
    if (type == static_cast<quint8>(TDatagramType::Announce)) {
        datagram.Type = TDatagramType::Announce;
        datagram.Port = reader.U16();
        datagram.ManagerText = reader.Text(MaxNameBytes, "manager text");
        // Uses the ManagerId read above to fill in each profile's manager.
        datagram.Profiles = reader.Profiles(datagram.ManagerId);
    } else if (type == static_cast<quint8>(TDatagramType::DisplayName)) {
        datagram.Type = TDatagramType::DisplayName;
        // Only this datagram uses the display name's own cap; the manager text of an Announce is
        // held to MaxNameBytes.
        datagram.DisplayName = reader.Text(MaxDisplayNameBytes, "display name");
    } else if (type != static_cast<quint8>(TDatagramType::Probe) && reader.Ok()) {
        // A Probe needs no branch because it is the default Type of TDatagram; any bytes after its
        // identifier make Finished reject it.
        reader.Fail(QStringLiteral("unknown datagram type %1").arg(type));
    }
    return Finished(reader, datagram);
}

} // namespace LinkWire
