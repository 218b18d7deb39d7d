/*
 * Counts bytes held against a total and a per-address limit. A refused Take changes nothing; Give
 * must return what was taken, for the same holder, and then signals waiters.
 */
#include "linkbytebudget.h"

bool TByteBudget::Take(const QHostAddress& holder, qint64 bytes)
{
    const qint64 held = fHeld.value(holder);
    if (fUsed + bytes > fLimit || held + bytes > fPerAddress)
        return false;
    fUsed += bytes;
    fHeld[holder] = held + bytes;
    return true;
}

void TByteBudget::Give(const QHostAddress& holder, qint64 bytes)
{
    fUsed -= bytes;
    if (const auto held = fHeld.find(holder); held != fHeld.end() && (*held -= bytes) <= 0)
        fHeld.erase(held);
    Q_EMIT Freed();
}
