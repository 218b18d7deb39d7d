#pragma once

#include "tetheringtypes.h"

#include <QList>

#include <functional>
#include <mutex>
#include <optional>

class TTetheringAppProfile;

// What a manager knows: its own profiles, the managers it is paired with, the profiles they
// published and the profile connections that are up. Changed on the network thread (profiles:
// on the thread that registers them), read from any thread. Connections are named by the ids
// of their channels, which only the network thread turns into channels.
class TLinkRegistry
{
public:
    struct TPairing
    {
        TTetheringManagerInfo Info;
        quint64 Control = 0; // the pairing's connection; 0 once it closed (the pairing stays)
        bool ProfileConnected = false; // a profile connection came up since it paired
    };
    // A profile connection: Outbound is the connection this side opened (it sends resources),
    // Inbound the ones the other side opened (they bring resources). It is up while both are.
    struct TProfileLink
    {
        QUuid Local;
        TTetheringProfileInfo Remote;
        quint64 Outbound = 0;
        QList<quint64> Inbound;
        bool AfterConnectRaised = false;
    };

    // Local profiles. Add throws ETetheringError beyond LinkWire::MaxProfiles.
    void AddProfile(TTetheringAppProfile* profile);
    void RemoveProfile(TTetheringAppProfile* profile);
    QList<TTetheringProfileInfo> LocalProfiles() const;
    // Runs `use` with the profile of that id under the lock (so it cannot go meanwhile); false
    // when there is none.
    bool WithProfile(const QUuid& id, const std::function<void(TTetheringAppProfile&)>& use) const;

    // Pairings, oldest first.
    QList<TTetheringManagerInfo> PairedManagers() const;
    std::optional<TPairing> Pairing(const QUuid& managerId) const;
    std::optional<TPairing> PairingByControl(quint64 channel) const;
    int PairingCount() const;
    void AddPairing(const TPairing& pairing);
    std::optional<TPairing> TakePairing(const QUuid& managerId);
    // The pairing to forget first to make room for a new one: the oldest that never connected a
    // profile, else the oldest with no profile connection up whose own connection is closed, else
    // the oldest with no profile connection up; none while every one has a profile connection up.
    std::optional<TPairing> PairingToForget() const;
    // The pairings with a manager at `address` that never connected a profile, oldest first.
    QList<TPairing> UnprovenPairingsAt(const QHostAddress& address) const;
    // Whether a paired manager was last at `address`.
    bool PairedAt(const QHostAddress& address) const;
    void MarkProfileConnected(const QUuid& managerId);
    void ForgetControl(quint64 channel);

    // Remote profiles: appended in the order listed; a profile listed again moves to the end.
    QList<TTetheringProfileInfo> RemoteProfiles() const;
    void MergeRemoteProfiles(const QList<TTetheringProfileInfo>& profiles);
    void RemoveRemoteProfilesOf(const QUuid& managerId);
    std::optional<TTetheringProfileInfo> RemoteProfile(const QUuid& managerId,
                                                       const QUuid& profileId) const;

    // Profile connections.
    std::optional<TProfileLink> Link(const QUuid& local, const TTetheringProfileInfo& remote) const;
    // Changes the link of that pair, made first when there is none.
    void UpdateLink(const QUuid& local, const TTetheringProfileInfo& remote,
                    const std::function<void(TProfileLink&)>& change);
    // Removes the links `which` selects and returns them.
    QList<TProfileLink> TakeLinks(const std::function<bool(const TProfileLink&)>& which);
    // A connection closed: it leaves every link, and the links it took down (their outbound
    // connection, or their last inbound one) are removed and returned.
    QList<TProfileLink> DropChannel(quint64 channel);
    // The link a connection belongs to, if any.
    std::optional<TProfileLink> LinkOf(quint64 channel) const;

private:
    mutable std::mutex fMutex;
    QList<TTetheringAppProfile*> fProfiles;
    QList<TPairing> fPairings;
    QList<TTetheringProfileInfo> fRemoteProfiles;
    QList<TProfileLink> fLinks;
};
