/*
 * Derives keys away from the thread that asks for them. Prepare answers at once for a salt already
 * kept, joins a derivation of the same key and salt, or asks the budget and queues a job. Work
 * takes jobs one by one and puts the finished ones in fDerived; HandBack, posted to the object's
 * thread, runs the callbacks waiting for them. The budget and fDerivations stay on that thread and
 * need no lock, while fMutex guards the two queues and fStopping.
 */
#include "linkkeyderiver.h"

#include "linklimits.h"

#include <QThread>

#include <openssl/crypto.h>

// The allowance is asked last because asking spends it: a refusal for a busy address or a full
// queue costs the manager nothing.
bool TLinkKeyBudget::Admit(const TSaltSource& from, QString& why)
{
    if (fUnderWay.contains(from.Address)) {
        why = QStringLiteral("busy: a key for another salt of that address is being derived");
        return false;
    }
    if (fUnderWay.size() >= LinkLimits::MaxKeysUnderWay) {
        why = QStringLiteral("busy: %1 keys are being derived or waiting to be")
                  .arg(LinkLimits::MaxKeysUnderWay);
        return false;
    }
    if (!TakeNewSalt(from.Manager)) {
        why = QStringLiteral("busy: that manager brought %1 new salts lately; one more is taken "
                             "every %2 s")
                  .arg(LinkLimits::NewSaltBurst)
                  .arg(std::chrono::duration_cast<std::chrono::seconds>(LinkLimits::NewSaltInterval)
                           .count());
        return false;
    }
    fUnderWay.insert(from.Address);
    return true;
}

bool TLinkKeyBudget::TakeNewSalt(const QUuid& manager)
{
    const auto now = std::chrono::steady_clock::now();
    // With a burst of 3 and an interval of 10 s, three salts at once leave 0. An attempt 4 s later
    // finds 0.4 and is refused; one at 11 s finds 1.1 and leaves 0.1. Fractions are kept, so a
    // refused attempt loses no time.
    const auto refilled = [now](TAllowance& allowance) {
        const double intervals =
            std::chrono::duration<double>(now - allowance.Counted) / LinkLimits::NewSaltInterval;
        allowance.Left = std::min<double>(LinkLimits::NewSaltBurst, allowance.Left + intervals);
        allowance.Counted = now;
        return allowance.Left >= LinkLimits::NewSaltBurst;
    };
    // A full allowance equals none at all, so it is dropped before the lookup, and a manager not
    // found starts full.
    for (auto it = fAllowances.begin(); it != fAllowances.end();)
        it = refilled(it.value()) ? fAllowances.erase(it) : std::next(it);
    auto allowance = fAllowances.find(manager);
    if (allowance == fAllowances.end())
        allowance = fAllowances.insert(manager, {double(LinkLimits::NewSaltBurst), now});
    if (allowance->Left < 1)
        return false;
    allowance->Left -= 1;
    return true;
}

TLinkKeyDeriver::TLinkKeyDeriver(QObject* parent) : QObject(parent) {}

TLinkKeyDeriver::~TLinkKeyDeriver()
{
    {
        // Set under the lock, so the worker cannot miss it between testing fStopping and going to
        // sleep.
        std::lock_guard lock(fMutex);
        fStopping = true;
        fWaiting.clear();
    }
    fWake.notify_all();
    if (!fWorker)
        return;
    fWorker->wait();
    // Under the lock the worker took last: ThreadSanitizer cannot see QThread::wait. Calls of
    // HandBack still queued go with this object.
    std::lock_guard lock(fMutex);
    fDerived.clear();
}

void TLinkKeyDeriver::Prepare(const std::shared_ptr<const TLinkKey>& key, const QByteArray& salt,
                              const TSaltSource& from, QObject* context, TReady ready)
{
    if (key->Keeps(salt))
        return ready(TLinkResult::Success());
    // The raw pointer stays valid in the map: the job shares ownership of the TLinkKey until
    // HandBack has removed the entry.
    TJobId id{key.get(), salt};
    // The same salt again waits for the derivation under way.
    if (const auto underWay = fDerivations.find(id); underWay != fDerivations.end()) {
        underWay->second.Waiters.push_back({context, std::move(ready)});
        return;
    }
    QString why;
    if (!fBudget.Admit(from, why))
        return ready(TLinkResult::Failed(why));
    fDerivations.emplace(std::move(id), TDerivation{from.Address, {{context, std::move(ready)}}});
    if (!fWorker) {
        fWorker.reset(QThread::create([this] { Work(); }));
        fWorker->setObjectName(QStringLiteral("quendel-keys"));
        fWorker->start();
    }
    {
        std::lock_guard lock(fMutex);
        fWaiting.push_back({key, salt});
    }
    fWake.notify_one();
}

void TLinkKeyDeriver::Work()
{
    for (;;) {
        TJob job;
        {
            std::unique_lock lock(fMutex);
            fWake.wait(lock, [this] { return fStopping || !fWaiting.empty(); });
            if (fStopping)
                break;
            job = std::move(fWaiting.front());
            fWaiting.pop_front();
        }
        // The slow step runs without the lock, so Prepare can queue more meanwhile.
        job.Key->Keep(job.Salt);
        bool wake = false;
        {
            std::lock_guard lock(fMutex);
            if (fStopping)
                break;
            wake = fDerived.empty();
            fDerived.push_back(std::move(job));
        }
        // A hand-back already asked for finds this one too. The call carries nothing: what it
        // hands back passes under the mutex, which ThreadSanitizer sees.
        if (wake)
            QMetaObject::invokeMethod(this, &TLinkKeyDeriver::HandBack, Qt::QueuedConnection);
    }
    // What OpenSSL keeps for this thread would otherwise stay behind it.
    OPENSSL_thread_stop();
}

void TLinkKeyDeriver::HandBack()
{
    std::vector<TJob> derived;
    {
        std::lock_guard lock(fMutex);
        derived.swap(fDerived);
    }
    for (const TJob& job : derived) {
        // Entry and address are released before the callbacks run, so a callback may call Prepare
        // again, even for another salt of the same address.
        auto done = fDerivations.extract(TJobId{job.Key.get(), job.Salt});
        if (done.empty())
            continue;
        fBudget.Finished(done.mapped().Address);
        for (TWaiter& waiter : done.mapped().Waiters)
            if (waiter.Context)
                waiter.Ready(TLinkResult::Success());
    }
}
