/*
 * Derives a room's key and topic from its secret and seals payloads with AES-256-GCM through
 * OpenSSL. A payload is a version byte, 8 bytes of salt, a 4-byte big-endian counter, the
 * ciphertext and a 16-byte tag; salt and counter form the nonce. Seal moves the counter on and
 * Open records the highest one opened, so both change the object and calls on one seal must not
 * overlap. A library failure while deriving or sealing ends the program, while a payload that does
 * not verify just yields nothing.
 */
#include "roomseal.h"

#include <QtEndian>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace {

// The texts that keep each of the secret's derivations to its one use (docs/rooms.md).
constexpr char DerivationSalt[] = "quendel-room-v1";
// Different texts give unrelated outputs from one secret. Members must agree on them byte for
// byte, or they derive other keys and topics and never meet.
constexpr char KeyInfo[] = "quendel-room-v1 payload key";
constexpr char TopicInfo[] = "quendel-room-v1 topic ";
constexpr qsizetype KeySize = 32;
constexpr qsizetype TopicIdSize = 16;

const unsigned char* Bytes(const QByteArray& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

QByteArray Derive(const QByteArray& secret, const QByteArray& info, qsizetype size)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
    QByteArray derived(size, Qt::Uninitialized);
    size_t length = size_t(derived.size());
    // Derivation must be initialised before its parameters are set, and || stops at the first
    // failure. The salt goes in without its terminating zero: 15 bytes of 16.
    if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(context.get(),
                                    reinterpret_cast<const unsigned char*>(DerivationSalt),
                                    int(sizeof(DerivationSalt) - 1)) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(context.get(), Bytes(secret), int(secret.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(context.get(), Bytes(info), int(info.size())) <= 0 ||
        EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(derived.data()), &length) <=
            0)
        qFatal("HKDF-SHA256 is not available");
    return derived;
}

QByteArray RoomKey(const QByteArray& secret)
{
    return Derive(secret, QByteArray(KeyInfo), KeySize);
}

QByteArray RandomSalt()
{
    QByteArray salt(TRoomSeal::SaltSize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1)
        qFatal("the system's random generator failed");
    return salt;
}

// What GCM authenticates besides the message: the payload's header, then the topic.
QByteArray AssociatedData(const QByteArray& header, const QString& topic)
{
    return header + topic.toUtf8();
}

} // namespace

QString TRoomSeal::TopicBase(const QByteArray& roomSecret, const QString& roomName)
{
    // The name is part of the derivation, so one secret gives each room name its own topic; the
    // key does not depend on the name.
    const QByteArray id =
        Derive(roomSecret, QByteArray(TopicInfo) + roomName.toUtf8(), TopicIdSize);
    return QStringLiteral("quendel/") + QString::fromLatin1(id.toHex());
}

// Set up with the cipher and the key once; each payload only brings its nonce.
struct TRoomSeal::TContext
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> Encrypt{EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> Decrypt{EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free};
};

TRoomSeal::TRoomSeal(const QByteArray& roomSecret) : TRoomSeal(roomSecret, RandomSalt()) {}

// The counter starts at 0, so two seals with the same secret and salt would repeat nonces. The
// salt's size is a precondition: Seal copies SaltSize bytes without looking.
TRoomSeal::TRoomSeal(const QByteArray& roomSecret, const QByteArray& salt)
    : fContext(std::make_unique<TContext>()), fSalt(salt)
{
    Q_ASSERT(!roomSecret.isEmpty());
    Q_ASSERT(salt.size() == SaltSize);
    const QByteArray key = RoomKey(roomSecret);
    // Sets only the key, no nonce yet. The nonce length stays at GCM's default of 12 bytes, which
    // is SaltSize + CounterSize.
    if (!fContext->Encrypt || !fContext->Decrypt ||
        EVP_EncryptInit_ex(fContext->Encrypt.get(), EVP_aes_256_gcm(), nullptr, Bytes(key),
                           nullptr) != 1 ||
        EVP_DecryptInit_ex(fContext->Decrypt.get(), EVP_aes_256_gcm(), nullptr, Bytes(key),
                           nullptr) != 1)
        qFatal("AES-256-GCM is not available");
}

