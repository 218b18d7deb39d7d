#pragma once

#include "sessionids.h"
#include "uScene.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// A change made to a scene, told as plain actions: applied one after the other to a scene that
// held what this one held before, they leave it as this one is now. Control is the action as it
// came, when it was applied as it stands; then Undos plain undos; then the scene's stored actions
// from index Restored to its end, stored again or for the first time.
struct TSceneChange
{
    const TSceneAction* Control = nullptr;
    std::uint32_t Undos = 0;
    std::uint32_t Restored = UINT32_MAX;
};

// Calls `each` with the plain actions of `change`, in order; `scene` is the scene it was made on,
// as it stands right after it.
void ForEachPlainAction(const TSceneChange& change, const TScene& scene,
                        const std::function<void(const TSceneAction&)>& each);

// Gives every sender drawing on one scene its own pen, so that several people can draw at once:
// each stroke is drawn in the colours and width its sender last chose, and an undo takes back the
// sender's own last action, never another's. The scene stays a plain list of actions replayed in
// order: before a sender's action lands after someone else's, the sender's whole pen is stored in
// front of it, so that no sender's strokes depend on anyone else's pen changes and taking an
// action out leaves everyone else's strokes as they were. A sender's pen is what it would be on a
// scene of its own: its own colour and width changes still stored, over the pen every pass starts
// with. Clear and background are shared.
//
// With a single sender nothing is added: each undo takes back the last stored action, as on a
// plain scene. An action with no sender (a null id: the desktop's own) is applied as on a
// plain scene and is no one's: it does not end a sender's run, and its undo takes back the last
// stored action, whoever's.
class TSenderPens
{
public:
    // A stored action, taken by the scene (TScene::IsStored).
    TSceneChange Store(TScene& scene, TSceneAction&& action, const TSenderId& sender);
    // A background, clear or undo.
    TSceneChange Control(TScene& scene, const TSceneAction& action, const TSenderId& sender);
    // The scene was emptied, or replaced: every sender starts again with the pen a pass starts
    // with.
    void Reset() { fSenders.clear(); }

private:
    struct TPen
    {
        std::uint64_t Stroke = TAlphaColors::White;
        std::uint64_t Fill = TAlphaColors::Blue;
        std::uint64_t Width = 1;
    };
    // An action the sender sent and the scene stored; the PenActions stored right in front of it
    // set its sender's pen, for it alone.
    struct TOwnAction
    {
        std::uint64_t Serial = 0;
        std::uint32_t PenActions = 0;
        TPen PenBefore;
    };
    struct TSender
    {
        TPen Pen;
        std::vector<TOwnAction> Own;
    };
    using TSenderKey = TSenderId;

    // The sender whose own action is the last one stored, if any.
    std::optional<TSenderKey> LastStoredBy(const TScene& scene) const;
    TSceneChange Undo(TScene& scene, const TSceneAction& undo, const TSenderKey& key);
    // Stores the pen in front of a sender's action: all of it, or only what differs from the pen
    // every pass starts with. Returns how many actions it stored.
    static std::uint32_t StorePen(TScene& scene, const TPen& pen, bool all);
    static std::optional<std::uint32_t> IndexOf(const TScene& scene, std::uint64_t serial);

    // Senders with an action of their own in the scene; the others have the starting pen.
    std::map<TSenderKey, TSender> fSenders;
};
