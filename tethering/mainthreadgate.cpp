/*
 * A caller's handler is queued to the context's thread while the caller sleeps on a condition
 * variable. Each call is a shared record whose state moves under one mutex, from Waiting through
 * Running to Done, or from Waiting to CalledOff. Whichever side takes it out of Waiting first
 * decides whether the handler runs.
 */
#include "mainthreadgate.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

struct TMainThreadGate::TCall
{
    enum class TState
    {
        Waiting,
        Running,
        Done,
        CalledOff,
    };
    const void* Owner;
    std::function<void()> Handler;
    TState State = TState::Waiting;
};

TMainThreadGate::TMainThreadGate(QObject* context) : fContext(context) {}

bool TMainThreadGate::Run(const void* owner, std::function<void()> handler)
{
    if (QThread::currentThread() == fContext->thread()) {
        handler();
        return true;
    }
    // Shared between the waiter, the list and the queued lambda, so a lambda that arrives after
    // Run has returned still finds a live record.
    auto call = std::make_shared<TCall>(TCall{owner, std::move(handler)});
    {
        std::lock_guard lock(fMutex);
        if (fClosed)
            return false;
        fWaiting.push_back(call);
    }
    QMetaObject::invokeMethod(
        fContext,
        [this, call] {
            {
                std::lock_guard lock(fMutex);
                if (call->State != TCall::TState::Waiting)
                    return;
                call->State = TCall::TState::Running;
            }
            // Runs without the mutex, which is not recursive, so the handler may itself call
            // CallOff or Close.
            call->Handler();
            std::lock_guard lock(fMutex);
            call->State = TCall::TState::Done;
            fChanged.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(fMutex);
    fChanged.wait(lock, [&] {
        return call->State == TCall::TState::Done || call->State == TCall::TState::CalledOff;
    });
    std::erase(fWaiting, call);
    return call->State == TCall::TState::Done;
}

void TMainThreadGate::CallOff(const void* owner)
{
    CallOffWhere([owner](const TCall& call) { return call.Owner == owner; });
}

void TMainThreadGate::Close()
{
    {
        std::lock_guard lock(fMutex);
        fClosed = true;
    }
    CallOffWhere([](const TCall&) { return true; });
}

void TMainThreadGate::Open()
{
    std::lock_guard lock(fMutex);
    fClosed = false;
}

void TMainThreadGate::CallOffWhere(const std::function<bool(const TCall&)>& which)
{
    std::lock_guard lock(fMutex);
    // A call already Running is passed over, so false from Run means that its handler did not
    // start.
    for (const auto& call : fWaiting)
        if (call->State == TCall::TState::Waiting && which(*call))
            call->State = TCall::TState::CalledOff;
    fChanged.notify_all();
}
