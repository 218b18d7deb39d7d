/*
 * Makes the sixteen-byte ids of senders and drawings: hashing what a sender presents gives it the
 * same id each time it comes back, while random bytes give an id tied to nothing presented.
 */
#include "sessionids.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <cstring>

namespace {

// The parts run together with no length or separator between them, so a caller passes either one
// part or parts of fixed size, like the two 16-byte UUIDs.
QByteArray Digest(const char* domain, std::initializer_list<QByteArrayView> parts)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(domain));
    for (const QByteArrayView part : parts)
        hash.addData(part);
    return hash.result();
}

} // namespace

TSessionBytes::TSessionBytes(QByteArrayView bytes)
{
    // A digest brings 32 bytes and loses its second half here. Both FromBytes check the size
    // themselves, as a release build drops this assertion.
    Q_ASSERT(bytes.size() >= Size);
    std::memcpy(fBytes.data(), bytes.data(), Size);
}

QByteArray TSessionBytes::RandomBytes()
{
    std::array<quint32, Size / sizeof(quint32)> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.data()), Size);
}

std::size_t TSessionBytes::Hash() const
{
    // The bytes are a digest or random: any eight of them spread well.
    std::size_t hash = 0;
    std::memcpy(&hash, fBytes.data(), sizeof hash);
    return hash;
}

TSenderId TSenderId::OfLinkPeer(const QUuid& manager, const QUuid& profile)
{
    return TSenderId(Digest("quendel-sender link", {manager.toRfc4122(), profile.toRfc4122()}));
}

TSenderId TSenderId::OfWebPad(QByteArrayView presented)
{
    return TSenderId(Digest("quendel-sender web", {presented}));
}

std::optional<TSenderId> TSenderId::FromBytes(QByteArrayView bytes)
{
    if (bytes.size() != Size)
        return std::nullopt;
    return TSenderId(bytes);
}

TSenderId TSenderId::Random()
{
    return TSenderId(RandomBytes());
}

TDrawingId TDrawingId::New()
{
    return TDrawingId(RandomBytes());
}

std::optional<TDrawingId> TDrawingId::FromBytes(QByteArrayView bytes)
{
    if (bytes.size() != Size)
        return std::nullopt;
    return TDrawingId(bytes);
}
