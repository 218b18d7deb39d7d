#include "senderlog.h"

#include "sceneaction.h"

#include <algorithm>

namespace {

// The type of an action stream: its first byte, of a little-endian 32-bit field.
std::optional<TSceneActionType> typeOf(const QByteArray& action)
{
    if (action.isEmpty())
        return std::nullopt;
    return TSceneActionType(std::uint8_t(action.front()));
}

} // namespace

bool TSenderLog::IsLogged(const QByteArray& action)
{
    return typeOf(action) != saLaser;
}

std::optional<TSenderLog::TEntry> TSenderLog::Add(const QByteArray& action)
{
    fEntries.push_back({fNext++, action});
    if (!fOpen)
        return std::nullopt;
    fSent = fEntries.back().Number;
    return fEntries.back();
}

TSenderLog::TJoin TSenderLog::Join(const SessionMessages::TSessionState& state)
{
    TJoin join;
    const bool sameDrawing = !fDrawing.IsNull() && state.DrawingId == fDrawing;
    if (sameDrawing) {
        // The sender's own clear as the last action wiped leaves its drawing empty already.
        const auto wiped = std::find_if(fEntries.begin(), fEntries.end(),
                                        [&](const TEntry& e) { return e.Number == state.Cleared; });
        join.WipedByOthers = state.Cleared > fCleared &&
                             (wiped == fEntries.end() || typeOf(wiped->Action) != saClear);
        fCleared = std::max(fCleared, state.Cleared);
        std::erase_if(fEntries, [&](const TEntry& e) { return e.Number <= state.Cleared; });
        const std::uint64_t from = std::max(state.Held, fSent);
        for (const TEntry& entry : fEntries) {
            if (entry.Number > from)
                join.Send.push_back(entry);
        }
    } else {
        // A new drawing holds nothing of this log: its numbers go on after what it holds.
        fDrawing = state.DrawingId;
        fCleared = state.Cleared;
        fNext = state.Held + 1;
        for (TEntry& entry : fEntries)
            entry.Number = fNext++;
        join.Send.assign(fEntries.begin(), fEntries.end());
    }
    fSent = fNext - 1;
    fOpen = true;
    return join;
}

void TSenderLog::Leave()
{
    fOpen = false;
    fSent = 0;
}
