/*
 * Turns a byte stream into one action or an error text, either directly or on a worker thread.
 * Post puts a stream in one queue; Run takes it out, decodes it, puts the result in a second queue
 * and then wakes the owner, who fetches it with Take. One mutex guards both queues and the stop
 * flag.
 */
#include "actiondecoder.h"

TDecodedAction TDecodedAction::Decode(const QByteArray& bytes, qsizetype at)
{
    TDecodedAction decoded;
    TMemoryStream stream(bytes);
    stream.SetPosition(at);
    try {
        TScene::ActionFromStream(decoded.Action, stream);
    } catch (const EActionStreamError& error) {
        decoded.Error = QString::fromUtf8(error.what());
        return decoded;
    }
    decoded.Trailing = stream.Remaining();
    return decoded;
}

TActionDecoder::TActionDecoder(std::function<void()> wake) : fWake(std::move(wake)) {}

TActionDecoder::~TActionDecoder()
{
    {
        const std::lock_guard lock(fMutex);
        fStopping = true;
        // With the queue emptied, the join below waits for one decode at most.
        fWaiting.clear();
    }
    fPosted.notify_one();
    if (fThread.joinable())
        fThread.join();
}

void TActionDecoder::Post(QByteArray bytes, qsizetype at)
{
    {
        const std::lock_guard lock(fMutex);
        fWaiting.emplace_back(std::move(bytes), at);
        if (!fThread.joinable())
            fThread = std::thread([this] { Run(); });
    }
    fPosted.notify_one();
}

std::optional<TDecodedAction> TActionDecoder::Take()
{
    const std::lock_guard lock(fMutex);
    if (fDecoded.empty())
        return std::nullopt;
    TDecodedAction decoded = std::move(fDecoded.front());
    fDecoded.pop_front();
    return decoded;
}

void TActionDecoder::Run()
{
    std::unique_lock lock(fMutex);
    for (;;) {
        fPosted.wait(lock, [this] { return fStopping || !fWaiting.empty(); });
        if (fStopping)
            return;
        auto [bytes, at] = std::move(fWaiting.front());
        fWaiting.pop_front();
        // Decoding runs unlocked, so Post and Take need not wait for it.
        lock.unlock();
        TDecodedAction decoded = TDecodedAction::Decode(bytes, at);
        // Let go here: once the resource is gone, megabytes are freed on this thread, not the
        // owner's.
        bytes = QByteArray();
        lock.lock();
        fDecoded.push_back(std::move(decoded));
        lock.unlock();
        // The mutex is not recursive: it must be free here for a callback that calls Take.
        fWake();
        lock.lock();
    }
}
