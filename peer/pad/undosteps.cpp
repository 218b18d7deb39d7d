#include "undosteps.h"

std::uint32_t TUndoSteps::TakeLast(std::uint32_t actionCount)
{
    // Steps that hold nothing any more: taken back already, or stored nothing.
    while (!fStarts.empty() && fStarts.back() >= actionCount)
        fStarts.pop_back();
    if (fStarts.empty())
        return actionCount > 0 ? 1 : 0;
    const std::uint32_t start = fStarts.back();
    fStarts.pop_back();
    return actionCount - start;
}

std::uint32_t TUndoSteps::TakeUnfinished(std::uint32_t actionCount)
{
    if (fStarts.empty())
        return 0;
    const std::uint32_t start = fStarts.back();
    fStarts.pop_back();
    return actionCount > start ? actionCount - start : 0;
}
