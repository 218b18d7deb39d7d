#pragma once

#include "recordingformat.h"

#include <QFile>
#include <QObject>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// Writes a recording as it goes, on a thread of its own: Append never waits for the disk. The
// first write that fails (a full disk, a device gone) ends the recording: Failed is emitted once
// and later records are dropped; the file keeps every record written before.
class TRecordingWriter : public QObject
{
    Q_OBJECT

public:
    // Creates path with the header written, or nothing with a one-line reason in error. An
    // existing file is only replaced when overwrite is set.
    static std::unique_ptr<TRecordingWriter> Create(const QString& path, bool overwrite,
                                                    std::int64_t startedAtMs, QString& error);
    // Writes what is still queued, then closes the file.
    ~TRecordingWriter() override;

    void Append(const TRecordedEvent& event);
    QString FileName() const { return fFile.fileName(); }
    // True once a write has failed.
    bool HasFailed() const;

Q_SIGNALS:
    // Emitted on the writer's thread: receivers in other threads get it queued.
    void Failed(const QString& reason);

private:
    explicit TRecordingWriter(const QString& path);
    void Run();

    QFile fFile; // used by the writer's thread only, once it runs
    mutable std::mutex fMutex;
    std::condition_variable fWake;
    QByteArray fPending;
    bool fStopping = false;
    bool fFailed = false;
    std::thread fThread;
};
