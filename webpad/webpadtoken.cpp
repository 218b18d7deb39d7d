#include "webpadtoken.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <array>

namespace WebPadToken {

QString New()
{
    std::array<quint32, 4> bits;
    QRandomGenerator::system()->fillRange(bits.data(), bits.size());
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bits.data()), sizeof bits).toHex());
}

} // namespace WebPadToken
