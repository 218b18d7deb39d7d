#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <openssl/types.h>

#include <memory>
#include <optional>

// A room's end-to-end seal over the broker (docs/rooms.md): whoever knows the room's secret seals
// and opens; the broker, and anyone else without it, reads nothing and can inject nothing.
// AES-256-GCM under a key drawn from the secret with HKDF-SHA256; each payload carries its nonce:
// this sealer's random salt, then its counter. The topic is bound in, so a payload moved to
// another topic does not open; a payload opened once on a topic does not open there again.
class TRoomSeal
{
public:
    static constexpr qsizetype SaltSize = 8;
    static constexpr qsizetype CounterSize = 4;
    static constexpr qsizetype HeaderSize = 1 + SaltSize + CounterSize; // version, nonce
    static constexpr qsizetype TagSize = 16;
    static constexpr qsizetype Overhead = HeaderSize + TagSize;
    static constexpr char Version = 1;

    // With a fresh random salt: a restarted sender never reuses a nonce.
    explicit TRoomSeal(const QByteArray& roomSecret);
    // With the given salt, for known answers only.
    TRoomSeal(const QByteArray& roomSecret, const QByteArray& salt);
    ~TRoomSeal();

    // Where a room's messages go: "quendel/" and 32 hex digits drawn from the secret and the
    // room's name, so that a topic tells an outsider neither.
    static QString TopicBase(const QByteArray& roomSecret, const QString& roomName);

    QByteArray Seal(const QString& topic, const QByteArray& message);
    // Empty unless `sealed` is a payload sealed for `topic` with this room's secret that this
    // seal has not opened before (nor an older one of the same sender on that topic).
    std::optional<QByteArray> Open(const QString& topic, const QByteArray& sealed);
    // Whether this seal has opened this payload's counter, or a later one, of the same sender on
    // that topic: a payload told twice, which Open refuses.
    bool Opened(const QString& topic, const QByteArray& sealed) const;

private:
    static QByteArray SenderOnTopic(const QString& topic, const QByteArray& sealed);

    struct TContext;
    std::unique_ptr<TContext> fContext;
    QByteArray fSalt;
    quint32 fCounter = 0; // of the next payload sealed
    // Per sender (its salt) and topic, the highest counter opened: MQTT keeps a sender's order
    // on a topic, so anything at or below it is a replay or a duplicate.
    QHash<QByteArray, quint32> fLastOpened;
};
