#pragma once

#include "sessionids.h"
#include "sessionmessages.h"

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// A sender's own actions that are still on the drawing, each with the number it was given in the
// drawing it was numbered in, and what to send of them whenever the desktop says what it holds
// ("Session", docs/protocol.md 7.4). Actions are numbered from 1 per drawing, one after another,
// so that the desktop can tell a duplicate from a gap; the log outlives connections and desktop
// restarts. A laser action is never logged: it is no part of the drawing. Not thread-safe.
class TSenderLog
{
public:
    struct TEntry
    {
        std::uint64_t Number = 0;
        QByteArray Action;

        bool operator==(const TEntry&) const = default;
    };

    // What a "Session" asks of the sender.
    struct TJoin
    {
        // To send now, in order.
        std::vector<TEntry> Send;
        // A clear that was not this sender's own last action wiped what the desktop held of it
        // since the last "Session" of this drawing: whatever the sender keeps of its own drawing
        // beside the log is gone from the desktop.
        bool WipedByOthers = false;
    };

    // Whether an action (its stream) goes numbered through the log: every one but the laser.
    static bool IsLogged(const QByteArray& action);

    // Logs an action with the next number. While a session is open it is returned, to be sent at
    // once; otherwise it goes with what the next "Session" asks for.
    std::optional<TEntry> Add(const QByteArray& action);
    // The desktop's "Session": drops what a clear wiped; in the drawing the log was numbered in,
    // asks for what the desktop does not hold and this connection has not sent; in another one
    // (the desktop restarted, or the log has never seen a desktop), numbers the log anew after
    // what the desktop holds and asks for all of it. Opens the session.
    TJoin Join(const SessionMessages::TSessionState& state);
    // The connection went away: until the next "Session", actions wait in the log.
    void Leave();

    bool IsOpen() const { return fOpen; }
    const std::deque<TEntry>& Entries() const { return fEntries; }
    // The drawing the log's numbers belong to; null before the first "Session".
    const TDrawingId& Drawing() const { return fDrawing; }

private:
    std::deque<TEntry> fEntries;
    TDrawingId fDrawing;
    std::uint64_t fNext = 1;    // the number the next action gets
    std::uint64_t fSent = 0;    // sent on this connection up to this number
    std::uint64_t fCleared = 0; // the desktop said a clear wiped 1..fCleared of this drawing
    bool fOpen = false;
};
