/*
 * Adapts outgoing actions to a desktop that may not draw every type. Learn or LearnOlderDesktop
 * first sets the types it draws; then each action goes through Fit once, in sending order, and
 * comes back unchanged, rewritten or as nothing. Fit also tracks the positions of stored actions
 * it left out, so that their undo is withheld too and does not remove an earlier stroke.
 */
#include "desktopactiontypes.h"

#include "uScene.h"

#include <QLoggingCategory>

namespace {

Q_LOGGING_CATEGORY(lcPeer, "quendel.peer")

// An ink piece as the freehand stroke an older desktop draws in its place.
TSceneAction asFreehand(const TSceneAction& ink)
{
    TSceneAction freehand{saFreehand, 0, ink.Points, 0};
    // The smaller of the two counts is used, so resize can only cut points off, never add empty
    // ones.
    freehand.Points.resize(std::min<std::size_t>(ink.PointCount, ink.Points.size()));
    // The piece before it ended at its first point.
    if (!(ink.Data & ifBegins) && !freehand.Points.empty())
        freehand.Points.erase(freehand.Points.begin());
    freehand.PointCount = static_cast<std::uint32_t>(freehand.Points.size());
    return freehand;
}

} // namespace

void TDesktopActionTypes::LearnOlderDesktop()
{
    fDrawn.reset();
    for (int type = saBackColor; type <= saPenWidth; ++type)
        fDrawn.set(type);
}

void TDesktopActionTypes::Learn(const QByteArray& types)
{
    fDrawn.reset();
    for (const char type : types)
        fDrawn.set(std::uint8_t(type));
}

// Clears the undo bookkeeping as well, which the two learning methods leave alone.
void TDesktopActionTypes::Forget()
{
    *this = {};
}

std::optional<QByteArray> TDesktopActionTypes::Fit(const QByteArray& action)
{
    TMemoryStream stream(action);
    TSceneAction decoded;
    try {
        TScene::ActionFromStream(decoded, stream);
    } catch (const EActionStreamError&) {
        return action; // the desktop stores nothing for it either
    }
    const TSceneActionType type = decoded.Action;
    if (type == saClear) {
        fStored = 0;
        fLeftOutAt.clear();
        return action;
    }
    if (type == saUndo) {
        if (fStored == 0)
            return action;
        // Say a stroke was sent and an eraser left out: fStored is 2 and fLeftOutAt holds 1. The
        // first undo lowers fStored to 1, matches and sends nothing; the second lowers it to 0 and
        // is sent, removing the stroke.
        --fStored;
        if (!fLeftOutAt.empty() && fLeftOutAt.back() == fStored) {
            fLeftOutAt.pop_back();
            return std::nullopt;
        }
        return action;
    }

    std::optional<QByteArray> fitted = action;
    if (!Draws(type)) {
        if (type == saInk && Draws(saFreehand)) {
            fitted = EncodeAction(asFreehand(decoded));
            SayOnce(type);
        } else if (type == saInk || type == saEraser || type == saLaser) {
            fitted.reset();
            SayOnce(type);
        }
    }
    if (TScene::IsStored(type)) {
        if (!fitted)
            fLeftOutAt.push_back(fStored);
        ++fStored;
    }
    return fitted;
}

void TDesktopActionTypes::SayOnce(std::uint8_t type)
{
    if (fSaid.test(type))
        return;
    fSaid.set(type);
    switch (type) {
    case saInk:
        qCWarning(lcPeer) << (Draws(saFreehand)
                                  ? "the desktop draws no pressure strokes: ink is sent as "
                                    "strokes of the pen's width"
                                  : "the desktop draws no pressure strokes: ink is left out");
        break;
    case saEraser:
        qCWarning(lcPeer) << "the desktop has no eraser: eraser strokes are left out";
        break;
    default:
        qCWarning(lcPeer) << "the desktop has no laser pointer: laser actions are left out";
        break;
    }
}
