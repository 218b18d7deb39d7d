/*
 * Turns a password and a salt into a scrypt key, and that key into an HMAC-SHA256 proof bound to
 * one connection. Proof gets its key from KeyFor, which returns a kept one or runs Derive and
 * keeps the result. The map of keys is the state that threads share, so it is touched only under
 * the mutex; the password never changes.
 */
#include "linkauth.h"

#include "linkwire.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

constexpr quint64 ScryptN = 16384;
constexpr quint64 ScryptR = 8;
constexpr quint64 ScryptP = 1;
// 128 * r * N bytes of work memory, with room to spare.
constexpr quint64 ScryptMemory = 2 * 128 * ScryptR * ScryptN;
constexpr int KeySize = 32;
// Peers are few; a bound keeps a stream of new salts from growing the cache for ever.
constexpr std::size_t MaxKeptKeys = 64;
const QByteArray ProofLabel = QByteArrayLiteral("quendel-link-proof-v2");

} // namespace

QByteArray TLinkKey::Derive(const QString& password, const QByteArray& salt)
{
    const QByteArray secret = password.toUtf8();
    QByteArray key(KeySize, Qt::Uninitialized);
    const int ok = EVP_PBE_scrypt(secret.constData(), secret.size(),
                                  reinterpret_cast<const unsigned char*>(salt.constData()),
                                  salt.size(), ScryptN, ScryptR, ScryptP, ScryptMemory,
                                  reinterpret_cast<unsigned char*>(key.data()), key.size());
    // Only a lack of memory fails with these parameters; no proof can then be made.
    Q_ASSERT_X(ok == 1, "TLinkKey::Derive", "scrypt failed");
    return ok == 1 ? key : QByteArray();
}

QByteArray TLinkKey::KeyFor(const QByteArray& salt) const
{
    {
        std::lock_guard lock(fMutex);
        if (const auto kept = fKeys.find(salt); kept != fKeys.end())
            return kept->second;
    }
    // Derived with the lock released, so that threads needing a kept key do not wait for scrypt.
    // Two threads may derive the same salt at once; emplace then leaves the first of the two equal
    // keys in place.
    QByteArray key = Derive(fPassword, salt);
    std::lock_guard lock(fMutex);
    // The map is ordered by salt, so this drops the lowest salt, not the oldest. Its key is
    // derived again when next needed.
    if (fKeys.size() >= MaxKeptKeys)
        fKeys.erase(fKeys.begin());
    fKeys.emplace(salt, key);
    return key;
}

bool TLinkKey::Keeps(const QByteArray& salt) const
{
    std::lock_guard lock(fMutex);
    return fKeys.count(salt) > 0;
}

QByteArray TLinkKey::Proof(TRole role, const TProofContext& context) const
{
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, KeyFor(context.AcceptorSalt));
    mac.addData(ProofLabel);
    // The role byte makes the two sides' proofs differ, so neither can be sent back as the
    // other's.
    mac.addData(QByteArray(1, static_cast<char>(role)));
    mac.addData(context.ConnectorNonce);
    mac.addData(context.AcceptorNonce);
    mac.addData(context.ConnectorId.toRfc4122());
    mac.addData(context.AcceptorId.toRfc4122());
    mac.addData(context.ConnectorFingerprint);
    mac.addData(context.AcceptorFingerprint);
    return mac.result();
}

QByteArray TLinkKey::NewNonce()
{
    return RandomBytes(LinkWire::NonceSize);
}

QByteArray TLinkKey::RandomBytes(qsizetype size)
{
    // Rounded up to whole words: 5 bytes take (5 + 3) / 4 = 2 words, of which the first 5 bytes
    // are copied.
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator::system()->generate(words.begin(), words.end());
    return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
}

bool TLinkKey::SameProof(const QByteArray& a, const QByteArray& b)
{
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
    return a.size() == b.size() &&
           CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}
