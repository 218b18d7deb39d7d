#pragma once

#include "tetheringtypes.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

class TDrawingSession;
class TTetheringAppProfile;

// Carries the drawing session over the link: each profile connection of a peer is a connection
// of the session, its sender named by the peer's manager and profile. It greets each with
// "ActionTypes", "Session" and "DesktopName", in that order, hands what the peer sends to the
// session, and clears the drawing when a peer's manager unpairs (docs/protocol.md, 7.1 and 7.4).
//
// The profile and its manager must be shut down before the port goes: their handlers call it.
class TLinkSessionPort : public QObject
{
    Q_OBJECT

public:
    // desktopName: the name each peer is told, read as it connects.
    TLinkSessionPort(TTetheringAppProfile& profile, TDrawingSession& session,
                     std::function<QString()> desktopName, QObject* parent = nullptr);
    ~TLinkSessionPort() override;

    // A paired manager unpaired: the drawing is cleared.
    void UnPaired(const TTetheringManagerInfo& manager);

private:
    class TOutlet;
    using TProfileKey = std::pair<QUuid, QUuid>;

    // On the link's handler thread.
    void Greet(const TTetheringProfileInfo& peer);
    // On this object's thread.
    void Open(const TTetheringProfileInfo& peer);
    void ResourceReceived(const TRemoteResource& resource);
    void HandOn(const TRemoteResource& resource);
    void Disconnected(const TTetheringProfileInfo& peer);

    TTetheringAppProfile& fProfile;
    TDrawingSession& fSession;
    const std::function<QString()> fDesktopName;
    // The session's connection of each peer's profile.
    std::map<TProfileKey, quint64> fConnections;
    // Resources handed on since the port was made, for the timing lines.
    std::uint64_t fHandedOn = 0;
};
