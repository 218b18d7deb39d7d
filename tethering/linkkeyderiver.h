#pragma once

#include "linkauth.h"
#include "tetheringtypes.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

// Where a salt whose key is not kept yet comes from: the address of the connection that brought
// it, and the manager whose Hello it was in (the one its certificate gives).
struct TSaltSource
{
    QHostAddress Address;
    QUuid Manager;
};

// What keys of new salts may cost, on the network thread: one under way per source address,
// LinkLimits::MaxKeysUnderWay in all, and from each manager LinkLimits::NewSaltBurst at once,
// then one every LinkLimits::NewSaltInterval.
class TLinkKeyBudget
{
public:
    // Whether a key for `from` may be derived now; else false and why.
    bool Admit(const TSaltSource& from, QString& why);
    // One admitted is done: its address may have another.
    void Finished(const QHostAddress& address) { fUnderWay.remove(address); }

private:
    // Takes a new salt of `manager` from its allowance, refilled with time.
    bool TakeNewSalt(const QUuid& manager);

    struct TAllowance
    {
        double Left = 0;
        std::chrono::steady_clock::time_point Counted;
    };
    QSet<QHostAddress> fUnderWay;
    // Forgotten once full again: a manager is held here at most while it is being paced.
    QHash<QUuid, TAllowance> fAllowances;
};

// Derives the keys of salts that are not kept yet on a worker thread of its own, one at a time,
// so that the thread it lives on (the network thread) never runs scrypt, and within the limits of
// a TLinkKeyBudget. It owns its worker: when it goes, the derivations still waiting are dropped,
// the one running is waited for and the worker ends, releasing what OpenSSL holds for it; nothing
// is handed back afterwards. It must go before its thread ends.
class TLinkKeyDeriver : public QObject
{
    Q_OBJECT

public:
    using TReady = std::function<void(const TLinkResult&)>;

    explicit TLinkKeyDeriver(QObject* parent = nullptr);
    ~TLinkKeyDeriver() override;

    // Makes the key of `salt` ready in `key`. `ready` runs at once when it is kept already
    // (success) or when the budget refuses it (a failure whose text says why, starting "busy:");
    // else on this object's thread once the key is derived, unless `context` has gone by then.
    void Prepare(const std::shared_ptr<const TLinkKey>& key, const QByteArray& salt,
                 const TSaltSource& from, QObject* context, TReady ready);

private:
    struct TJob
    {
        std::shared_ptr<const TLinkKey> Key;
        QByteArray Salt;
    };
    struct TWaiter
    {
        QPointer<QObject> Context;
        TReady Ready;
    };
    struct TDerivation
    {
        QHostAddress Address;
        std::vector<TWaiter> Waiters;
    };
    using TJobId = std::pair<const TLinkKey*, QByteArray>;

    void Work(); // the worker's loop
    void HandBack();

    // On this object's thread.
    TLinkKeyBudget fBudget;
    std::map<TJobId, TDerivation> fDerivations; // admitted, not handed back yet
    std::unique_ptr<QThread> fWorker;           // started with the first derivation

    // Shared with the worker.
    std::mutex fMutex;
    std::condition_variable fWake;
    std::deque<TJob> fWaiting;
    std::vector<TJob> fDerived; // not handed back yet
    bool fStopping = false;
};
