#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <map>
#include <mutex>

// What a proof covers besides the key: both nonces, both identifiers and the fingerprints of both
// certificates, each as seen on the connection, and always in the order connector, acceptor. A
// relay in the middle of the connection shows each side its own certificate, so no proof made for
// one side of it holds on the other.
struct TProofContext
{
    QByteArray ConnectorNonce;
    QByteArray AcceptorNonce;
    QUuid ConnectorId;
    QUuid AcceptorId;
    QByteArray ConnectorFingerprint;
    QByteArray AcceptorFingerprint;
    QByteArray AcceptorSalt; // the key of a connection is derived with the acceptor's salt
};

// Proof that both ends of a connection know the same password, without sending it: each side
// contributes a fresh nonce, and each proves itself with an HMAC over the connection's context,
// keyed by a key derived from the password (an empty password too) with scrypt and the acceptor's
// salt. Deriving a key takes about a tenth of a second, once per salt: keys are kept.
class TLinkKey
{
public:
    explicit TLinkKey(QString password) : fPassword(std::move(password)) {}
    // Anyone may then prove itself.
    bool Passwordless() const { return fPassword.isEmpty(); }

    enum class TRole : char
    {
        Connector = 'C', // the side that opened the connection
        Acceptor = 'A',
    };

    // The proof the side in `role` sends. Safe from any thread; derives the key of the
    // context's salt there unless it is kept (see TLinkKeyDeriver).
    QByteArray Proof(TRole role, const TProofContext& context) const;
    // Whether the key of `salt` is kept: a proof with it derives nothing.
    bool Keeps(const QByteArray& salt) const;
    // Derives the key of `salt` unless it is kept, and keeps it. Safe from any thread.
    void Keep(const QByteArray& salt) const { KeyFor(salt); }
    // The key of `password` under `salt`: scrypt, N = 16384, r = 8, p = 1, 32 bytes.
    static QByteArray Derive(const QString& password, const QByteArray& salt);

    static QByteArray NewNonce();
    // Bytes from the system's CSPRNG.
    static QByteArray RandomBytes(qsizetype size);
    // Compares in time independent of where the first difference is.
    static bool SameProof(const QByteArray& a, const QByteArray& b);

private:
    QByteArray KeyFor(const QByteArray& salt) const;

    const QString fPassword;
    mutable std::mutex fMutex;
    mutable std::map<QByteArray, QByteArray> fKeys; // salt -> key
};
