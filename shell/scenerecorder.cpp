#include "scenerecorder.h"

#include "scenereceiver.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QWidget>

namespace {

Q_LOGGING_CATEGORY(lcRecording, "quendel.recording")

} // namespace

TSceneRecorder::TSceneRecorder(TSceneReceiver* receiver, QWidget* window)
    : QObject(window), fReceiver(receiver), fWindow(window)
{
    connect(receiver, &TSceneReceiver::SceneChanged, this, &TSceneRecorder::SceneChanged);
    connect(receiver, &TSceneReceiver::SceneCleared, this, &TSceneRecorder::SceneCleared);
    connect(receiver, &TSceneReceiver::LaserReceived, this, &TSceneRecorder::LaserReceived);

    fRecordAction = new QAction(QStringLiteral("Record"), this);
    fRecordAction->setCheckable(true);
    connect(fRecordAction, &QAction::triggered, this, &TSceneRecorder::RecordToggled);
}

TSceneRecorder::~TSceneRecorder() = default;

bool TSceneRecorder::Start(const QString& path, bool overwrite, QString& error)
{
    std::unique_ptr<TRecordingWriter> writer =
        TRecordingWriter::Create(path, overwrite, QDateTime::currentMSecsSinceEpoch(), error);
    if (!writer)
        return false;
    Start(std::move(writer));
    return true;
}

void TSceneRecorder::Start(std::unique_ptr<TRecordingWriter> writer)
{
    // Queued: the writer reports from its own thread, and is deleted on this one.
    connect(writer.get(), &TRecordingWriter::Failed, this, &TSceneRecorder::WriterFailed,
            Qt::QueuedConnection);
    fWriter = std::move(writer);
    fClock.start();
    qCInfo(lcRecording).noquote() << "recording to" << fWriter->FileName();
    ShowState();
}

void TSceneRecorder::Stop()
{
    if (!fWriter)
        return;
    const QString path = fWriter->FileName();
    fWriter.reset();
    qCInfo(lcRecording).noquote() << "recording to" << path << "ended";
    ShowState();
}

QString TSceneRecorder::FileName() const
{
    return fWriter ? fWriter->FileName() : QString();
}

void TSceneRecorder::SceneChanged(const TSceneChange& change, const TInputSender& sender)
{
    if (!fWriter)
        return;
    ForEachPlainAction(change, *fReceiver->Scene(),
                       [&](const TSceneAction& action) { Append(action, sender); });
}

void TSceneRecorder::Append(const TSceneAction& action, const TInputSender& sender,
                            TRecordKind kind)
{
    fWriter->Append({kind, fClock.elapsed(), sender.Name, EncodeAction(action)});
}

void TSceneRecorder::LaserReceived(const TSceneAction& action, const TInputSender& sender)
{
    if (fWriter)
        Append(action, sender, TRecordKind::Laser);
}

void TSceneRecorder::SceneCleared(const TInputSender& by)
{
    if (fWriter)
        fWriter->Append({TRecordKind::Clear, fClock.elapsed(), by.Name, {}});
}

void TSceneRecorder::WriterFailed(const QString& reason)
{
    // A stale report from a writer already stopped and replaced says nothing about this one.
    if (!fWriter || !fWriter->HasFailed())
        return;
    fWriter.reset();
    qCWarning(lcRecording).noquote() << reason;
    ShowState();
    Q_EMIT Failed(reason);
}

void TSceneRecorder::RecordToggled(bool on)
{
    if (!on) {
        Stop();
        return;
    }
    const QString name = QDateTime::currentDateTime().toString(
        QStringLiteral("'Quendel 'yyyy-MM-dd hh.mm.ss'.qrec'"));
    QString error;
    if (!QDir().mkpath(fFolder))
        error = QStringLiteral("cannot create the folder %1").arg(fFolder);
    else
        Start(QDir(fFolder).filePath(name), false, error);
    if (!error.isEmpty())
        QMessageBox::warning(fWindow, QStringLiteral("Record"), error);
    ShowState();
}

void TSceneRecorder::ShowState()
{
    fRecordAction->setChecked(IsRecording());
    fRecordAction->setText(
        IsRecording() ? QStringLiteral("Stop Recording (%1)").arg(QFileInfo(FileName()).fileName())
                      : QStringLiteral("Record"));
}
