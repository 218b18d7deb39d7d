/*
 * Keeps a running total of the holders' bytes and, once it passes the cap, names the largest
 * holder without shrinking anything.
 */
#include "byteshares.h"

#include <algorithm>

std::optional<quint64> TByteShares::Set(quint64 holder, qint64 bytes)
{
    qint64& held = fHeld[holder];
    // Only the change counts: a holder going from 30 to 50 adds 20, a new one starts from 0.
    fTotal += bytes - held;
    held = bytes;
    if (fTotal <= fCap)
        return std::nullopt;
    // Never empty here; the result may be the holder just set.
    const auto most =
        std::max_element(fHeld.begin(), fHeld.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    return most->first;
}

void TByteShares::Remove(quint64 holder)
{
    const auto held = fHeld.find(holder);
    if (held == fHeld.end())
        return;
    fTotal -= held->second;
    fHeld.erase(held);
}
