/*
 * Creates a recording file, appends encoded records to it and syncs it from a background thread.
 * Append writes on the caller's thread, then sets a flag that wakes the sync loop. The mutex
 * guards the flags the two threads share, not the file writes. A failure on either thread goes
 * through Fail, which lets the first one through and makes later appends return early.
 */
#include "recordingwriter.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString ErrnoText(int error)
{
    return qt_error_string(error);
}

} // namespace

TRecordingWriter::TRecordingWriter(const QString& path, int fd) : fPath(path), fFd(fd)
{
    fSyncThread = std::thread([this] { SyncLoop(); });
}

std::unique_ptr<TRecordingWriter> TRecordingWriter::Create(const QString& path, bool overwrite,
                                                           std::int64_t startedAtMs, QString& error)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW: a link planted where the recording goes must not turn it onto another file.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
    const int fd = ::open(native.constData(), flags, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        // Saved at once, because building the message may change errno.
        const int cause = errno;
        if (cause == EEXIST)
            error = QStringLiteral("%1 exists; give --force to replace it").arg(path);
        else if (cause == ELOOP)
            error = QStringLiteral("%1 is a symbolic link, which a recording does not follow")
                        .arg(path);
        else
            error = QStringLiteral("cannot create %1: %2").arg(path, ErrnoText(cause));
        return nullptr;
    }
    // A file replaced with --force keeps its inode, and with it whatever others could read.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        error = QStringLiteral("cannot make %1 private: %2").arg(path, ErrnoText(errno));
        ::close(fd);
        return nullptr;
    }
    // From here the writer owns fd and its destructor closes it, so the failure path below resets
    // the writer instead of closing fd itself.
    std::unique_ptr<TRecordingWriter> writer(new TRecordingWriter(path, fd));
    QString problem;
    if (!writer->WriteAll(EncodeRecordingHeader(startedAtMs), problem)) {
        error = QStringLiteral("cannot write %1: %2").arg(path, problem);
        writer.reset();
        ::unlink(native.constData());
        return nullptr;
    }
    return writer;
}

TRecordingWriter::~TRecordingWriter()
{
    {
        std::lock_guard lock(fMutex);
        // Set under the mutex, so that the sync thread cannot miss it between testing its
        // condition and going to sleep.
        fStopping = true;
    }
    fWake.notify_one();
    // The join must precede the close, since the last sync still uses the descriptor.
    fSyncThread.join();
    ::close(fFd);
}

void TRecordingWriter::Append(const TRecordedEvent& event)
{
    if (HasFailed())
        return;
    QString problem;
    if (!WriteAll(EncodeRecord(event), problem))
        return Fail(problem);
    {
        std::lock_guard lock(fMutex);
        fUnsynced = true;
    }
    fWake.notify_one();
}

bool TRecordingWriter::HasFailed() const
{
    std::lock_guard lock(fMutex);
    return fFailed;
}

bool TRecordingWriter::WriteAll(const QByteArray& bytes, QString& problem)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    // A write may take fewer bytes than asked: if 100 of 159 go out, the next round sends the
    // other 59. An interrupted call is simply repeated.
    while (left > 0) {
        const ssize_t written = ::write(fFd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            problem = written < 0 ? ErrnoText(errno) : QStringLiteral("nothing could be written");
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

void TRecordingWriter::Fail(const QString& problem)
{
    {
        std::lock_guard lock(fMutex);
        if (fFailed)
            return;
        fFailed = true;
    }
    // Emitted with the mutex released, because a directly connected receiver may call HasFailed,
    // which locks it again.
    Q_EMIT Failed(QStringLiteral("recording to %1 stopped: %2").arg(fPath, problem));
}

void TRecordingWriter::SyncLoop()
{
    std::unique_lock lock(fMutex);
    for (;;) {
        fWake.wait(lock, [this] { return fStopping || fUnsynced; });
        // What the next second brings goes to the disk with what is there now.
        if (!fStopping)
            fWake.wait_for(lock, SyncInterval, [this] { return fStopping; });
        const bool sync = fUnsynced && !fFailed;
        // Cleared before the sync, not after: a record appended while fdatasync runs sets the flag
        // again and gets a round of its own.
        fUnsynced = false;
        if (sync) {
            lock.unlock();
            const bool synced = ::fdatasync(fFd) == 0;
            const int cause = errno;
            if (!synced)
                Fail(ErrnoText(cause));
            lock.lock();
        }
        // Append is not called any more once the writer is being destroyed.
        if (fStopping)
            return;
    }
}
