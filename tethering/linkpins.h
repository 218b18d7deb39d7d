#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <map>
#include <optional>

// The certificates this side pinned, each under the identifier of the manager that presented it
// when the two paired: later connections to that identifier accept that certificate only. Kept in
// a file only its owner can read, a line per pin: the identifier, a space, the fingerprint in hex.
class TLinkPins
{
public:
    explicit TLinkPins(QString path) : fPath(std::move(path)) {}

    // Reads the file; a missing file holds no pins. False and why for a file that cannot be read
    // or holds a line that is not a pin; the file is then left as it is.
    bool Load(QString& error);
    std::optional<QByteArray> Find(const QUuid& manager) const;
    // Pins `fingerprint` under `manager`, in place of any pin it had, and writes the file at
    // once; false and why when it cannot be written (the pin is then not kept).
    bool Pin(const QUuid& manager, const QByteArray& fingerprint, QString& error);
    // Forgets the pin of `manager`; false and why when the file cannot be written.
    bool Forget(const QUuid& manager, QString& error);

private:
    bool Save(const std::map<QUuid, QByteArray>& pins, QString& error);

    QString fPath;
    std::map<QUuid, QByteArray> fPins;
};
