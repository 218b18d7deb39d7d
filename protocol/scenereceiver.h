#pragma once

#include "actiondecoder.h"
#include "senderpens.h"
#include "tetheringtypes.h"
#include "uScene.h"

#include <QObject>

#include <deque>
#include <memory>
#include <optional>

class TActionDecoder;

// What the desktop does with what its peers send: a "SceneUpdate" stream becomes one action
// applied to the scene, each sender with its own pen (TSenderPens), and an unpair clears it. A
// laser action never reaches the scene: it is handed on at once, ahead of whatever waits.
// Anything else a peer sends is logged and dropped, never silently. Lives on the UI thread, with
// the scene.
//
// A large stream is decoded on a worker thread, so that a stroke of millions of points never
// holds the UI thread; whatever arrives meanwhile waits behind it, and everything is applied in
// the order it arrived.
class TSceneReceiver : public QObject
{
    Q_OBJECT

public:
    // Streams up to this size are decoded on the calling thread: copying this much takes well
    // under a frame, even into memory the process has never touched.
    static constexpr qint64 MaxInlineDecodeBytes = 256 << 10;

    explicit TSceneReceiver(QObject* parent = nullptr);
    ~TSceneReceiver() override;

    // The scene changes go to; without one, nothing is applied. What waits for the previous one,
    // being decoded or not, is dropped.
    void SetScene(TScene* scene);
    TScene* Scene() const { return fScene; }

    // Decodes the first action of a "SceneUpdate" stream and applies it.
    void ResourceReceived(const TRemoteResource& resource);
    // Applies one action as if `sender` had sent it.
    void Apply(TSceneAction action, const TTetheringProfileInfo& sender = {});
    // Empties the scene: a peer's manager unpaired.
    void Clear(const TTetheringManagerInfo& manager = {});

    // Whether something received is still being decoded, or waits behind what is.
    bool Busy() const { return !fWaiting.empty(); }

Q_SIGNALS:
    // After the action has been applied to the scene.
    void ActionApplied(const TSceneAction& action, const TTetheringProfileInfo& sender);
    // Just before ActionApplied: what the action did to the scene, told as plain actions.
    void SceneChanged(const TSceneChange& change, const TTetheringProfileInfo& sender);
    // After the scene has been cleared because `manager` unpaired.
    void SceneCleared(const TTetheringManagerInfo& manager);
    // A sender's laser pointer moved: shown for a moment, never part of the drawing.
    void LaserReceived(const TSceneAction& action, const TTetheringProfileInfo& sender);

private:
    // One thing received that waits its turn: a stream the decoder has (no Decoded yet), a
    // decoded action, or a clear.
    struct TWaiting
    {
        bool Decoding = false;
        std::optional<TDecodedAction> Decoded;
        std::optional<TTetheringManagerInfo> ClearedBy;
        TTetheringProfileInfo Sender;
    };

    TActionDecoder& Decoder();
    // Applies what is ready at the front of the waiting line, in order.
    void ApplyReady();
    // Logs what is wrong with a decoded stream and applies its action now, if it has one.
    void Deliver(TDecodedAction decoded, const TTetheringProfileInfo& sender);
    void ApplyNow(TSceneAction action, const TTetheringProfileInfo& sender);
    void ClearNow(const TTetheringManagerInfo& manager);

    TScene* fScene = nullptr;
    TSenderPens fPens;
    std::deque<TWaiting> fWaiting;
    // Made for the first large stream; stopped by the destructor before anything else goes.
    std::unique_ptr<TActionDecoder> fDecoder;
};
