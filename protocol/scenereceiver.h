#pragma once

#include "tetheringtypes.h"
#include "uScene.h"

#include <QFuture>
#include <QObject>

#include <deque>
#include <optional>

// What the desktop does with what its peers send: a "SceneUpdate" stream becomes one action
// applied to the scene, and an unpair clears it. Anything else a peer sends is logged and
// dropped, never silently. Lives on the UI thread, with the scene.
//
// A large action is decoded on a worker thread, so that a stroke of millions of points never
// holds the UI thread; whatever arrives meanwhile waits behind it, and everything is applied in
// the order it arrived.
class TSceneReceiver : public QObject
{
    Q_OBJECT

public:
    // Streams up to this size are decoded on the calling thread: a copy this large takes well
    // under a frame, even into memory the process has never touched.
    static constexpr qint64 MaxInlineDecodeBytes = 1 << 20;

    explicit TSceneReceiver(QObject* parent = nullptr);

    // The scene changes go to; without one, nothing is applied and what waits is dropped.
    void SetScene(TScene* scene);
    TScene* Scene() const { return fScene; }

    // Decodes the first action of a "SceneUpdate" stream and applies it.
    void ResourceReceived(const TRemoteResource& resource);
    // Applies one action as if `sender` had sent it.
    void Apply(TSceneAction action, const TTetheringProfileInfo& sender = {});
    // Empties the scene: a peer's manager unpaired.
    void Clear(const TTetheringManagerInfo& manager = {});

    // Whether something received is still being decoded, or waits for what is.
    bool Busy() const { return !fQueue.empty(); }

Q_SIGNALS:
    // After the action has been applied to the scene.
    void ActionApplied(const TSceneAction& action, const TTetheringProfileInfo& sender);
    // After the scene has been cleared because `manager` unpaired.
    void SceneCleared(const TTetheringManagerInfo& manager);

private:
    struct TDecoded
    {
        TSceneAction Action;
        QString Error;       // why nothing can be applied; empty when Action is whole
        qint64 Trailing = 0; // bytes after the action
    };
    // One thing received, in arrival order: an action (decoded or being decoded) or a clear.
    struct TReceived
    {
        QFuture<TDecoded> Decoded;
        TTetheringProfileInfo Sender;
        std::optional<TTetheringManagerInfo> ClearedBy;
    };

    static TDecoded Decode(const QByteArray& bytes);
    void Enqueue(TReceived received);
    // Applies what is ready at the front of the queue, in order.
    void ApplyReady();
    void Deliver(TDecoded decoded, const TTetheringProfileInfo& sender);
    void ApplyNow(TSceneAction action, const TTetheringProfileInfo& sender);
    void ClearNow(const TTetheringManagerInfo& manager);

    TScene* fScene = nullptr;
    std::deque<TReceived> fQueue;
};
