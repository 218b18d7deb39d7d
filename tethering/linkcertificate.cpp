/*
 * Makes, stores and reloads a self-signed P-256 identity, and derives a fingerprint, a manager
 * identifier and a pairing code from certificates. LoadOrCreate and CreateTransient both end in
 * FromPem, which checks key, certificate and salt together, so a new identity passes the same test
 * as one read from disk. The constructor then works out the fingerprint and, from it, the
 * identifier. Failures come back as an empty optional with the reason in `error`.
 */
#include "linkcertificate.h"

#include "linkauth.h"
#include "privatefile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QtEndian>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <tuple>

namespace {

Q_LOGGING_CATEGORY(lcIdentity, "quendel.link.identity")

template <auto Free> struct TOpenSslFree
{
    template <typename T> void operator()(T* p) const { Free(p); }
};
using TKeyPtr = std::unique_ptr<EVP_PKEY, TOpenSslFree<EVP_PKEY_free>>;
using TX509Ptr = std::unique_ptr<X509, TOpenSslFree<X509_free>>;
using TBioPtr = std::unique_ptr<BIO, TOpenSslFree<BIO_free>>;
using TBigNumPtr = std::unique_ptr<BIGNUM, TOpenSslFree<BN_free>>;

constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner;
// 36600 days: counting each year as 366 days gives slightly more than a century.
constexpr long ValidDays = 100 * 366;

QByteArray BioBytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data only points into the BIO's own buffer; the QByteArray copies it, so the
    // result outlives the BIO.
    return QByteArray(data, size);
}

// A P-256 key and a certificate for it, signed by itself; PEM, key first. Empty on failure.
std::pair<QByteArray, QByteArray> MakeKeyAndCertificate()
{
    const TKeyPtr key(EVP_EC_gen("P-256"));
    const TX509Ptr certificate(X509_new());
    const TBigNumPtr serial(BN_new());
    if (!key || !certificate || !serial)
        return {};
    // X.509 versions are counted from zero, so 2 means version 3.
    X509_set_version(certificate.get(), 2);
    // A random serial: two identities made in the same second still differ in every byte.
    BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()));
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_time_adj_ex(X509_getm_notAfter(certificate.get()), ValidDays, 0, nullptr);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Quendel link"), -1, -1, 0);
    // Issuer and subject are the same name, as in any self-signed certificate. The signature
    // covers the name, the dates, the serial and the public key, so signing has to come after all
    // of them are set.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
        return {};

    const TBioPtr keyPem(BIO_new(BIO_s_mem())), certificatePem(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_bio_X509(certificatePem.get(), certificate.get()))
        return {};
    return {BioBytes(keyPem.get()), BioBytes(certificatePem.get())};
}

// Whether the PEM key is the private half of the PEM certificate's public key.
bool KeyMatchesCertificate(const QByteArray& keyPem, const QByteArray& certificatePem)
{
    const TBioPtr keyBio(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())));
    const TBioPtr certificateBio(
        BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size())));
    const TKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    const TX509Ptr certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    // A PEM that does not parse leaves a null pointer, which stops the chain before OpenSSL
    // compares the two halves.
    return key && certificate && X509_check_private_key(certificate.get(), key.get()) == 1;
}

} // namespace

TLinkCertificate::TLinkCertificate(QSslCertificate certificate, QSslKey key, QByteArray salt)
    : fCertificate(std::move(certificate)), fKey(std::move(key)), fSalt(std::move(salt))
{
    // Reads the members, since the parameters have been moved from. The fingerprint comes first
    // because the identifier is cut from it.
    fFingerprint = FingerprintOf(fCertificate);
    fManagerId = ManagerIdOf(fFingerprint);
}

