#pragma once

#include "uScene.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

// What the first action of a "SceneUpdate" stream decodes to: a whole action, or why there is
// none.
struct TDecodedAction
{
    TSceneAction Action;
    QString Error;             // empty when Action is whole
    std::int64_t Trailing = 0; // bytes after the action, which nobody reads

    // The action that starts `at` bytes into `bytes`.
    static TDecodedAction Decode(const QByteArray& bytes, qsizetype at = 0);
};

// Decodes action streams on a thread of its own, one after another in the order they were
// posted, so that a stroke of millions of points is copied out of its stream without holding the
// thread that posted it. After each stream it calls `wake` on its thread; the owner then takes the
// results, in the same order, on its own. Destroying the decoder waits for the stream under way
// and drops the rest: neither decoding nor `wake` outlives it.
class TActionDecoder
{
public:
    explicit TActionDecoder(std::function<void()> wake);
    ~TActionDecoder();
    TActionDecoder(const TActionDecoder&) = delete;
    TActionDecoder& operator=(const TActionDecoder&) = delete;

    // The action that starts `at` bytes into `bytes`; the bytes are shared, not copied.
    void Post(QByteArray bytes, qsizetype at = 0);
    // The result of the oldest stream not yet taken, once it is decoded; else nothing.
    std::optional<TDecodedAction> Take();

private:
    void Run();

    const std::function<void()> fWake;
    std::mutex fMutex;
    std::condition_variable fPosted;
    std::deque<std::pair<QByteArray, qsizetype>> fWaiting;
    std::deque<TDecodedAction> fDecoded;
    bool fStopping = false;
    // Started by the first Post, joined before anything else of the decoder goes away.
    std::thread fThread;
};
