#pragma once

#include "linkmailbox.h"

#include <QObject>
#include <QThread>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// Runs the application's handlers away from the network thread, which never waits for them:
// on the UI thread (the thread of `uiContext`) or on the link's one handler thread, each through
// a queued call, with a completion posted back to the network thread. A handler of an owner that
// was retired, or from before the last Close(), does not run; its completion still does.
class TLinkEvents
{
public:
    explicit TLinkEvents(QObject* uiContext);
    ~TLinkEvents();

    // Starts the handler thread and lets handlers run; `network` lives on the network thread
    // and runs the completions until Close().
    void Open(TLinkMailbox* network);
    // No handler queued before this runs any more and no completion is posted any more; waits
    // for the handlers running on other threads, then stops the handler thread.
    void Close();

    // Queues `handler` for `owner`, then `done` on the network thread (even when the handler
    // was skipped or threw, which is logged).
    void Post(const void* owner, bool onUiThread, std::function<void()> handler,
              std::function<void()> done);
    // No handler of `owner` starts after this returns, and none runs on another thread.
    void Retire(const void* owner);
    // Undoes Retire, for an owner registered again.
    void Revive(const void* owner);

private:
    struct TState;
    void WaitIdle(std::unique_lock<std::mutex>& lock, const std::function<bool()>& idle);

    TLinkMailbox* const fUiMailbox; // a child of the UI context, so on its thread
    const std::shared_ptr<TState> fState;
    QThread fHandlerThread;
    TLinkMailbox fHandlerMailbox; // lives on fHandlerThread
};
