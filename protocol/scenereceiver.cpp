#include "scenereceiver.h"

#include "networktext.h"
#include "quendelmessages.h"

#include <QLoggingCategory>

namespace {

// Peer-supplied texts are logged as one plain line each (NetworkText::OneLine), so that they
// cannot forge log lines.
Q_LOGGING_CATEGORY(lcReceiver, "quendel.receiver")

} // namespace

TSceneReceiver::TSceneReceiver(QObject* parent) : QObject(parent) {}

TSceneReceiver::~TSceneReceiver()
{
    // Joins the decoding thread: no decoding and no wake-up call runs after this line, and the
    // wake-ups already posted go with this object's pending events.
    fDecoder.reset();
}

void TSceneReceiver::SetScene(TScene* scene)
{
    fScene = scene;
    fPens.Reset();
    fWaiting.clear();
    // Waits for a stream under way, if any, and drops the others.
    fDecoder.reset();
}

TActionDecoder& TSceneReceiver::Decoder()
{
    if (!fDecoder)
        fDecoder = std::make_unique<TActionDecoder>([this] {
            QMetaObject::invokeMethod(this, &TSceneReceiver::ApplyReady, Qt::QueuedConnection);
        });
    return *fDecoder;
}

void TSceneReceiver::ResourceReceived(const TRemoteResource& resource)
{
    // Texts from the network reach the log as one plain line each.
    const QString from = NetworkText::OneLine(resource.Sender.ProfileText);
    if (resource.Hint != QuendelMessages::SceneUpdate) {
        qCInfo(lcReceiver).noquote()
            << "resource" << QStringLiteral("\"%1\"").arg(NetworkText::OneLine(resource.Hint))
            << "from" << from << "ignored";
        return;
    }
    TMemoryStream* stream = resource.Value.AsStream();
    if (!stream) {
        qCWarning(lcReceiver).noquote()
            << "SceneUpdate from" << from << "is a string, not a stream; ignored";
        return;
    }
    if (stream->Size() == 0) {
        qCWarning(lcReceiver).noquote() << "empty SceneUpdate from" << from << "ignored";
        return;
    }
    // The decoder shares the resource's bytes; it never copies them.
    const QByteArray& bytes = stream->Bytes();
    if (bytes.size() > MaxInlineDecodeBytes) {
        Decoder().Post(bytes);
        fWaiting.push_back({true, {}, {}, resource.Sender});
        return;
    }
    TDecodedAction decoded = TDecodedAction::Decode(bytes);
    // A laser leaves the scene as it is, so it need not wait its turn behind what changes it.
    const bool laser = decoded.Error.isEmpty() && decoded.Action.Action == saLaser;
    if (fWaiting.empty() || laser)
        Deliver(std::move(decoded), resource.Sender);
    else
        fWaiting.push_back({false, std::move(decoded), {}, resource.Sender});
}

void TSceneReceiver::Deliver(TDecodedAction decoded, const TTetheringProfileInfo& sender)
{
    const QString from = NetworkText::OneLine(sender.ProfileText);
    if (!decoded.Error.isEmpty()) {
        qCWarning(lcReceiver).noquote()
            << "SceneUpdate from" << from << "ignored:" << decoded.Error;
        return;
    }
    if (decoded.Trailing > 0)
        qCWarning(lcReceiver).noquote()
            << "SceneUpdate from" << from << "carries" << decoded.Trailing
            << "bytes after its action; they are ignored";
    if (decoded.Action.Action == saLaser)
        Q_EMIT LaserReceived(decoded.Action, sender);
    else
        ApplyNow(std::move(decoded.Action), sender);
}

void TSceneReceiver::Apply(TSceneAction action, const TTetheringProfileInfo& sender)
{
    if (action.Action == saLaser) {
        Q_EMIT LaserReceived(action, sender);
        return;
    }
    if (!fWaiting.empty()) {
        fWaiting.push_back({false, TDecodedAction{std::move(action)}, {}, sender});
        return;
    }
    ApplyNow(std::move(action), sender);
}

void TSceneReceiver::Clear(const TTetheringManagerInfo& manager)
{
    if (!fWaiting.empty()) {
        fWaiting.push_back({false, {}, manager, {}});
        return;
    }
    ClearNow(manager);
}

void TSceneReceiver::ApplyReady()
{
    while (!fWaiting.empty()) {
        TWaiting& front = fWaiting.front();
        if (front.Decoding) {
            front.Decoded = fDecoder->Take();
            if (!front.Decoded)
                return; // still being decoded: the decoder calls again when it is done
        }
        // Out of the line before anyone hears of it, so that what a listener applies in turn
        // goes behind the rest.
        TWaiting next = std::move(front);
        fWaiting.pop_front();
        if (next.ClearedBy)
            ClearNow(*next.ClearedBy);
        else
            Deliver(std::move(*next.Decoded), next.Sender);
    }
}

void TSceneReceiver::ApplyNow(TSceneAction action, const TTetheringProfileInfo& sender)
{
    if (!fScene)
        return;
    if (!TScene::IsStored(action.Action)) {
        Q_EMIT SceneChanged(fPens.Control(*fScene, action, sender), sender);
        Q_EMIT ActionApplied(action, sender);
        return;
    }
    // The scene keeps the decoded points rather than a copy of them.
    Q_EMIT SceneChanged(fPens.Store(*fScene, std::move(action), sender), sender);
    Q_EMIT ActionApplied(fScene->Action(fScene->ActionCount() - 1), sender);
}

void TSceneReceiver::ClearNow(const TTetheringManagerInfo& manager)
{
    if (!fScene)
        return;
    fScene->Clear();
    fPens.Reset();
    Q_EMIT SceneCleared(manager);
}
