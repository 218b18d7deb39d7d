/*
 * Holds four lists under one mutex, which each method keeps for as long as it works on them.
 * Lookups return copies, so an answer may be outdated once the caller has it; a change that
 * depends on the current state belongs in one call, such as UpdateLink or TakeLinks. Callbacks run
 * with the lock held, and the mutex is not recursive, so they must not call the registry again.
 * The lists are not tied together: taking a pairing leaves that manager's links and remote
 * profiles in place, to be removed with TakeLinks and RemoveRemoteProfilesOf.
 */
#include "linkregistry.h"

#include "linklimits.h"
#include "tetheringappprofile.h"

#include <algorithm>

void TLinkRegistry::AddProfile(TTetheringAppProfile* profile)
{
    std::lock_guard lock(fMutex);
    // Checked under the same lock as the append, so two threads that register at once cannot both
    // take the last place.
    if (fProfiles.size() >= LinkWire::MaxProfiles)
        throw ETetheringError("a manager publishes at most 3 profiles");
    fProfiles.append(profile);
}

void TLinkRegistry::RemoveProfile(TTetheringAppProfile* profile)
{
    // Waits for a WithProfile or LocalProfiles that is using the profile. The list holds plain
    // pointers, so a profile has to be removed before it is destroyed.
    std::lock_guard lock(fMutex);
    fProfiles.removeAll(profile);
}

QList<TTetheringProfileInfo> TLinkRegistry::LocalProfiles() const
{
    std::lock_guard lock(fMutex);
    QList<TTetheringProfileInfo> profiles;
    for (const TTetheringAppProfile* profile : fProfiles)
        profiles.append(profile->Info());
    return profiles;
}

bool TLinkRegistry::WithProfile(const QUuid& id,
                                const std::function<void(TTetheringAppProfile&)>& use) const
{
    std::lock_guard lock(fMutex);
    for (TTetheringAppProfile* profile : fProfiles) {
        if (profile->Identifier() == id) {
            use(*profile);
            return true;
        }
    }
    return false;
}

QList<TTetheringManagerInfo> TLinkRegistry::PairedManagers() const
{
    std::lock_guard lock(fMutex);
    QList<TTetheringManagerInfo> managers;
    for (const TPairing& pairing : fPairings)
        managers.append(pairing.Info);
    return managers;
}

std::optional<TLinkRegistry::TPairing> TLinkRegistry::Pairing(const QUuid& managerId) const
{
    std::lock_guard lock(fMutex);
    for (const TPairing& pairing : fPairings)
        if (pairing.Info.ManagerIdentifier == managerId)
            return pairing;
    return std::nullopt;
}

std::optional<TLinkRegistry::TPairing> TLinkRegistry::PairingByControl(quint64 channel) const
{
    std::lock_guard lock(fMutex);
    // Pairings whose connection closed have Control 0, so asking for channel 0 would return the
    // oldest of those.
    for (const TPairing& pairing : fPairings)
        if (pairing.Control == channel)
            return pairing;
    return std::nullopt;
}

int TLinkRegistry::PairingCount() const
{
    std::lock_guard lock(fMutex);
    return static_cast<int>(fPairings.size());
}

void TLinkRegistry::AddPairing(const TPairing& pairing)
{
    std::lock_guard lock(fMutex);
    // No search for an earlier entry of the same manager: with two, Pairing would return the older
    // one, so the old pairing has to be taken out first.
    fPairings.append(pairing);
}

std::optional<TLinkRegistry::TPairing> TLinkRegistry::TakePairing(const QUuid& managerId)
{
    std::lock_guard lock(fMutex);
    std::optional<TPairing> taken;
    fPairings.removeIf([&](const TPairing& pairing) {
        if (pairing.Info.ManagerIdentifier != managerId)
            return false;
        taken = pairing;
        return true;
    });
    return taken;
}

std::optional<TLinkRegistry::TPairing> TLinkRegistry::PairingToForget() const
{
    std::lock_guard lock(fMutex);
    // Any link to the manager counts, even one with a connection in just one direction. Reads
    // fLinks directly, under the lock taken above.
    const auto inUse = [&](const TPairing& pairing) {
        return std::any_of(fLinks.begin(), fLinks.end(), [&](const TProfileLink& link) {
            return link.Remote.ManagerIdentifier == pairing.Info.ManagerIdentifier;
        });
    };
    const std::function<bool(const TPairing&)> choices[] = {
        [](const TPairing& pairing) { return !pairing.ProfileConnected; },
        [&](const TPairing& pairing) { return !inUse(pairing) && pairing.Control == 0; },
        [&](const TPairing& pairing) { return !inUse(pairing); },
    };
    // The choices are the outer loop, so a better reason beats age: if the oldest pairing is idle
    // but once connected a profile, and a newer one never did, the newer one is returned. It is
    // only copied here; TakePairing removes it.
    for (const auto& choice : choices)
        for (const TPairing& pairing : fPairings)
            if (choice(pairing))
                return pairing;
    return std::nullopt;
}

QList<TLinkRegistry::TPairing> TLinkRegistry::UnprovenPairingsAt(const QHostAddress& address) const
{
    std::lock_guard lock(fMutex);
    QList<TPairing> unproven;
    for (const TPairing& pairing : fPairings)
        if (!pairing.ProfileConnected && pairing.Info.Address == address)
            unproven.append(pairing);
    return unproven;
}

