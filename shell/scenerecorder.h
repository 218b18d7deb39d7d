#pragma once

#include "recordingwriter.h"
#include "scenereceiver.h"

#include <QElapsedTimer>
#include <QObject>

#include <memory>

class QAction;
class QWidget;
class TSceneReceiver;
struct TSceneAction;
struct TSceneChange;

// Records what the session's receiver does to the drawing, as it happens: each action applied,
// with when it arrived and who sent it, each clear an unpairing caused, and each laser pointer's
// move it hands on. Actions are written as
// the plain actions that make the same drawing (TSceneChange), so that a recording replays to the
// drawing the desktop showed, however many people drew on it at once. The file is written
// off the UI thread; when writing fails, the recording stops (said once on standard error) and
// the drawing goes on.
class TSceneRecorder : public QObject
{
    Q_OBJECT

public:
    TSceneRecorder(TSceneReceiver* receiver, QWidget* window);
    ~TSceneRecorder() override;

    // Starts recording to path, which must not exist unless overwrite is set. False with a
    // one-line reason in error; a recording already under way goes on then.
    bool Start(const QString& path, bool overwrite, QString& error);
    // Starts recording with a writer made beforehand, in place of any recording under way.
    void Start(std::unique_ptr<TRecordingWriter> writer);
    void Stop();
    bool IsRecording() const { return fWriter != nullptr; }
    QString FileName() const;

    // Where the menu's "Record" starts its recordings, each under a dated name.
    void SetFolder(const QString& folder) { fFolder = folder; }
    // "Record", checked while a recording is under way, for the window's menu.
    QAction* RecordAction() const { return fRecordAction; }

Q_SIGNALS:
    // The recording stopped by itself because its file could not be written.
    void Failed(const QString& reason);

private:
    void SceneChanged(const TSceneChange& change, const TInputSender& sender);
    void Append(const TSceneAction& action, const TInputSender& sender,
                TRecordKind kind = TRecordKind::Action);
    void LaserReceived(const TSceneAction& action, const TInputSender& sender);
    void SceneCleared(const TInputSender& by);
    void WriterFailed(const QString& reason);
    void RecordToggled(bool on);
    void ShowState();

    TSceneReceiver* fReceiver;
    QWidget* fWindow;
    QString fFolder;
    QAction* fRecordAction;
    QElapsedTimer fClock;
    std::unique_ptr<TRecordingWriter> fWriter;
};
