#pragma once

#include <QByteArray>
#include <QUuid>

// Proof that both ends of a connection know the same password, without sending it: each side
// contributes a fresh nonce, and each proves itself with an HMAC over both nonces and both
// identities, keyed by a key derived from the password (an empty password too).
class TLinkKey
{
public:
    explicit TLinkKey(const QString& password);

    enum class TRole : char
    {
        Connector = 'C', // the side that opened the connection
        Acceptor = 'A',
    };

    // The proof the side in `role` sends. Nonces and identifiers are always given in the order
    // connector, acceptor.
    QByteArray Proof(TRole role, const QByteArray& connectorNonce, const QByteArray& acceptorNonce,
                     const QUuid& connectorId, const QUuid& acceptorId) const;

    static QByteArray NewNonce();
    // Compares in time independent of where the first difference is.
    static bool SameProof(const QByteArray& a, const QByteArray& b);

private:
    QByteArray fKey;
};
