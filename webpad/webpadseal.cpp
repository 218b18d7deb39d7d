/*
 * Derives a join proof and session keys from a text token with HKDF-SHA256, and encrypts messages
 * with ChaCha20-Poly1305. The challenge and the pad's nonce are the message under the proof's HMAC
 * and the salt of the session keys, so new ones give a new proof and new keys for the same token.
 * Each direction then counts its messages and uses the count as the nonce, so both ends must seal
 * and open in the same order. A crypto call that fails ends the process, except while opening,
 * where the caller gets an empty result.
 */
#include "webpadseal.h"

#include <QtEndian>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace {

// The texts that keep each key to its one use (docs/protocol.md, section 8).
constexpr char ProofSalt[] = "quendel-webpad-v1";
constexpr char ProofInfo[] = "quendel-webpad-v1 proof";
// The two directions must not share a key: both count from 0, so under one key the first message
// each way would be sealed with the same nonce.
constexpr char PadToDesktopInfo[] = "quendel-webpad-v1 pad to desktop";
constexpr char DesktopToPadInfo[] = "quendel-webpad-v1 desktop to pad";

QByteArray Hkdf(const QByteArray& secret, const QByteArray& salt, const char* info)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
    QByteArray key(WebPadSeal::KeySize, Qt::Uninitialized);
    size_t length = size_t(key.size());
    // The context must be set up for derivation before it takes a digest, salt, key and info; `||`
    // keeps that order and stops at the first failure, before an unfilled key could be returned.
    if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(context.get(),
                                    reinterpret_cast<const unsigned char*>(salt.constData()),
                                    int(salt.size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(context.get(),
                                   reinterpret_cast<const unsigned char*>(secret.constData()),
                                   int(secret.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(context.get(), reinterpret_cast<const unsigned char*>(info),
                                    int(qstrlen(info))) <= 0 ||
        EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(key.data()), &length) <= 0)
        qFatal("HKDF-SHA256 is not available");
    return key;
}

} // namespace

QByteArray WebPadSeal::Random(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(size)) != 1)
        qFatal("the system's random generator failed");
    return bytes;
}

QByteArray WebPadSeal::Proof(const QString& token, const QByteArray& challenge,
                             const QByteArray& padNonce)
{
    const QByteArray key = Hkdf(token.toUtf8(), QByteArray(ProofSalt), ProofInfo);
    // Joined without a separator, which is unambiguous as long as both parts keep their fixed
    // sizes: 32 bytes and 32 bytes, 64 in all.
    const QByteArray message = challenge + padNonce;
    QByteArray proof(ProofSize, Qt::Uninitialized);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()),
              reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()),
              reinterpret_cast<unsigned char*>(proof.data()), &length))
        qFatal("HMAC-SHA256 is not available");
    return proof;
}

WebPadSeal::TKeys WebPadSeal::Keys(const QString& token, const QByteArray& challenge,
                                   const QByteArray& padNonce)
{
    const QByteArray secret = token.toUtf8();
    const QByteArray salt = challenge + padNonce;
    return {Hkdf(secret, salt, PadToDesktopInfo), Hkdf(secret, salt, DesktopToPadInfo)};
}

// Seal and Open advance the same fNumber, so one object must be used for one of them only: a Seal
// between two Opens would skip a number, and the next message would not open.
TWebPadSealedDirection::TWebPadSealedDirection(const QByteArray& key)
    : fEncrypt(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free),
      fDecrypt(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free)
{
    Q_ASSERT(key.size() == WebPadSeal::KeySize);
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.constData());
    if (!fEncrypt || !fDecrypt ||
        EVP_EncryptInit_ex(fEncrypt.get(), EVP_chacha20_poly1305(), nullptr, bytes, nullptr) != 1 ||
        EVP_DecryptInit_ex(fDecrypt.get(), EVP_chacha20_poly1305(), nullptr, bytes, nullptr) != 1)
        qFatal("ChaCha20-Poly1305 is not available");
}

QByteArray TWebPadSealedDirection::Nonce() const
{
    // Four zero bytes, then the message's number, big-endian: never the same twice under a key.
    QByteArray nonce(12, '\0');
    // Message 0 has a nonce of twelve zero bytes; that of message 258 ends in 01 02.
    qToBigEndian(fNumber, nonce.data() + 4);
    return nonce;
}

QByteArray TWebPadSealedDirection::Seal(const QByteArray& message)
{
    const QByteArray nonce = Nonce();
    QByteArray sealed(message.size() + WebPadSeal::TagSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    int length = 0, last = 0;
    if (EVP_EncryptInit_ex(fEncrypt.get(), nullptr, nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(nonce.constData())) != 1 ||
        EVP_EncryptUpdate(fEncrypt.get(), out, &length,
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          int(message.size())) != 1 ||
        EVP_EncryptFinal_ex(fEncrypt.get(), out + length, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(fEncrypt.get(), EVP_CTRL_AEAD_GET_TAG, int(WebPadSeal::TagSize),
                            out + message.size()) != 1)
        qFatal("ChaCha20-Poly1305 is not available");
    ++fNumber;
    return sealed;
}

std::optional<QByteArray> TWebPadSealedDirection::Open(const QByteArray& sealed)
{
    // Shorter than a tag, it would make `size` below negative. Exactly 16 bytes is a sealed empty
    // message.
    if (sealed.size() < WebPadSeal::TagSize)
        return std::nullopt;
    const QByteArray nonce = Nonce();
    const qsizetype size = sealed.size() - WebPadSeal::TagSize;
    QByteArray message(size, Qt::Uninitialized);
    QByteArray tag = sealed.right(WebPadSeal::TagSize);
    auto* out = reinterpret_cast<unsigned char*>(message.data());
    int length = 0, last = 0;
    // The plaintext is written to `message` before it is verified; only EVP_DecryptFinal_ex
    // compares the tag, so the tag must be set before that call.
    if (EVP_DecryptInit_ex(fDecrypt.get(), nullptr, nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(nonce.constData())) != 1 ||
        EVP_DecryptUpdate(fDecrypt.get(), out, &length,
                          reinterpret_cast<const unsigned char*>(sealed.constData()),
                          int(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(fDecrypt.get(), EVP_CTRL_AEAD_SET_TAG, int(WebPadSeal::TagSize),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(fDecrypt.get(), out + length, &last) != 1)
        return std::nullopt;
    // Counted only on success. A replay of message 4 is tried with number 5 and fails, and the
    // real message 5 still opens after it.
    ++fNumber;
    return message;
}
