/*
 * Makes access tokens, checks their form and keeps one as a line of text in a file. Read and Keep
 * succeed on an empty path without touching a file, so callers recognise an absent token by its
 * empty string, not by false.
 */
#include "webpadtoken.h"

#include "privatefile.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <array>

namespace WebPadToken {

QString New()
{
    std::array<quint32, 4> bits;
    QRandomGenerator::system()->fillRange(bits.data(), bits.size());
    // Four 4-byte words give 16 bytes, hence 32 hex digits.
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bits.data()), sizeof bits).toHex());
}

bool IsValid(const QString& text)
{
    static const QRegularExpression tokenForm(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
    return tokenForm.match(text).hasMatch();
}

QString FileIn(const QString& identityFolder)
{
    return identityFolder.isEmpty() ? QString()
                                    : QDir(identityFolder).filePath(QStringLiteral("web-token"));
}

bool Read(const QString& path, QString& token, QString& error)
{
    token.clear();
    const QFileInfo file(path);
    // exists() follows links, so a dangling one needs isSymLink() to reach PrivateFile::Read
    // instead of passing as no token.
    if (path.isEmpty() || (!file.exists() && !file.isSymLink()))
        return true;
    QByteArray bytes;
    if (!PrivateFile::Read(path, bytes, error))
        return false;
    const QString kept = QString::fromLatin1(bytes.trimmed());
    // An empty file fails here too, unlike a missing one.
    if (!IsValid(kept)) {
        error = QStringLiteral("%1 holds no web pad token; give --new-web-token to make a new one")
                    .arg(path);
        return false;
    }
    token = kept;
    return true;
}

bool Keep(const QString& path, const QString& token, QString& error)
{
    if (path.isEmpty())
        return true;
    const QString folder = QFileInfo(path).path();
    // Only a folder made here is restricted to its owner; an existing one keeps its permissions.
    if (!QFileInfo::exists(folder) &&
        (!QDir().mkpath(folder) ||
         !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))) {
        error = QStringLiteral("cannot make the folder %1").arg(folder);
        return false;
    }
    return PrivateFile::Write(path, token.toLatin1() + '\n', error);
}

} // namespace WebPadToken
