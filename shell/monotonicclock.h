#pragma once

#include <QtGlobal>

#include <chrono>

// Now on the monotonic clock, in nanoseconds: the time the viewer's timing lines (quendel.paint,
// quendel.stall) end at, so that they can be read together and beside the peer's.
inline qint64 MonotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
