/*
 * Post queues one Drain when the queue was empty; Drain takes the whole queue and runs it on the
 * mailbox's thread.
 */
#include "linkmailbox.h"

TLinkMailbox::TLinkMailbox(QObject* parent) : QObject(parent) {}

TLinkMailbox::~TLinkMailbox()
{
    std::lock_guard lock(fMutex);
    fQueue.clear();
}

void TLinkMailbox::Post(std::function<void()> work)
{
    bool wake = false;
    {
        std::lock_guard lock(fMutex);
        wake = fQueue.empty();
        fQueue.push_back(std::move(work));
    }
    // A drain already asked for will find this work too.
    if (wake)
        QMetaObject::invokeMethod(this, &TLinkMailbox::Drain, Qt::QueuedConnection);
}

TLinkMailbox* TLinkMailbox::ForOnePost(QObject* context)
{
    auto* mailbox = new TLinkMailbox;
    mailbox->fOnePostContext = context;
    mailbox->moveToThread(context->thread());
    return mailbox;
}

void TLinkMailbox::Drain()
{
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(fMutex);
        // Pieces run without the lock, so one may Post again: it finds the queue empty and asks
        // for another Drain.
        work.swap(fQueue);
    }
    // Tests the optional, not the pointer in it: the mailbox goes even when its context has gone.
    if (fOnePostContext) {
        deleteLater();
        if (!*fOnePostContext)
            return;
    }
    for (std::function<void()>& piece : work)
        piece();
}
