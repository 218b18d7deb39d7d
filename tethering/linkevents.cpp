/*
 * Application handlers are queued on the UI thread or on one handler thread, and each queued run
 * decides under a shared mutex whether it may still start. Close and Retire first change what that
 * check reads, then wait in WaitIdle for the running handlers that concern them. Queued runs hold
 * the state by shared pointer, so one still waiting on the UI thread finds it even after the
 * TLinkEvents object is gone.
 */
#include "linkevents.h"

#include "linklog.h"

#include <QCoreApplication>
#include <QThread>

#include <set>

struct TLinkEvents::TState
{
    std::mutex Mutex;
    std::condition_variable Idle;
    // Post captures this value and Close raises it: a handler queued at 0 is skipped once Close
    // has made it 1, even if Open follows.
    quint64 Generation = 0;
    TLinkMailbox* Network = nullptr; // null while closed
    std::set<const void*> Retired;
    // Handlers running now: owner and the thread they run on.
    std::multimap<const void*, QThread*> Running;
    TLinkMailbox* UiMailbox = nullptr;
    bool UiWaiting = false; // the UI thread waits for a handler: wake it when one ends
};

TLinkEvents::TLinkEvents(QObject* uiContext)
    : fUiMailbox(new TLinkMailbox(uiContext)), fState(std::make_shared<TState>())
{
    fState->UiMailbox = fUiMailbox;
    fHandlerThread.setObjectName(QStringLiteral("quendel-link-events"));
    fHandlerMailbox.moveToThread(&fHandlerThread);
}

TLinkEvents::~TLinkEvents()
{
    Close();
}

void TLinkEvents::Open(TLinkMailbox* network)
{
    {
        std::lock_guard lock(fState->Mutex);
        fState->Network = network;
    }
    fHandlerThread.start();
}

void TLinkEvents::Close()
{
    {
        std::unique_lock lock(fState->Mutex);
        ++fState->Generation;
        fState->Network = nullptr;
        // The calling thread is left out, since a UI handler that calls Close would otherwise wait
        // for its own end.
        const QThread* self = QThread::currentThread();
        WaitIdle(lock, [&] {
            for (const auto& [owner, thread] : fState->Running)
                if (thread != self)
                    return false;
            return true;
        });
    }
    // The mutex is released by now: an ending run takes it once more for its completion, so
    // joining the thread with it held would deadlock.
    fHandlerThread.quit();
    fHandlerThread.wait();
}

void TLinkEvents::Post(const void* owner, bool onUiThread, std::function<void()> handler,
                       std::function<void()> done)
{
    std::unique_lock lock(fState->Mutex);
    const quint64 generation = fState->Generation;
    lock.unlock();
    auto run = [state = fState, owner, generation, handler = std::move(handler),
                done = std::move(done)] {
        std::unique_lock lock(state->Mutex);
        const bool skip = generation != state->Generation || state->Retired.count(owner);
        std::multimap<const void*, QThread*>::iterator running;
        if (!skip)
            running = state->Running.emplace(owner, QThread::currentThread());
        lock.unlock();
        if (!skip) {
            try {
                handler();
            } catch (const std::exception& error) {
                LinkLog::Warning(QStringLiteral("handler"),
                                 QStringLiteral("an event handler failed: %1")
                                     .arg(QString::fromLocal8Bit(error.what())));
            } catch (...) {
                LinkLog::Warning(QStringLiteral("handler"),
                                 QStringLiteral("an event handler failed"));
            }
            lock.lock();
            state->Running.erase(running);
            state->Idle.notify_all();
            // A waiting UI thread sleeps in its event loop, not on Idle; an empty call is enough
            // to make it test again.
            if (state->UiWaiting)
                state->UiMailbox->Post([] {});
            lock.unlock();
        }
        lock.lock();
        // A retired owner's completion is still posted; one from before Close is dropped, even
        // when Open has set a new Network.
        if (state->Network && generation == state->Generation)
            state->Network->Post(done);
    };
    (onUiThread ? fUiMailbox : &fHandlerMailbox)->Post(std::move(run));
}

void TLinkEvents::Retire(const void* owner)
{
    std::unique_lock lock(fState->Mutex);
    fState->Retired.insert(owner);
    const QThread* self = QThread::currentThread();
    WaitIdle(lock, [&] {
        const auto [first, last] = fState->Running.equal_range(owner);
        return std::all_of(first, last, [&](const auto& entry) { return entry.second == self; });
    });
}

void TLinkEvents::Revive(const void* owner)
{
    std::lock_guard lock(fState->Mutex);
    fState->Retired.erase(owner);
}

void TLinkEvents::WaitIdle(std::unique_lock<std::mutex>& lock, const std::function<bool()>& idle)
{
    if (QThread::currentThread() == fUiMailbox->thread()) {
        // A handler on the handler thread may wait for this thread: serve its calls meanwhile.
        fState->UiWaiting = true;
        // Unlocked while events run, because ending handlers need the mutex. UiWaiting is already
        // set, so a handler ending just after the unlock leaves a queued call and the wake-up is
        // not lost.
        while (!idle()) {
            lock.unlock();
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                            QEventLoop::ExcludeUserInputEvents);
            lock.lock();
        }
        fState->UiWaiting = false;
        return;
    }
    fState->Idle.wait(lock, idle);
}
