#pragma once

#include "senderlog.h"
#include "sessionmessages.h"
#include "uScene.h"

#include <QObject>

#include <cstdint>
#include <vector>

// The pen a scene's stored actions leave in force after its first `end` of them.
struct TPadPen
{
    TAlphaColor Color = TAlphaColors::White;
    std::uint64_t Width = 1;

    static TPadPen InForce(const TScene& scene, std::uint32_t end);
};

// The pad's side of the desktop's drawing session, on the UI thread. It numbers the pad's own
// actions in its log and says what goes to the desktop, and it keeps the drawing as the desktop
// mirrors it: a plain scene of everyone's actions. The pad's own actions that the mirror does not
// show yet are pending: the pad draws them on top until their mirror comes.
class TPadSession : public QObject
{
    Q_OBJECT

public:
    explicit TPadSession(QObject* parent = nullptr);

    // The desktop's drawing as the mirror has brought it.
    TScene& Mirror() { return fMirror; }
    // Whether the pad shows the mirror; an older desktop mirrors nothing, and the pad shows its own
    // drawing then.
    bool ShowsMirror() const { return fLink != TLink::Older; }
    // How many of the pad's own last stored actions (strokes, colours, widths) are not mirrored
    // yet.
    std::uint32_t PendingStored() const;

    // An own action (its stream) made on the pad.
    void Add(const QByteArray& action);
    // A connection was made, to a desktop that keeps a session or to an older one.
    void Connected(bool session);
    // The desktop said what it holds, on the connection `generation`.
    void Joined(quint64 generation, const SessionMessages::TSessionState& state);
    void Mirrored(const SessionMessages::TNumberedAction& mirror);
    void Disconnected();

Q_SIGNALS:
    // Numbered actions to send on the connection `generation`, in order.
    void SendNumbered(quint64 generation, const std::vector<TSenderLog::TEntry>& entries);
    // An action to send as a plain "SceneUpdate": a laser move, or anything to an older desktop.
    void SendPlain(const QByteArray& action);
    // Someone else's clear wiped the pad's own actions on the desktop.
    void WipedByOthers();
    // The mirror or what is pending changed: the pad is to be painted again.
    void Changed();

private:
    enum class TLink
    {
        Down,
        Older,   // plain "SceneUpdate"s, no log
        Session, // numbered through the log
    };

    TSenderLog fLog;
    TScene fMirror;
    TLink fLink = TLink::Down;
    quint64 fGeneration = 0;
    std::uint32_t fOwnIndex = 0;
    // The pad's own actions up to this number are in the mirror.
    std::uint64_t fMirrored = 0;
};
