/*
 * Keeps the pins in a map and mirrors them in a text file. Load replaces the map with what Read
 * parses; Pin and Forget change a fresh copy from Read and pass it to Save, which writes the file
 * before it replaces the map. A failure at either step therefore leaves the map as it was. Find
 * and PinnedAt look at the map alone, so pins written by another run show up only after the next
 * successful Load, Pin or Forget.
 */
#include "linkpins.h"

#include "linkcertificate.h"
#include "privatefile.h"

#include <QDir>
#include <QFile>

QString TLinkPins::FileIn(const QString& identityFolder)
{
    return identityFolder.isEmpty() ? QString()
                                    : QDir(identityFolder).filePath(QStringLiteral("pins"));
}

bool TLinkPins::Load(QString& error)
{
    auto pins = Read(error);
    if (pins)
        fPins = std::move(*pins);
    return pins.has_value();
}

std::optional<std::map<QUuid, TLinkPins::TPin>> TLinkPins::Read(QString& error) const
{
    // Without a file the pins are this run's.
    if (fPath.isEmpty())
        return fPins;
    QFile file(fPath);
    if (!file.exists())
        return std::map<QUuid, TPin>();
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(fPath, file.errorString());
        return std::nullopt;
    }
    PrivateFile::KeepPrivate(fPath);
    std::map<QUuid, TPin> pins;
    int number = 0;
    // The newline that ends the last pin yields an empty last piece, skipped below. Blank lines
    // are still counted, so the number in an error matches the file.
    for (const QByteArray& line : file.readAll().split('\n')) {
        ++number;
        if (line.trimmed().isEmpty())
            continue;
        const QList<QByteArray> fields = line.trimmed().split(' ');
        // Files written before the time of the last use was kept have three fields.
        const bool complete = fields.size() == 3 || fields.size() == 4;
        const QUuid manager = complete ? QUuid::fromString(QLatin1StringView(fields[0])) : QUuid();
        TPin pin;
        bool used = true;
        if (complete) {
            pin.Fingerprint = QByteArray::fromHex(fields[1]);
            const QString where = QString::fromLatin1(fields[2]);
            pin.Address = QHostAddress(where.section(QLatin1Char(':'), 0, 0));
            pin.Port = where.section(QLatin1Char(':'), 1).toUShort();
            if (fields.size() == 4)
                pin.LastUsedMs = fields[3].toLongLong(&used);
        }
        // The null test must come first: a line with the wrong number of fields has a null
        // identifier, so fields[1], which may not exist, is not read. Since fromHex skips
        // characters that are not hex digits, the bytes are turned back into hex and compared with
        // the field.
        if (manager.isNull() || pin.Fingerprint.size() != TLinkCertificate::FingerprintSize ||
            pin.Fingerprint.toHex() != fields[1].toLower() || pin.Address.isNull() ||
            pin.Port == 0 || !used || pin.LastUsedMs < 0) {
            error = QStringLiteral(
                        "%1, line %2: not an identifier, a fingerprint, an address and a time")
                        .arg(fPath)
                        .arg(number);
            return std::nullopt;
        }
        pins[manager] = pin;
    }
    return pins;
}

std::optional<TLinkPins::TPin> TLinkPins::Find(const QUuid& manager) const
{
    const auto pin = fPins.find(manager);
    if (pin == fPins.end())
        return std::nullopt;
    return pin->second;
}

std::optional<QUuid> TLinkPins::PinnedAt(const QHostAddress& address, quint16 port) const
{
    for (const auto& [manager, pin] : fPins) {
        if (pin.Address == address && pin.Port == port)
            return manager;
    }
    return std::nullopt;
}

bool TLinkPins::Pin(const QUuid& manager, const TPin& pin, QString& error)
{
    auto read = Read(error);
    // Stopping here keeps a file that could not be read or parsed from being overwritten with
    // fewer pins.
    if (!read)
        return false;
    auto& pins = *read;
    // One manager is reached at one address: a pin elsewhere that names it no longer holds.
    std::erase_if(pins, [&](const auto& entry) {
        return entry.first != manager && entry.second.Address == pin.Address &&
               entry.second.Port == pin.Port;
    });
    pins[manager] = pin;
    return Save(pins, error);
}

bool TLinkPins::Forget(const QUuid& manager, QString& error)
{
    auto pins = Read(error);
    if (!pins)
        return false;
    // Erasing an unknown manager changes nothing, but the file is still written and the map
    // refreshed.
    pins->erase(manager);
    return Save(*pins, error);
}

bool TLinkPins::Save(const std::map<QUuid, TPin>& pins, QString& error)
{
    QByteArray text;
    for (const auto& [manager, pin] : pins)
        text += manager.toByteArray(QUuid::WithoutBraces) + ' ' + pin.Fingerprint.toHex() + ' ' +
                pin.Address.toString().toLatin1() + ':' + QByteArray::number(pin.Port) + ' ' +
                QByteArray::number(pin.LastUsedMs) + '\n';
    if (!fPath.isEmpty() && !PrivateFile::Write(fPath, text, error))
        return false;
    fPins = pins;
    return true;
}
