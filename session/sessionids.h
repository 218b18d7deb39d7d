#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>
#include <QUuid>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

// Sixteen bytes that name something of a drawing session; the two kinds below only differ in
// how they are made.
class TSessionBytes
{
public:
    static constexpr qsizetype Size = 16;

    QByteArray Bytes() const
    {
        return QByteArray(reinterpret_cast<const char*>(fBytes.data()), Size);
    }
    // All zero: made by no one.
    bool IsNull() const { return fBytes == decltype(fBytes){}; }
    std::size_t Hash() const;

    auto operator<=>(const TSessionBytes&) const = default;

protected:
    TSessionBytes() = default;
    // `bytes` holds at least Size bytes; the first Size are taken.
    explicit TSessionBytes(QByteArrayView bytes);
    // Size bytes from the system's random source.
    static QByteArray RandomBytes();

    std::array<std::uint8_t, Size> fBytes{};
};

// One sender across its reconnects and the desktop's restarts. Made from what the sender
// presents, hashed in a domain of its kind, so that a web pad can never claim a link peer's
// identity whatever it presents. Known to the desktop (and its room) only: pads are told
// senders by their index in the drawing, never by this.
class TSenderId : public TSessionBytes
{
public:
    // Nobody: the desktop itself.
    TSenderId() = default;
    // SHA-256("quendel-sender link" || manager || profile), each identifier as its 16 RFC 4122
    // bytes, cut to 16 bytes.
    static TSenderId OfLinkPeer(const QUuid& manager, const QUuid& profile);
    // SHA-256("quendel-sender web" || presented), cut to 16 bytes.
    static TSenderId OfWebPad(QByteArrayView presented);
    // Sixteen bytes as they were published (a room); nothing for any other size.
    static std::optional<TSenderId> FromBytes(QByteArrayView bytes);
    // Sixteen random bytes, for one who has presented no identity (yet): no one else draws
    // under it.
    static TSenderId Random();

    auto operator<=>(const TSenderId&) const = default;

private:
    using TSessionBytes::TSessionBytes;
};

// One run of the desktop's drawing: new at each start, kept by a clear.
class TDrawingId : public TSessionBytes
{
public:
    TDrawingId() = default;
    // Sixteen bytes from the system's random source.
    static TDrawingId New();
    static std::optional<TDrawingId> FromBytes(QByteArrayView bytes);

    auto operator<=>(const TDrawingId&) const = default;

private:
    using TSessionBytes::TSessionBytes;
};

template <> struct std::hash<TSenderId>
{
    std::size_t operator()(const TSenderId& id) const noexcept { return id.Hash(); }
};

inline size_t qHash(const TSenderId& id, size_t seed = 0) noexcept
{
    return qHash(id.Hash(), seed);
}
