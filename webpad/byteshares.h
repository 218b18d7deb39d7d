#pragma once

#include <QtGlobal>

#include <map>
#include <optional>

// Bytes held by several holders against one cap. While together they hold more, the holder with
// the most must let go: it holds more than its fair share (the cap over the holders), so a
// holder that keeps to its share is never the one to go.
class TByteShares
{
public:
    explicit TByteShares(qint64 cap) : fCap(cap) {}

    // `holder` now holds `bytes`: the holder that must let go, if any.
    std::optional<quint64> Set(quint64 holder, qint64 bytes);
    void Remove(quint64 holder);
    qint64 Total() const { return fTotal; }

private:
    const qint64 fCap;
    qint64 fTotal = 0;
    std::map<quint64, qint64> fHeld;
};
