#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QUuid>

#include <optional>

// This manager's long-lived identity on the link: a private key and a self-signed certificate,
// made on first use and kept in a folder that only its owner can read. Connections present the
// certificate, and the other side pins its fingerprint when the two pair.
class TLinkCertificate
{
public:
    static constexpr const char* KeyFile = "link-key.pem";
    static constexpr const char* CertificateFile = "link-certificate.pem";

    // The identity kept in `folder`, or a new one made and kept there when the folder holds
    // none. Nothing when what is kept cannot be used (unreadable, damaged, a key that is not the
    // certificate's): `error` says which file and why, and the files are left as they are.
    static std::optional<TLinkCertificate> LoadOrCreate(const QString& folder, QString& error);
    // Where the application keeps it: "identity" in its folder under the XDG data home.
    static QString DefaultFolder();

    const QSslCertificate& Certificate() const { return fCertificate; }
    const QSslKey& Key() const { return fKey; }
    // SHA-256 of the certificate's DER bytes, 32 bytes.
    QByteArray Fingerprint() const { return FingerprintOf(fCertificate); }
    // The identifier of the manager that keeps this certificate: the fingerprint's first 16
    // bytes as a version 8 UUID. It stays the same across restarts, and no other key has it.
    QUuid ManagerId() const { return ManagerIdOf(Fingerprint()); }
    static QUuid ManagerIdOf(const QByteArray& fingerprint);
    static QByteArray FingerprintOf(const QSslCertificate& certificate);

private:
    TLinkCertificate(QSslCertificate certificate, QSslKey key);

    QSslCertificate fCertificate;
    QSslKey fKey;
};

// The short code both ends of a pairing show, so that a careful user can see that each talks to
// the other and to nobody in between: six digits from both certificates' fingerprints, the same
// whichever end computes it (docs/protocol.md gives the formula and test vectors).
QString VerificationCode(const QByteArray& fingerprintA, const QByteArray& fingerprintB);
