#pragma once

#include "actiondecoder.h"
#include "senderpens.h"
#include "sessionids.h"
#include "uScene.h"

#include <QObject>

#include <deque>
#include <memory>
#include <optional>

class TActionDecoder;

// Who an input to the scene came from, as the scene's listeners are told.
struct TInputSender
{
    TSenderId Id; // null: the desktop's own
    // As the sender names itself, for logs and recordings.
    QString Name;
    // The sender's index in the drawing and the input's number there; 0 and 0 for the desktop's
    // own and for an unnumbered input.
    std::uint32_t Index = 0;
    std::uint64_t Number = 0;
};
Q_DECLARE_METATYPE(TInputSender)

// A resource a sender sent, whatever carried it.
struct TSenderResource
{
    QString Hint;
    bool IsStream = true; // else a string
    QByteArray Bytes;     // the stream's, or the string's UTF-8
    TInputSender Sender;
};

// What the desktop does with what its senders send: a "SceneUpdate" stream becomes one action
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
    void ResourceReceived(const TSenderResource& resource);
    // Decodes the action that starts at `at` in `bytes` and applies it in its turn; false, and
    // nothing applied, when the bytes up to the receiver's inline size are not a whole action.
    // Larger ones are decoded on the decoder's thread and what is wrong with them logged then.
    bool Take(const QByteArray& bytes, qsizetype at, const TInputSender& sender,
              QString* error = nullptr);
    // Applies one action as if `sender` had sent it.
    void Apply(TSceneAction action, const TInputSender& sender = {});
    // Empties the scene: `by` (a peer's manager) unpaired.
    void Clear(const TInputSender& by = {});

    // Whether something received is still being decoded, or waits behind what is.
    bool Busy() const { return !fWaiting.empty(); }

Q_SIGNALS:
    // After the action has been applied to the scene.
    void ActionApplied(const TSceneAction& action, const TInputSender& sender);
    // Just before ActionApplied: what the action did to the scene, told as plain actions.
    void SceneChanged(const TSceneChange& change, const TInputSender& sender);
    // After the scene has been cleared because `by` unpaired.
    void SceneCleared(const TInputSender& by);
    // A sender's laser pointer moved: shown for a moment, never part of the drawing.
    void LaserReceived(const TSceneAction& action, const TInputSender& sender);

private:
    // One thing received that waits its turn: a stream the decoder has (no Decoded yet), a
    // decoded action, or a clear.
    struct TWaiting
    {
        bool Decoding = false;
        std::optional<TDecodedAction> Decoded;
        bool Clears = false;
        TInputSender Sender;
    };

    TActionDecoder& Decoder();
    // Applies what is ready at the front of the waiting line, in order.
    void ApplyReady();
    // Logs what is wrong with a decoded stream and applies its action now, if it has one.
    void Deliver(TDecodedAction decoded, const TInputSender& sender);
    void ApplyNow(TSceneAction action, const TInputSender& sender);
    void ClearNow(const TInputSender& by);

    TScene* fScene = nullptr;
    TSenderPens fPens;
    std::deque<TWaiting> fWaiting;
    // Made for the first large stream; stopped by the destructor before anything else goes.
    std::unique_ptr<TActionDecoder> fDecoder;
};
