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

void TSceneReceiver::ResourceReceived(const TSenderResource& resource)
{
    // Texts from the network reach the log as one plain line each.
    const QString from = NetworkText::OneLine(resource.Sender.Name);
    if (resource.Hint != QuendelMessages::SceneUpdate) {
        qCInfo(lcReceiver).noquote()
            << "resource" << QStringLiteral("\"%1\"").arg(NetworkText::OneLine(resource.Hint))
            << "from" << from << "ignored";
        return;
    }
    if (!resource.IsStream) {
        qCWarning(lcReceiver).noquote()
            << "SceneUpdate from" << from << "is a string, not a stream; ignored";
        return;
    }
    if (resource.Bytes.isEmpty()) {
        qCWarning(lcReceiver).noquote() << "empty SceneUpdate from" << from << "ignored";
        return;
    }
    Take(resource.Bytes, 0, resource.Sender);
}

bool TSceneReceiver::Take(const QByteArray& bytes, qsizetype at, const TInputSender& sender,
                          QString* error)
{
    // The decoder shares the resource's bytes; it never copies them.
    if (bytes.size() - at > MaxInlineDecodeBytes) {
        Decoder().Post(bytes, at);
        fWaiting.push_back({true, {}, false, sender});
        return true;
    }
    TDecodedAction decoded = TDecodedAction::Decode(bytes, at);
    if (!decoded.Error.isEmpty() && error) {
        *error = decoded.Error;
        return false;
    }
    const bool whole = decoded.Error.isEmpty();
    // A laser leaves the scene as it is, so it need not wait its turn behind what changes it.
    const bool laser = whole && decoded.Action.Action == saLaser;
    if (fWaiting.empty() || laser)
        Deliver(std::move(decoded), sender);
    else
        fWaiting.push_back({false, std::move(decoded), false, sender});
    return whole;
}

void TSceneReceiver::Deliver(TDecodedAction decoded, const TInputSender& sender)
{
    const QString from = NetworkText::OneLine(sender.Name);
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

void TSceneReceiver::Apply(TSceneAction action, const TInputSender& sender)
{
    if (action.Action == saLaser) {
        Q_EMIT LaserReceived(action, sender);
        return;
    }
    if (!fWaiting.empty()) {
        fWaiting.push_back({false, TDecodedAction{std::move(action)}, false, sender});
        return;
    }
    ApplyNow(std::move(action), sender);
}

void TSceneReceiver::Clear(const TInputSender& by)
{
    if (!fWaiting.empty()) {
        fWaiting.push_back({false, {}, true, by});
        return;
    }
    ClearNow(by);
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
        if (next.Clears)
            ClearNow(next.Sender);
        else
            Deliver(std::move(*next.Decoded), next.Sender);
    }
}

void TSceneReceiver::ApplyNow(TSceneAction action, const TInputSender& sender)
{
    if (!fScene)
        return;
    if (!TScene::IsStored(action.Action)) {
        Q_EMIT SceneChanged(fPens.Control(*fScene, action, sender.Id), sender);
        Q_EMIT ActionApplied(action, sender);
        return;
    }
    // The scene keeps the decoded points rather than a copy of them.
    Q_EMIT SceneChanged(fPens.Store(*fScene, std::move(action), sender.Id), sender);
    Q_EMIT ActionApplied(fScene->Action(fScene->ActionCount() - 1), sender);
}

void TSceneReceiver::ClearNow(const TInputSender& by)
{
    if (!fScene)
        return;
    fScene->Clear();
    fPens.Reset();
    Q_EMIT SceneCleared(by);
}
