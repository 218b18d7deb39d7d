#pragma once

#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

// Hands work to the thread this object lives on, in order. A queued Qt call of a functor passes
// the functor's captures under Qt's own lock, which ThreadSanitizer cannot see in a Qt that was
// not built with it; here the work passes under a std::mutex, and the queued call that wakes the
// thread carries nothing. Work posted before the thread wakes up runs in one wake-up.
class TLinkMailbox : public QObject
{
    Q_OBJECT

public:
    explicit TLinkMailbox(QObject* parent = nullptr);
    // Drops the work still queued, under the lock its last Drain took on another thread.
    ~TLinkMailbox() override;

    // From any thread, while this object exists; work still queued when it goes is dropped.
    void Post(std::function<void()> work);
    // A mailbox on the thread of `context` (which must exist during this call) for exactly one
    // Post, from any thread and at any later time. It goes after that; the work is dropped if
    // `context` has gone by then.
    static TLinkMailbox* ForOnePost(QObject* context);
    static void PostTo(QObject* context, std::function<void()> work)
    {
        ForOnePost(context)->Post(std::move(work));
    }

private:
    void Drain();

    std::mutex fMutex;
    std::deque<std::function<void()>> fQueue;
    // For one post only: the object the work is for, read on its own thread.
    std::optional<QPointer<QObject>> fOnePostContext;
};
