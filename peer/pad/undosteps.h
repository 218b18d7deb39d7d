#pragma once

#include <cstdint>
#include <vector>

// Where each of the user's steps starts in the scene's list of stored actions. A stroke sent
// while it is being drawn is stored in pieces, and Undo takes back the whole stroke, as it takes
// back a colour or a width change.
class TUndoSteps
{
public:
    // A step starts; the scene holds actionCount stored actions before it.
    void Begin(std::uint32_t actionCount) { fStarts.push_back(actionCount); }
    // How many stored actions the last step that still has any is made of; that step is
    // forgotten. Without a step on record the last stored action is one.
    std::uint32_t TakeLast(std::uint32_t actionCount);
    // How many stored actions the step under way has stored so far; that step is forgotten.
    std::uint32_t TakeUnfinished(std::uint32_t actionCount);
    void Reset() { fStarts.clear(); }

private:
    std::vector<std::uint32_t> fStarts;
};
