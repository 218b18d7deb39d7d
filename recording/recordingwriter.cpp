#include "recordingwriter.h"

#include <cerrno>

#include <unistd.h>

TRecordingWriter::TRecordingWriter(const QString& path) : fFile(path) {}

std::unique_ptr<TRecordingWriter> TRecordingWriter::Create(const QString& path, bool overwrite,
                                                           std::int64_t startedAtMs, QString& error)
{
    std::unique_ptr<TRecordingWriter> writer(new TRecordingWriter(path));
    QFile& file = writer->fFile;
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered |
                                     (overwrite ? QIODevice::Truncate : QIODevice::NewOnly);
    if (!file.open(mode)) {
        error = file.exists() && !overwrite
                    ? QStringLiteral("%1 exists; give --force to replace it").arg(path)
                    : QStringLiteral("cannot create %1: %2").arg(path, file.errorString());
        return nullptr;
    }
    const QByteArray header = EncodeRecordingHeader(startedAtMs);
    if (file.write(header) != header.size()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        file.remove();
        return nullptr;
    }
    writer->fThread = std::thread([w = writer.get()] { w->Run(); });
    return writer;
}

TRecordingWriter::~TRecordingWriter()
{
    {
        std::lock_guard lock(fMutex);
        fStopping = true;
    }
    fWake.notify_one();
    // A writer whose file could not be created never started its thread.
    if (fThread.joinable())
        fThread.join();
}

void TRecordingWriter::Append(const TRecordedEvent& event)
{
    const QByteArray record = EncodeRecord(event);
    {
        std::lock_guard lock(fMutex);
        if (fFailed)
            return;
        fPending += record;
    }
    fWake.notify_one();
}

bool TRecordingWriter::HasFailed() const
{
    std::lock_guard lock(fMutex);
    return fFailed;
}

void TRecordingWriter::Run()
{
    QByteArray batch;
    for (;;) {
        {
            std::unique_lock lock(fMutex);
            fWake.wait(lock, [this] { return fStopping || !fPending.isEmpty(); });
            if (fPending.isEmpty() || fFailed)
                break; // stopping with nothing left to write
            batch.swap(fPending);
        }
        // Unbuffered: each batch goes to the kernel at once, and to the disk before the next,
        // so a crash loses at most what was still queued.
        QString problem;
        if (fFile.write(batch) != batch.size())
            problem = fFile.errorString();
        else if (::fdatasync(fFile.handle()) != 0)
            problem = qt_error_string(errno);
        batch.clear();
        if (!problem.isEmpty()) {
            const QString reason =
                QStringLiteral("recording to %1 stopped: %2").arg(fFile.fileName(), problem);
            {
                std::lock_guard lock(fMutex);
                fFailed = true;
                fPending.clear();
            }
            Q_EMIT Failed(reason);
            break;
        }
    }
    fFile.close();
}
