/*
 * Sorts the pad's own actions into logged and plain ones, and tracks how far the desktop's mirror
 * has caught up with the logged ones. Add feeds the log and emits what is to be sent; Joined
 * settles the log against what the desktop holds; Mirrored fills the mirror scene and raises
 * fMirrored, which PendingStored counts from.
 */
#include "padsession.h"

#include "stream.h"

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcPadSession, "quendel.pad.session")

TPadPen TPadPen::InForce(const TScene& scene, std::uint32_t end)
{
    std::optional<TAlphaColor> color;
    std::optional<std::uint64_t> width;
    // Walks back from the end, so the newest colour and width win. With widths stored at 2 and 5
    // and an end of 4, the one at 2 is in force.
    for (std::uint32_t i = std::min(end, scene.ActionCount()); i-- > 0 && !(color && width);) {
        const TSceneAction& action = scene.Action(i);
        if (action.Action == saStrokeColor && !color)
            color = TAlphaColor(action.Data);
        else if (action.Action == saPenWidth && !width)
            width = action.Data;
    }
    return {color.value_or(TAlphaColors::White), width.value_or(1)};
}

TPadSession::TPadSession(QObject* parent) : QObject(parent) {}

std::uint32_t TPadSession::PendingStored() const
{
    std::uint32_t pending = 0;
    for (const TSenderLog::TEntry& entry : fLog.Entries()) {
        // The type is the stream's first byte, hence the test for empty first. With fMirrored at
        // 7, stored actions 8 and 9 count and 7 does not.
        if (entry.Number > fMirrored && !entry.Action.isEmpty() &&
            TScene::IsStored(TSceneActionType(entry.Action.front())))
            ++pending;
    }
    return pending;
}

void TPadSession::Add(const QByteArray& action)
{
    if (!TSenderLog::IsLogged(action)) {
        if (fLink != TLink::Down)
            Q_EMIT SendPlain(action);
        return;
    }
    const std::optional<TSenderLog::TEntry> entry = fLog.Add(action);
    if (entry)
        Q_EMIT SendNumbered(fGeneration, {*entry});
    else if (fLink == TLink::Older)
        Q_EMIT SendPlain(action);
    Q_EMIT Changed();
}

void TPadSession::Connected(bool session)
{
    fLink = session ? TLink::Session : TLink::Older;
    Q_EMIT Changed();
}

void TPadSession::Joined(quint64 generation, const SessionMessages::TSessionState& state)
{
    // A connection that replaced the one before without a word between (Connect pressed again)
    // has had nothing of the log: what went to the one before as it closed may never have gone.
    if (generation != fGeneration)
        fLog.Leave();
    const bool sameDrawing = state.DrawingId == fLog.Drawing();
    const TSenderLog::TJoin join = fLog.Join(state);
    fLink = TLink::Session;
    fGeneration = generation;
    fOwnIndex = state.SenderIndex;
    // What the desktop holds comes with the mirror's snapshot; the rest is sent now and comes
    // back as it is applied.
    fMirrored = sameDrawing ? std::max(fMirrored, state.Held) : state.Held;
    if (join.WipedByOthers)
        Q_EMIT WipedByOthers();
    if (!join.Send.empty())
        Q_EMIT SendNumbered(generation, join.Send);
    Q_EMIT Changed();
}

void TPadSession::Mirrored(const SessionMessages::TNumberedAction& mirror)
{
    // Decoded into a local action first, so that a malformed stream leaves both the mirror and
    // fMirrored as they were.
    TMemoryStream stream(mirror.Bytes.sliced(mirror.ActionAt));
    TSceneAction action;
    try {
        TScene::ActionFromStream(action, stream);
    } catch (const EActionStreamError& error) {
        qCWarning(lcPadSession) << "a mirror left aside:" << error.what();
        return;
    }
    fMirror.AddAction(std::move(action));
    if (mirror.SenderIndex == fOwnIndex && mirror.Number > fMirrored)
        fMirrored = mirror.Number;
    Q_EMIT Changed();
}

void TPadSession::Disconnected()
{
    fLog.Leave();
    fLink = TLink::Down;
    Q_EMIT Changed();
}
