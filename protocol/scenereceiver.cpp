#include "scenereceiver.h"

#include "quendelmessages.h"

#include <QLoggingCategory>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Peer-supplied texts are logged quoted, so that control characters in them come out escaped
// and cannot forge log lines.
Q_LOGGING_CATEGORY(lcReceiver, "quendel.receiver")

} // namespace

TSceneReceiver::TSceneReceiver(QObject* parent) : QObject(parent) {}

void TSceneReceiver::SetScene(TScene* scene)
{
    fScene = scene;
    if (!fScene)
        fQueue.clear();
}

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
    if (stream->Size() == 0) {
        qCWarning(lcReceiver) << "empty SceneUpdate from" << from << "ignored";
        return;
    }
    // The stream goes with the resource when this returns; its bytes are shared, not copied.
    const QByteArray bytes = stream->Bytes();
    if (bytes.size() <= MaxInlineDecodeBytes && fQueue.empty()) {
        Deliver(Decode(bytes), resource.Sender);
        return;
    }
    Enqueue({bytes.size() <= MaxInlineDecodeBytes
                 ? QtFuture::makeReadyFuture(Decode(bytes))
                 : QtConcurrent::run(&TSceneReceiver::Decode, bytes),
             resource.Sender,
             {}});
}

void TSceneReceiver::Apply(TSceneAction action, const TTetheringProfileInfo& sender)
{
    if (fQueue.empty())
        ApplyNow(std::move(action), sender);
    else
        Enqueue({QtFuture::makeReadyFuture(TDecoded{std::move(action), {}, 0}), sender, {}});
}

void TSceneReceiver::Clear(const TTetheringManagerInfo& manager)
{
    if (fQueue.empty())
        ClearNow(manager);
    else
        Enqueue({QtFuture::makeReadyFuture(TDecoded{}), {}, manager});
}

TSceneReceiver::TDecoded TSceneReceiver::Decode(const QByteArray& bytes)
{
    TDecoded decoded;
    TMemoryStream stream(bytes);
    try {
        TScene::ActionFromStream(decoded.Action, stream);
        decoded.Trailing = stream.Remaining();
    } catch (const EActionStreamError& error) {
        decoded.Error = QString::fromStdString(error.what());
    }
    return decoded;
}

void TSceneReceiver::Enqueue(TReceived received)
{
    if (!fScene)
        return;
    fQueue.push_back(std::move(received));
    // Destroying the receiver cancels the continuation: nothing runs on it afterwards.
    fQueue.back().Decoded.then(this, [this](const QFuture<TDecoded>&) { ApplyReady(); });
}

void TSceneReceiver::ApplyReady()
{
    while (!fQueue.empty() && fQueue.front().Decoded.isFinished()) {
        TReceived received = std::move(fQueue.front());
        fQueue.pop_front();
        if (received.ClearedBy)
            ClearNow(*received.ClearedBy);
        else
            Deliver(received.Decoded.takeResult(), received.Sender);
    }
}

void TSceneReceiver::Deliver(TDecoded decoded, const TTetheringProfileInfo& sender)
{
    const QString& from = sender.ProfileText;
    if (!decoded.Error.isEmpty()) {
        qCWarning(lcReceiver) << "SceneUpdate from" << from << "ignored:" << decoded.Error;
        return;
    }
    if (decoded.Trailing > 0)
        qCWarning(lcReceiver) << "SceneUpdate from" << from << "carries" << decoded.Trailing
                              << "bytes after its action; they are ignored";
    ApplyNow(std::move(decoded.Action), sender);
}

void TSceneReceiver::ApplyNow(TSceneAction action, const TTetheringProfileInfo& sender)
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

void TSceneReceiver::ClearNow(const TTetheringManagerInfo& manager)
{
    if (!fScene)
        return;
    fScene->Clear();
    Q_EMIT SceneCleared(manager);
}
