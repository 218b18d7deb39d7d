#include "linkpins.h"

#include "privatefile.h"

#include <QFile>

namespace {

constexpr qsizetype FingerprintBytes = 32;

} // namespace

bool TLinkPins::Load(QString& error)
{
    QFile file(fPath);
    if (!file.exists()) {
        fPins.clear();
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(fPath, file.errorString());
        return false;
    }
    PrivateFile::KeepPrivate(fPath);
    std::map<QUuid, QByteArray> pins;
    int number = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        ++number;
        if (line.trimmed().isEmpty())
            continue;
        const QList<QByteArray> fields = line.trimmed().split(' ');
        const QUuid manager =
            fields.size() == 2 ? QUuid::fromString(QLatin1StringView(fields[0])) : QUuid();
        const QByteArray fingerprint =
            fields.size() == 2 ? QByteArray::fromHex(fields[1]) : QByteArray();
        if (manager.isNull() || fingerprint.size() != FingerprintBytes ||
            fingerprint.toHex() != fields[1].toLower()) {
            error = QStringLiteral("%1, line %2: not an identifier and a fingerprint")
                        .arg(fPath)
                        .arg(number);
            return false;
        }
        pins[manager] = fingerprint;
    }
    fPins = std::move(pins);
    return true;
}

std::optional<QByteArray> TLinkPins::Find(const QUuid& manager) const
{
    const auto pin = fPins.find(manager);
    if (pin == fPins.end())
        return std::nullopt;
    return pin->second;
}

bool TLinkPins::Pin(const QUuid& manager, const QByteArray& fingerprint, QString& error)
{
    auto pins = fPins;
    pins[manager] = fingerprint;
    return Save(pins, error);
}

bool TLinkPins::Forget(const QUuid& manager, QString& error)
{
    auto pins = fPins;
    pins.erase(manager);
    return Save(pins, error);
}

bool TLinkPins::Save(const std::map<QUuid, QByteArray>& pins, QString& error)
{
    QByteArray text;
    for (const auto& [manager, fingerprint] : pins)
        text += manager.toByteArray(QUuid::WithoutBraces) + ' ' + fingerprint.toHex() + '\n';
    if (!PrivateFile::Write(fPath, text, error))
        return false;
    fPins = pins;
    return true;
}
