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

bool Matches(const QString& given, const QString& expected)
{
    const QByteArray a = given.toUtf8();
    const QByteArray b = expected.toUtf8();
    // Every byte of the expected token is looked at, whatever the given one holds.
    quint8 difference = a.size() == b.size() ? 0 : 1;
    for (qsizetype i = 0; i < b.size(); ++i)
        difference |= quint8(b[i]) ^ quint8(i < a.size() ? a[i] : ~b[i]);
    return difference == 0;
}

} // namespace WebPadToken
