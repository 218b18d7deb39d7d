#include "senderpens.h"

namespace {

TAlphaColor colorOf(std::uint64_t data)
{
    return static_cast<TAlphaColor>(data & 0xFFFFFFFFu);
}

} // namespace

void ForEachPlainAction(const TSceneChange& change, const TScene& scene,
                        const std::function<void(const TSceneAction&)>& each)
{
    if (change.Control)
        each(*change.Control);
    static const TSceneAction undo{saUndo, 0, {}, 0};
    for (std::uint32_t i = 0; i < change.Undos; ++i)
        each(undo);
    for (std::uint32_t i = change.Restored; i < scene.ActionCount(); ++i)
        each(scene.Action(i));
}

TSceneChange TSenderPens::Store(TScene& scene, TSceneAction&& action, const TSenderId& key)
{
    const std::uint32_t before = scene.ActionCount();
    if (key.IsNull()) {
        scene.AddAction(std::move(action));
        return {nullptr, 0, before};
    }
    // A scene's first action starts from the pen every pass starts with; after another sender's
    // action, the sender's whole pen is set again. Otherwise the sender's run goes on: its own
    // action is the last one stored, and the pen in force there is its own.
    const std::optional<TSenderKey> last = before > 0 ? LastStoredBy(scene) : std::nullopt;
    const bool afterAnother = last && *last != key;
    TSender& sender = fSenders[key];
    const std::uint32_t penActions =
        before == 0 || afterAnother ? StorePen(scene, sender.Pen, afterAnother) : 0;

    const TPen penBefore = sender.Pen;
    switch (action.Action) {
    case saStrokeColor:
        sender.Pen.Stroke = action.Data;
        break;
    case saFillColor:
        sender.Pen.Fill = action.Data;
        break;
    case saPenWidth:
        sender.Pen.Width = action.Data;
        break;
    default:
        break;
    }
    scene.AddAction(std::move(action));
    sender.Own.push_back({scene.ActionSerial(scene.ActionCount() - 1), penActions, penBefore});
    return {nullptr, 0, before};
}

std::optional<TSenderPens::TSenderKey> TSenderPens::LastStoredBy(const TScene& scene) const
{
    // A sender's action at the end is one of its own: its pen actions are stored in front.
    const std::uint64_t last = scene.ActionSerial(scene.ActionCount() - 1);
    for (const auto& [key, sender] : fSenders)
        if (!sender.Own.empty() && sender.Own.back().Serial == last)
            return key;
    return std::nullopt;
}

TSceneChange TSenderPens::Control(TScene& scene, const TSceneAction& action,
                                  const TSenderId& sender)
{
    if (action.Action == saUndo && !sender.IsNull())
        return Undo(scene, action, sender);
    scene.AddAction(action);
    if (action.Action == saClear)
        Reset();
    return {&action};
}

TSceneChange TSenderPens::Undo(TScene& scene, const TSceneAction& undo, const TSenderKey& key)
{
    const auto found = fSenders.find(key);
    std::optional<std::uint32_t> index;
    std::uint32_t penActions = 0;
    while (found != fSenders.end() && !found->second.Own.empty() && !index) {
        const TOwnAction own = found->second.Own.back();
        found->second.Own.pop_back();
        found->second.Pen = own.PenBefore;
        index = IndexOf(scene, own.Serial);
        penActions = own.PenActions;
    }
    if (found != fSenders.end() && found->second.Own.empty())
        fSenders.erase(found);

    const std::uint32_t count = scene.ActionCount();
    if (!index) {
        // Nothing of the sender's to take back. On an empty scene that is what a plain undo does.
        if (count > 0)
            return {};
        scene.AddAction(undo);
        return {&undo};
    }
    const std::uint32_t first = *index - std::min(penActions, *index);
    if (first + 1 == count) {
        scene.AddAction(undo);
        return {&undo};
    }
    scene.RemoveActions(first, *index + 1 - first);
    // Below the end, the plain actions take everything back down to it and store the rest again.
    return {nullptr, count - first, *index + 1 == count ? UINT32_MAX : first};
}

std::uint32_t TSenderPens::StorePen(TScene& scene, const TPen& pen, bool all)
{
    // What every pass starts with (TScene::ResetColors, and the canvas's own thickness).
    const TPen start;
    const TSceneAction changes[] = {
        {saStrokeColor, pen.Stroke, {}, 0},
        {saFillColor, pen.Fill, {}, 0},
        {saPenWidth, pen.Width, {}, 0},
    };
    const bool differs[] = {
        colorOf(pen.Stroke) != colorOf(start.Stroke),
        colorOf(pen.Fill) != colorOf(start.Fill),
        static_cast<float>(pen.Width) != static_cast<float>(start.Width),
    };
    std::uint32_t stored = 0;
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        if (all || differs[i]) {
            scene.AddAction(changes[i]);
            ++stored;
        }
    }
    return stored;
}

std::optional<std::uint32_t> TSenderPens::IndexOf(const TScene& scene, std::uint64_t serial)
{
    // Serials grow along the list.
    std::uint32_t low = 0;
    std::uint32_t high = scene.ActionCount();
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (scene.ActionSerial(middle) < serial)
            low = middle + 1;
        else
            high = middle;
    }
    if (low < scene.ActionCount() && scene.ActionSerial(low) == serial)
        return low;
    return std::nullopt;
}
