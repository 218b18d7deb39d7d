#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QUuid>

#include <map>
#include <optional>

// The desktops this side paired with: under each one's identifier, the fingerprint of the
// certificate it presented, where it was last reached and when. Later connections to that
// identifier accept that certificate only, and a connection to that address expects that
// identifier. Kept in a file only its owner can read, a line per pin: the identifier, the
// fingerprint in hex, ADDRESS:PORT and the time of the last use in milliseconds since 1970 (UTC),
// separated by spaces; a line without the time (written before it was kept) reads as never used.
// Without a file (an empty path) pins last for the run.
class TLinkPins
{
public:
    struct TPin
    {
        QByteArray Fingerprint;
        QHostAddress Address;
        quint16 Port = 0;
        qint64 LastUsedMs = 0; // 0: not known

        bool operator==(const TPin&) const = default;
    };

    explicit TLinkPins(QString path) : fPath(std::move(path)) {}
    // Where a program keeps its pins: beside its link identity (TLinkSettings::IdentityFolder);
    // nowhere without one.
    static QString FileIn(const QString& identityFolder);

    // Reads the file; a missing file holds no pins. False and why for a file that cannot be read
    // or holds a line that is not a pin; the file is then left as it is.
    bool Load(QString& error);
    std::optional<TPin> Find(const QUuid& manager) const;
    bool IsEmpty() const { return fPins.empty(); }
    // Every pin, by identifier.
    const std::map<QUuid, TPin>& All() const { return fPins; }
    // The manager pinned as last reached at address:port, if any.
    std::optional<QUuid> PinnedAt(const QHostAddress& address, quint16 port) const;
    // Pins `pin` under `manager`, in place of any pin it had, and writes the file at once; false
    // and why when it cannot be written (the pin is then not kept). What another run of the
    // program pinned meanwhile is read first and kept.
    bool Pin(const QUuid& manager, const TPin& pin, QString& error);
    // Forgets the pin of `manager`, reading the file first as Pin does; false and why when the
    // file cannot be read or written.
    bool Forget(const QUuid& manager, QString& error);

private:
    std::optional<std::map<QUuid, TPin>> Read(QString& error) const;
    bool Save(const std::map<QUuid, TPin>& pins, QString& error);

    QString fPath;
    std::map<QUuid, TPin> fPins;
};