bool TLinkRegistry::PairedAt(const QHostAddress& address) const
{
    std::lock_guard lock(fMutex);
    return std::any_of(fPairings.begin(), fPairings.end(),
                       [&](const TPairing& pairing) { return pairing.Info.Address == address; });
}

void TLinkRegistry::MarkProfileConnected(const QUuid& managerId)
{
    std::lock_guard lock(fMutex);
    for (TPairing& pairing : fPairings)
        if (pairing.Info.ManagerIdentifier == managerId)
            pairing.ProfileConnected = true;
}

void TLinkRegistry::ForgetControl(quint64 channel)
{
    std::lock_guard lock(fMutex);
    for (TPairing& pairing : fPairings)
        if (pairing.Control == channel)
            pairing.Control = 0;
}

QList<TTetheringProfileInfo> TLinkRegistry::RemoteProfiles() const
{
    std::lock_guard lock(fMutex);
    return fRemoteProfiles;
}

void TLinkRegistry::MergeRemoteProfiles(const QList<TTetheringProfileInfo>& profiles)
{
    std::lock_guard lock(fMutex);
    for (const TTetheringProfileInfo& profile : profiles) {
        // Removing first lets the newest description replace the old one: known A, B merged with A
        // gives B, A. A profile listed twice in one call also ends up in the list once, with its
        // last description.
        fRemoteProfiles.removeIf([&](const auto& known) { return known.SameProfile(profile); });
        fRemoteProfiles.append(profile);
    }
}

void TLinkRegistry::RemoveRemoteProfilesOf(const QUuid& managerId)
{
    std::lock_guard lock(fMutex);
    fRemoteProfiles.removeIf(
        [&](const TTetheringProfileInfo& p) { return p.ManagerIdentifier == managerId; });
}

std::optional<TTetheringProfileInfo> TLinkRegistry::RemoteProfile(const QUuid& managerId,
                                                                  const QUuid& profileId) const
{
    const TTetheringProfileInfo wanted{managerId, profileId};
    std::lock_guard lock(fMutex);
    for (const TTetheringProfileInfo& profile : fRemoteProfiles)
        if (profile.SameProfile(wanted))
            return profile;
    return std::nullopt;
}

std::optional<TLinkRegistry::TProfileLink>
TLinkRegistry::Link(const QUuid& local, const TTetheringProfileInfo& remote) const
{
    std::lock_guard lock(fMutex);
    for (const TProfileLink& link : fLinks)
        if (link.Local == local && link.Remote.SameProfile(remote))
            return link;
    return std::nullopt;
}

void TLinkRegistry::UpdateLink(const QUuid& local, const TTetheringProfileInfo& remote,
                               const std::function<void(TProfileLink&)>& change)
{
    std::lock_guard lock(fMutex);
    for (TProfileLink& link : fLinks) {
        if (link.Local == local && link.Remote.SameProfile(remote)) {
            // The reference is good only during this call: later changes to the list may move or
            // erase the link.
            change(link);
            return;
        }
    }
    // A new link has no channels yet, so `change` should give it one: the next DropChannel, for
    // whatever channel, erases links that have none.
    fLinks.append({local, remote});
    change(fLinks.last());
}

QList<TLinkRegistry::TProfileLink>
TLinkRegistry::TakeLinks(const std::function<bool(const TProfileLink&)>& which)
{
    std::lock_guard lock(fMutex);
    QList<TProfileLink> taken;
    fLinks.removeIf([&](const TProfileLink& link) {
        if (!which(link))
            return false;
        taken.append(link);
        return true;
    });
    return taken;
}

QList<TLinkRegistry::TProfileLink> TLinkRegistry::DropChannel(quint64 channel)
{
    std::lock_guard lock(fMutex);
    QList<TProfileLink> down;
    for (auto link = fLinks.begin(); link != fLinks.end();) {
        const bool outboundGone = link->Outbound == channel;
        // The removal is the first operand so that it runs for each link, whatever the other tests
        // say. With Outbound 7 and Inbound 8, 9, dropping 8 leaves the link up; dropping 9 then
        // empties Inbound and takes it down. With Outbound 0 the link was not up, so losing its
        // last inbound connection is not reported.
        const bool lastInboundGone =
            link->Inbound.removeAll(channel) && link->Inbound.isEmpty() && link->Outbound;
        // The copy still names the other connections: when Outbound 7 goes, Inbound 8, 9 are in
        // the returned link, for the caller to deal with.
        if (outboundGone || lastInboundGone)
            down.append(*link);
        // Also erases a link left with no connection at all, though it is not returned.
        if (outboundGone || lastInboundGone || (link->Outbound == 0 && link->Inbound.isEmpty()))
            link = fLinks.erase(link);
        else
            ++link;
    }
    return down;
}

std::optional<TLinkRegistry::TProfileLink> TLinkRegistry::LinkOf(quint64 channel) const
{
    std::lock_guard lock(fMutex);
    // A link without an outbound connection has Outbound 0, so channel 0 would match it; pass the
    // id of a real channel.
    for (const TProfileLink& link : fLinks)
        if (link.Outbound == channel || link.Inbound.contains(channel))
            return link;
    return std::nullopt;
}
