#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QUuid>

#include <optional>

// This manager's long-lived identity on the link: a private key, a self-signed certificate and the
// salt its password key is derived with, made on first use and kept in a folder that only its
// owner can read. Connections present the certificate, and the other side pins its fingerprint
// when the two pair.
class TLinkCertificate
{
public:
    static constexpr const char* KeyFile = "link-key.pem";
    static constexpr const char* CertificateFile = "link-certificate.pem";
    static constexpr const char* SaltFile = "link-salt";
    static constexpr qsizetype SaltSize = 16;
    static constexpr qsizetype FingerprintSize = 32;

    // The identity kept in `folder`, or a new one made and kept there when the folder holds
    // none. Nothing when what is kept cannot be used (unreadable, damaged, a key that is not the
    // certificate's): `error` says which file and why, and the files are left as they are.
    static std::optional<TLinkCertificate> LoadOrCreate(const QString& folder, QString& error);
    // A new identity kept nowhere, for a manager that is not to be known across runs.
    static std::optional<TLinkCertificate> CreateTransient(QString& error);

    const QSslCertificate& Certificate() const { return fCertificate; }
    const QSslKey& Key() const { return fKey; }
    // 16 random bytes, public: peers derive the key of this manager's password with them.
    const QByteArray& Salt() const { return fSalt; }
    // SHA-256 of the certificate's DER bytes, 32 bytes.
    const QByteArray& Fingerprint() const { return fFingerprint; }
    // The identifier of the manager that keeps this certificate: the fingerprint's first 16
    // bytes as a version 8 UUID. It stays the same across restarts, and no other key has it.
    const QUuid& ManagerId() const { return fManagerId; }
    // The null identifier for anything but a fingerprint's 32 bytes.
    static QUuid ManagerIdOf(const QByteArray& fingerprint);
    static QByteArray FingerprintOf(const QSslCertificate& certificate);

private:
    TLinkCertificate(QSslCertificate certificate, QSslKey key, QByteArray salt);
    static std::optional<TLinkCertificate>
    FromPem(const QByteArray& keyPem, const QByteArray& certificatePem, QByteArray salt);

    QSslCertificate fCertificate;
    QSslKey fKey;
    QByteArray fSalt;
    // Both asked for on every connection and discovery answer: worked out once.
    QByteArray fFingerprint;
    QUuid fManagerId;
};

// The short code both ends of a pairing show, so that a careful user can see that each talks to
// the other and to nobody in between: six digits from both certificates' fingerprints, the same
// whichever end computes it (docs/protocol.md gives the formula and test vectors).
QString VerificationCode(const QByteArray& fingerprintA, const QByteArray& fingerprintB);
