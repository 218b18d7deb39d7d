#include "linkauth.h"

#include "linkwire.h"

#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>

namespace {

// Fixed, because both sides must derive the same key without talking first.
const QByteArray KeySalt = QByteArrayLiteral("quendel-link-v1");
constexpr int KeyIterations = 20000;
constexpr int KeySize = 32;
const QByteArray ProofLabel = QByteArrayLiteral("quendel-link-proof");

} // namespace

TLinkKey::TLinkKey(const QString& password)
    : fKey(QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(),
                                              KeySalt, KeyIterations, KeySize))
{}

QByteArray TLinkKey::Proof(TRole role, const QByteArray& connectorNonce,
                           const QByteArray& acceptorNonce, const QUuid& connectorId,
                           const QUuid& acceptorId) const
{
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, fKey);
    mac.addData(ProofLabel);
    mac.addData(QByteArray(1, static_cast<char>(role)));
    mac.addData(connectorNonce);
    mac.addData(acceptorNonce);
    mac.addData(connectorId.toRfc4122());
    mac.addData(acceptorId.toRfc4122());
    return mac.result();
}

QByteArray TLinkKey::NewNonce()
{
    QByteArray nonce(LinkWire::NonceSize, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(nonce.data()),
                                         reinterpret_cast<quint32*>(nonce.data() + nonce.size()));
    return nonce;
}

bool TLinkKey::SameProof(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}