std::optional<TLinkCertificate> TLinkCertificate::FromPem(const QByteArray& keyPem,
                                                          const QByteArray& certificatePem,
                                                          QByteArray salt)
{
    QSslKey key(keyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    QSslCertificate certificate(certificatePem, QSsl::Pem);
    // Qt's parsers check each half alone; KeyMatchesCertificate adds that they belong together,
    // without which a TLS handshake could not prove the certificate.
    if (key.isNull() || certificate.isNull() || !KeyMatchesCertificate(keyPem, certificatePem) ||
        salt.size() != SaltSize)
        return std::nullopt;
    return TLinkCertificate(std::move(certificate), std::move(key), std::move(salt));
}

std::optional<TLinkCertificate> TLinkCertificate::CreateTransient(QString& error)
{
    const auto [keyPem, certificatePem] = MakeKeyAndCertificate();
    // When making the pair failed, both PEM arrays are empty and FromPem rejects them, so one
    // check below covers both steps.
    auto made = FromPem(keyPem, certificatePem, TLinkKey::RandomBytes(SaltSize));
    if (!made)
        error = QStringLiteral("OpenSSL could not make a key and a certificate");
    return made;
}

std::optional<TLinkCertificate> TLinkCertificate::LoadOrCreate(const QString& folder,
                                                               QString& error)
{
    const QDir dir(folder);
    const QString keyPath = dir.filePath(QLatin1String(KeyFile));
    const QString certificatePath = dir.filePath(QLatin1String(CertificateFile));
    const QString saltPath = dir.filePath(QLatin1String(SaltFile));
    const bool keyKept = QFileInfo::exists(keyPath);
    const bool certificateKept = QFileInfo::exists(certificatePath);

    QByteArray keyPem, certificatePem, saltHex;
    // A new identity is made only when both files are missing. If just one is there, the other
    // branch fails to read its partner and returns an error, so a surviving key or certificate is
    // never overwritten. A salt on its own does not count as an identity and is replaced.
    if (!keyKept && !certificateKept) {
        // mkpath also succeeds for a folder that already exists, so its permissions are set either
        // way. The owner's execute bit is what lets the owner enter a folder on Unix.
        if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, OwnerOnly | QFile::ExeOwner)) {
            error = QStringLiteral("cannot make the folder %1").arg(folder);
            return std::nullopt;
        }
        std::tie(keyPem, certificatePem) = MakeKeyAndCertificate();
        if (keyPem.isEmpty()) {
            error = QStringLiteral("OpenSSL could not make a key and a certificate");
            return std::nullopt;
        }
        // Kept as text: 16 random bytes become 32 hex digits. Peers derive keys with this salt, so
        // a changed salt means a different key for the same password.
        saltHex = TLinkKey::RandomBytes(SaltSize).toHex();
        // The certificate goes last: a key without it is an identity half made, found below.
        if (!PrivateFile::Write(saltPath, saltHex, error) ||
            !PrivateFile::Write(keyPath, keyPem, error) ||
            !PrivateFile::Write(certificatePath, certificatePem, error))
            return std::nullopt;
        qCInfo(lcIdentity).noquote() << "made this program's link identity in" << folder;
    } else {
        const auto read = [&error](const QString& path, QByteArray& bytes) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
                return false;
            }
            bytes = file.readAll();
            return true;
        };
        // Stops at the first file that cannot be read, so `error` names that one.
        if (!read(keyPath, keyPem) || !read(certificatePath, certificatePem) ||
            !read(saltPath, saltHex))
            return std::nullopt;
        PrivateFile::KeepPrivate(keyPath);
    }

    // Both branches meet here. Trimming allows a line end after the digits, and FromPem refuses a
    // salt that does not decode to exactly 16 bytes, such as one cut to 30 digits, which gives 15.
    auto loaded = FromPem(keyPem, certificatePem, QByteArray::fromHex(saltHex.trimmed()));
    if (!loaded)
        error = QStringLiteral("the link identity in %1 is damaged (%2 and %3 must be a P-256 "
                               "key and its certificate, %4 32 hex digits); remove the folder to "
                               "make a new one, then pair the peers again")
                    .arg(folder, QLatin1String(KeyFile), QLatin1String(CertificateFile),
                         QLatin1String(SaltFile));
    return loaded;
}

QUuid TLinkCertificate::ManagerIdOf(const QByteArray& fingerprint)
{
    // No certificate, or not a SHA-256 of one: no manager has that identifier.
    if (fingerprint.size() != FingerprintSize)
        return {};
    // Takes the first 16 of the 32 bytes and overwrites six bits with the UUID's version and
    // variant. A byte 6 of 0x3C becomes 0x0C | 0x80 = 0x8C, and a byte 8 of 0xF1 becomes 0x31 |
    // 0x80 = 0xB1. The other 122 bits stay those of the fingerprint.
    QByteArray bytes = fingerprint.left(16);
    bytes[6] = char((bytes[6] & 0x0F) | 0x80); // version 8: laid out by its maker
    bytes[8] = char((bytes[8] & 0x3F) | 0x80); // the RFC 4122 variant
    return QUuid::fromRfc4122(bytes);
}

QByteArray TLinkCertificate::FingerprintOf(const QSslCertificate& certificate)
{
    return certificate.digest(QCryptographicHash::Sha256);
}

QString VerificationCode(const QByteArray& fingerprintA, const QByteArray& fingerprintB)
{
    // Sorting the two fingerprints makes the result independent of which end passes its own first.
    const auto [low, high] = std::minmax(fingerprintA, fingerprintB);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView("Quendel verification code"));
    hash.addData(low);
    hash.addData(high);
    // The first four bytes of the hash are read as big-endian, so the code does not depend on the
    // machine's byte order.
    const quint32 head = qFromBigEndian<quint32>(hash.result().constData());
    // Padded with zeros to six digits: a head of 4000000042 leaves 42, shown as 000042.
    return QStringLiteral("%1").arg(head % 1'000'000, 6, 10, QLatin1Char('0'));
}
