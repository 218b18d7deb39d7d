#include "scenereceiver.h"

#include "quendelmessages.h"

#include <QLoggingCategory>

namespace {

// Peer-supplied texts are logged quoted, so that control characters in them come out escaped
// and cannot forge log lines.
Q_LOGGING_CATEGORY(lcReceiver, "quendel.receiver")

} // namespace

TSceneReceiver::TSceneReceiver(QObject* parent) : QObject(parent) {}

void TSceneReceiver::ResourceReceived(const TRemoteResource& resource)
{
    const QString& from = resource.Sender.ProfileText;
    if (resource.Hint != QuendelMessages::SceneUpdate) {
        qCInfo(lcReceiver) << "resource" << resource.Hint << "from" << from << "ignored";
        return;
    }
    TMemoryStream* stream = resource.Value.AsStream();
    if (!stream) {
        qCWarning(lcReceiver) << "SceneUpdate from" << from << "is a string, not a stream; ignored";
        return;
    }
    stream->SetPosition(0);
    if (stream->Size() == 0) {
        qCWarning(lcReceiver) << "empty SceneUpdate from" << from << "ignored";
        return;
    }
    TSceneAction action;
    try {
        TScene::ActionFromStream(action, *stream);
    } catch (const EActionStreamError& error) {
        qCWarning(lcReceiver) << "SceneUpdate from" << from << "ignored:" << error.what();
        return;
    }
    if (stream->Remaining() > 0)
        qCWarning(lcReceiver) << "SceneUpdate from" << from << "carries" << stream->Remaining()
                              << "bytes after its action; they are ignored";
    Apply(std::move(action), resource.Sender);
}

void TSceneReceiver::Apply(TSceneAction action, const TTetheringProfileInfo& sender)
{
    if (!fScene)
        return;
    if (!TScene::IsStored(action.Action)) {
        fScene->AddAction(action);
        Q_EMIT ActionApplied(action, sender);
        return;
    }
    // The scene keeps the decoded points rather than a copy of them.
    fScene->AddAction(std::move(action));
    Q_EMIT ActionApplied(fScene->Action(fScene->ActionCount() - 1), sender);
}

void TSceneReceiver::Clear(const TTetheringManagerInfo& manager)
{
    if (!fScene)
        return;
    fScene->Clear();
    Q_EMIT SceneCleared(manager);
}
