#pragma once

#include <QPointer>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QObject;

// Runs a handler on the UI thread while the network thread that raised it waits: a blocking
// queued invocation that can be called off. Calling it off is what lets the UI thread close
// connections whose threads are waiting for it, without a deadlock.
class TMainThreadGate
{
public:
    // `context` lives on the UI thread; calls are queued to it.
    explicit TMainThreadGate(QObject* context);

    // Blocks until the handler has run on the UI thread (true), or until the call is called off
    // before it started (false). On the UI thread itself the handler runs at once.
    bool Run(const void* owner, std::function<void()> handler);
    // Calls off the waiting calls of one owner; later calls of that owner still run.
    void CallOff(const void* owner);
    // Calls off every waiting call and every later one.
    void Close();
    // Lets later calls run again after Close().
    void Open();

private:
    struct TCall;
    void CallOffWhere(const std::function<bool(const TCall&)>& which);

    QPointer<QObject> fContext;
    std::mutex fMutex;
    std::condition_variable fChanged;
    std::vector<std::shared_ptr<TCall>> fWaiting;
    bool fClosed = false;
};