TRoomSeal::~TRoomSeal() = default;

QByteArray TRoomSeal::Seal(const QString& topic, const QByteArray& message)
{
    QByteArray sealed(HeaderSize + message.size() + TagSize, Qt::Uninitialized);
    sealed[0] = Version;
    memcpy(sealed.data() + 1, fSalt.constData(), SaltSize);
    qToBigEndian(fCounter, sealed.data() + 1 + SaltSize);
    const QByteArray header = sealed.left(HeaderSize);
    const QByteArray associated = AssociatedData(header, topic);
    auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + HeaderSize;
    EVP_CIPHER_CTX* context = fContext->Encrypt.get();
    int length = 0, last = 0;
    // Null cipher and key keep those of the constructor. Associated data goes in before the
    // message, with no output buffer, and the tag can be fetched only after Final. GCM pads
    // nothing, so the tag belongs right behind message.size() bytes.
    if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, Bytes(header) + 1) != 1 ||
        EVP_EncryptUpdate(context, nullptr, &length, Bytes(associated), int(associated.size())) !=
            1 ||
        EVP_EncryptUpdate(context, out, &length, Bytes(message), int(message.size())) != 1 ||
        EVP_EncryptFinal_ex(context, out + length, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, int(TagSize), out + message.size()) !=
            1)
        qFatal("AES-256-GCM is not available");
    // A nonce is never used twice: past the last counter, a new salt.
    if (++fCounter == 0)
        fSalt = RandomSalt();
    return sealed;
}

// The salt stands for the sender, so a sender with a new salt starts afresh. Needs a whole header,
// which callers check first.
QByteArray TRoomSeal::SenderOnTopic(const QString& topic, const QByteArray& sealed)
{
    return sealed.mid(1, SaltSize) + topic.toUtf8();
}

// Reads only the header and does not verify the tag: true speaks of the counter, not of the
// payload being genuine.
bool TRoomSeal::Opened(const QString& topic, const QByteArray& sealed) const
{
    if (sealed.size() < Overhead || sealed[0] != Version)
        return false;
    const quint32 counter = qFromBigEndian<quint32>(sealed.constData() + 1 + SaltSize);
    const auto opened = fLastOpened.constFind(SenderOnTopic(topic, sealed));
    // Once counter 5 was opened, 5 and 3 give true, 6 and 9 false: gaps are accepted.
    return opened != fLastOpened.cend() && counter <= *opened;
}

std::optional<QByteArray> TRoomSeal::Open(const QString& topic, const QByteArray& sealed)
{
    if (sealed.size() < Overhead || sealed[0] != Version)
        return std::nullopt;
    if (Opened(topic, sealed))
        return std::nullopt;
    const QByteArray header = sealed.left(HeaderSize);
    const quint32 counter = qFromBigEndian<quint32>(sealed.constData() + 1 + SaltSize);
    const QByteArray sender = SenderOnTopic(topic, sealed);

    const QByteArray associated = AssociatedData(header, topic);
    // 0 for a payload of just 29 bytes, which opens to an empty message, not to nothing.
    const qsizetype size = sealed.size() - Overhead;
    QByteArray message(size, Qt::Uninitialized);
    QByteArray tag = sealed.right(TagSize);
    auto* out = reinterpret_cast<unsigned char*>(message.data());
    EVP_CIPHER_CTX* context = fContext->Decrypt.get();
    int length = 0, last = 0;
    // The expected tag must be set before Final, which compares it. Until then the buffer holds
    // unverified text, so any failure drops it.
    if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, Bytes(header) + 1) != 1 ||
        EVP_DecryptUpdate(context, nullptr, &length, Bytes(associated), int(associated.size())) !=
            1 ||
        EVP_DecryptUpdate(context, out, &length, Bytes(sealed) + HeaderSize, int(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, int(TagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context, out + length, &last) != 1)
        return std::nullopt;
    // Only after the tag has verified: a damaged payload with a high counter would otherwise shut
    // out the sender's later ones.
    fLastOpened.insert(sender, counter);
    return message;
}
