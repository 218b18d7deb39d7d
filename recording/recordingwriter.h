#pragma once

#include "recordingformat.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// Writes a recording as it goes. Append hands each record to the kernel before it returns, so a
// record appended before an action is acknowledged survives the program being killed; a thread
// of the writer's own flushes the file to the disk within a second of each write, so that a
// power cut loses at most the last second. The file is readable by its owner only. The first
// write that fails (a full disk, a device gone) ends the recording: Failed is emitted once and
// later records are dropped; the file keeps every record written before.
class TRecordingWriter : public QObject
{
    Q_OBJECT

public:
    // How long a written record waits at most before the disk has it.
    static constexpr std::chrono::seconds SyncInterval{1};

    // Creates path with the header written, or nothing with a one-line reason in error. An
    // existing file is only replaced when overwrite is set; a symbolic link is never followed.
    static std::unique_ptr<TRecordingWriter> Create(const QString& path, bool overwrite,
                                                    std::int64_t startedAtMs, QString& error);
    // Flushes what was written to the disk, then closes the file.
    ~TRecordingWriter() override;

    void Append(const TRecordedEvent& event);
    QString FileName() const { return fPath; }
    // True once a write has failed.
    bool HasFailed() const;

Q_SIGNALS:
    // Emitted on the thread whose write or sync failed: receivers elsewhere get it queued.
    void Failed(const QString& reason);

private:
    TRecordingWriter(const QString& path, int fd);
    // Writes all of bytes; false and why otherwise.
    bool WriteAll(const QByteArray& bytes, QString& problem);
    void Fail(const QString& problem);
    void SyncLoop();

    const QString fPath;
    const int fFd;
    mutable std::mutex fMutex;
    std::condition_variable fWake;
    bool fUnsynced = false;
    bool fStopping = false;
    bool fFailed = false;
    std::thread fSyncThread;
};
