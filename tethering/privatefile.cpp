/*
 * Writes a file by filling a sibling named with the suffix .new and renaming it over the target,
 * and reads one through a descriptor whose type and mode are checked before its contents. Failures
 * of system calls come back as text built from errno, while a mode that lets others in is narrowed
 * and logged.
 */
#include "privatefile.h"

#include <QFile>
#include <QLoggingCategory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

Q_LOGGING_CATEGORY(lcPrivateFile, "quendel.link.files")

void SayMadePrivate(const QString& path)
{
    qCWarning(lcPrivateFile).noquote()
        << path << "could be read by others; it is now readable by its owner only";
}

QString WhyNot(const QString& doing, const QString& path)
{
    return QStringLiteral("cannot %1 %2: %3")
        .arg(doing, path, QString::fromLocal8Bit(strerror(errno)));
}

} // namespace

bool PrivateFile::Write(const QString& path, const QByteArray& bytes, QString& error)
{
    // The sibling shares the target's folder because rename cannot cross file systems. A leftover
    // of an interrupted write is unlinked first, since O_EXCL would refuse it.
    const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".new"));
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    // A write may take fewer bytes than offered: if 6 of 10 go out, the next round offers the
    // remaining 4.
    for (qsizetype done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        written = n > 0;
        done += n;
    }
    // The bytes reach the disk before the rename, so a crash cannot leave the target's name on
    // contents that were never stored.
    written = written && ::fsync(fd) == 0;
    if (fd >= 0)
        written = ::close(fd) == 0 && written;
    if (written && ::rename(temporary.constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    // Built before the unlink, which may change errno.
    error = WhyNot(QStringLiteral("write"), path);
    ::unlink(temporary.constData());
    return false;
}

void PrivateFile::KeepPrivate(const QString& path)
{
    constexpr QFile::Permissions ownerOnly =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
    // Qt reports the current user's rights as User flags beside the Owner flags, so both pairs are
    // masked out.
    if ((QFile::permissions(path) & ~ownerOnly) == 0)
        return;
    SayMadePrivate(path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

bool PrivateFile::Read(const QString& path, QByteArray& bytes, QString& error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? QStringLiteral("cannot read %1: it is a symbolic link, which is "
                                                "never followed")
                                     .arg(path)
                               : WhyNot(QStringLiteral("read"), path);
        return false;
    }
    // The caller's message is built before this runs, so close cannot disturb the errno it
    // describes.
    const auto failed = [&](QString why) {
        error = std::move(why);
        ::close(fd);
        return false;
    };
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return failed(WhyNot(QStringLiteral("read"), path));
    if (!S_ISREG(status.st_mode))
        return failed(QStringLiteral("cannot read %1: it is not a regular file").arg(path));
    // 077 covers the group and other bits: 0640 leaves 040 and is narrowed, 0600 leaves 0. Using
    // the descriptor changes the very file being read, even if the path is replaced meanwhile.
    if ((status.st_mode & 077) != 0) {
        SayMadePrivate(path);
        if (::fchmod(fd, 0600) != 0)
            return failed(WhyNot(QStringLiteral("make private"), path));
    }
    bytes.clear();
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0)
            return failed(WhyNot(QStringLiteral("read"), path));
        bytes.append(buffer, n);
    }
    ::close(fd);
    return true;
}
