#include "privatefile.h"

#include <QFile>
#include <QLoggingCategory>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

Q_LOGGING_CATEGORY(lcPrivateFile, "quendel.link.files")

} // namespace

bool PrivateFile::Write(const QString& path, const QByteArray& bytes, QString& error)
{
    const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".new"));
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    for (qsizetype done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        written = n > 0;
        done += n;
    }
    written = written && ::fsync(fd) == 0;
    if (fd >= 0)
        written = ::close(fd) == 0 && written;
    if (written && ::rename(temporary.constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    error =
        QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
    ::unlink(temporary.constData());
    return false;
}

void PrivateFile::KeepPrivate(const QString& path)
{
    constexpr QFile::Permissions ownerOnly =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
    if ((QFile::permissions(path) & ~ownerOnly) == 0)
        return;
    qCWarning(lcPrivateFile).noquote()
        << path << "could be read by others; it is now readable by its owner only";
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}
