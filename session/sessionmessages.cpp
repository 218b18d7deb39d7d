/*
 * Turns the session messages into bytes and back, with every integer little-endian at a fixed
 * offset. A decoder checks the size before it reads a field, and on failure returns nothing (or
 * false) with the reason in `error`. Messages that carry an action put it last, behind a fixed
 * header, and decoding leaves it in place: the result holds the whole message and the offset where
 * the action starts.
 */
#include "sessionmessages.h"

#include <QtEndian>

namespace SessionMessages {

namespace {

bool HasSize(const QByteArray& bytes, qsizetype size, const char* message, QString& error)
{
    if (bytes.size() == size)
        return true;
    error = QStringLiteral("\"%1\" must be %2 bytes long, not %3")
                .arg(QLatin1String(message))
                .arg(size)
                .arg(bytes.size());
    return false;
}

// A number and an action after a header; the header ends with the number.
std::optional<TNumberedAction> DecodeNumbered(const QByteArray& bytes, qsizetype header,
                                              const char* message, QString& error)
{
    // A message of exactly the header's size passes, with an empty action: the action's bytes are
    // not looked at here.
    if (bytes.size() < header) {
        error = QStringLiteral("\"%1\" of %2 bytes is shorter than its %3-byte header")
                    .arg(QLatin1String(message))
                    .arg(bytes.size())
                    .arg(header);
        return std::nullopt;
    }
    TNumberedAction numbered;
    // Counted back from the header's end, this must land where the encoders write the number:
    // offset 0 in a NumberedUpdate, 4 in a Mirror, behind the sender's index.
    numbered.Number = qFromLittleEndian<quint64>(bytes.constData() + header - 8);
    // QByteArray shares its data, so even a large action is not copied.
    numbered.Bytes = bytes;
    numbered.ActionAt = header;
    return numbered;
}

} // namespace

QByteArray EncodeSession(const TSessionState& state)
{
    QByteArray bytes = state.DrawingId.Bytes();
    // The added bytes are uninitialized until the writes below fill them: index at 16, Held at 20,
    // Cleared at 28, ending at 36.
    bytes.resize(SessionSize);
    char* at = bytes.data() + TDrawingId::Size;
    qToLittleEndian(quint32(state.SenderIndex), at);
    qToLittleEndian(quint64(state.Held), at + 4);
    qToLittleEndian(quint64(state.Cleared), at + 12);
    return bytes;
}

std::optional<TSessionState> DecodeSession(const QByteArray& bytes, QString& error)
{
    if (!HasSize(bytes, SessionSize, "Session", error))
        return std::nullopt;
    const char* at = bytes.constData() + TDrawingId::Size;
    // Dereferencing is sound because the slice has exactly the size FromBytes asks for; the size
    // check above must stay ahead of it.
    TSessionState state{*TDrawingId::FromBytes(QByteArrayView(bytes).first(TDrawingId::Size)),
                        qFromLittleEndian<quint32>(at), qFromLittleEndian<quint64>(at + 4),
                        qFromLittleEndian<quint64>(at + 12)};
    // Held 5 with Cleared 5 passes, Cleared 6 does not. TSenderLog::Join numbers a log anew from
    // Held + 1, which therefore lies above everything cleared.
    if (state.Cleared > state.Held) {
        error = QStringLiteral("\"Session\" says %1 cleared of %2 held")
                    .arg(state.Cleared)
                    .arg(state.Held);
        return std::nullopt;
    }
    return state;
}

QByteArray EncodeJoin(const QByteArray& presented)
{
    Q_ASSERT(presented.size() == JoinSize);
    return presented;
}

std::optional<QByteArray> DecodeJoin(const QByteArray& bytes, QString& error)
{
    if (!HasSize(bytes, JoinSize, "Join", error))
        return std::nullopt;
    return bytes;
}

QByteArray EncodeNumberedUpdate(std::uint64_t number, const QByteArray& action)
{
    QByteArray bytes(NumberedUpdateHeaderSize, Qt::Uninitialized);
    qToLittleEndian(quint64(number), bytes.data());
    return bytes + action;
}

std::optional<TNumberedAction> DecodeNumberedUpdate(const QByteArray& bytes, QString& error)
{
    std::optional<TNumberedAction> numbered =
        DecodeNumbered(bytes, NumberedUpdateHeaderSize, "NumberedUpdate", error);
    // Zero is kept for inputs without a number, as in TInputSender.
    if (numbered && numbered->Number == 0) {
        error = QStringLiteral("\"NumberedUpdate\" numbers start at 1");
        return std::nullopt;
    }
    return numbered;
}

QByteArray EncodeFollow()
{
    return {};
}

bool DecodeFollow(const QByteArray& bytes, QString& error)
{
    return HasSize(bytes, 0, "Follow", error);
}

QByteArray EncodeMirror(std::uint32_t senderIndex, std::uint64_t number, const QByteArray& action)
{
    QByteArray bytes(MirrorHeaderSize, Qt::Uninitialized);
    qToLittleEndian(quint32(senderIndex), bytes.data());
    qToLittleEndian(quint64(number), bytes.data() + 4);
    return bytes + action;
}

// Unlike a NumberedUpdate, a Mirror may carry number 0.
std::optional<TNumberedAction> DecodeMirror(const QByteArray& bytes, QString& error)
{
    std::optional<TNumberedAction> numbered =
        DecodeNumbered(bytes, MirrorHeaderSize, "Mirror", error);
    if (numbered)
        numbered->SenderIndex = qFromLittleEndian<quint32>(bytes.constData());
    return numbered;
}

} // namespace SessionMessages
