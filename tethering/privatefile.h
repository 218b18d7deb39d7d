#pragma once

#include <QByteArray>
#include <QString>

// Files only their owner may read: the link's key and its pins.
namespace PrivateFile {

// Writes `bytes` to `path` whole or not at all, readable by the owner only from its first byte
// on; false and why otherwise.
bool Write(const QString& path, const QByteArray& bytes, QString& error);
// Makes a file that others may read private again, saying so in the log.
void KeepPrivate(const QString& path);
// Reads the file at `path` whole, never through a symbolic link, made private again first as
// KeepPrivate does; false and why otherwise.
bool Read(const QString& path, QByteArray& bytes, QString& error);

} // namespace PrivateFile
