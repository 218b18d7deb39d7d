#pragma once

#include "stream.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUuid>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

class QObject;

// A manager found by discovery or paired with: who it is and where it listens.
// The texts a manager and a profile have unless their program gives others. Peers rely on them
// on the wire, but they name no one to a person: log lines leave them out.
namespace TetheringDefaults {
inline const QString ManagerText = QStringLiteral("TetheringManager");
inline const QString ProfileText = QStringLiteral("TetheringAppProfile");
} // namespace TetheringDefaults

struct TTetheringManagerInfo
{
    QUuid ManagerIdentifier;
    QString ManagerText;
    QHostAddress Address;
    quint16 Port = 0;
    // The name a person knows the manager by (a desktop's name), when discovery told it.
    QString DisplayName;
    // SHA-256 of the certificate it presented, once paired; VerificationCode() of it and this
    // side's TTetheringManager::Fingerprint() is the code both people see.
    QByteArray Fingerprint;
};

// An address as the link keeps and shows it: an IPv4-mapped IPv6 address as plain IPv4.
QHostAddress Ipv4Form(const QHostAddress& address);

// A profile of some manager. Two infos name the same profile when both identifiers match.
struct TTetheringProfileInfo
{
    QUuid ManagerIdentifier;
    QUuid ProfileIdentifier;
    QString ProfileText;
    QString ProfileGroup;

    bool SameProfile(const TTetheringProfileInfo& other) const
    {
        return ManagerIdentifier == other.ManagerIdentifier &&
               ProfileIdentifier == other.ProfileIdentifier;
    }
};

// A manager that answered discovery, with the profiles it publishes.
struct TDiscoveredManager
{
    TTetheringManagerInfo Manager;
    QList<TTetheringProfileInfo> Profiles;
};

// Narrows discovery to managers publishing a profile whose group and text equal these exactly
// (case-sensitive). An empty field matches anything; an empty filter accepts every manager.
struct TDiscoveryFilter
{
    QString ProfileGroup;
    QString ProfileText;

    bool Matches(const TTetheringProfileInfo& profile) const
    {
        return (ProfileGroup.isEmpty() || profile.ProfileGroup == ProfileGroup) &&
               (ProfileText.isEmpty() || profile.ProfileText == ProfileText);
    }
    bool Accepts(const TDiscoveredManager& manager) const
    {
        if (ProfileGroup.isEmpty() && ProfileText.isEmpty())
            return true;
        return std::any_of(manager.Profiles.begin(), manager.Profiles.end(),
                           [this](const auto& profile) { return Matches(profile); });
    }
};

enum class TResourceKind : quint8
{
    String = 0,
    Stream = 1,
};

// The value of a received resource. A string resource has no stream: AsStream() is null.
class TResourceValue
{
public:
    TResourceValue(TResourceKind kind, const QByteArray& bytes);

    TResourceKind Kind() const { return fKind; }
    QString AsString() const { return fString; }
    // The bytes sent, positioned at 0; owned by the resource.
    TMemoryStream* AsStream() const { return fStream.get(); }

private:
    TResourceKind fKind;
    QString fString;
    std::unique_ptr<TMemoryStream> fStream;
};

// A resource handed to OnResourceReceived. It and its stream live until the handler returns.
struct TRemoteResource
{
    QString Hint; // the sender's description
    TResourceValue Value;
    TTetheringProfileInfo Sender;
};

// How a call of the link ended: done, or why not. When the other side refused, RefusalCode is
// its code (docs/protocol.md, 4.1) and Text its reason.
struct TLinkResult
{
    bool Ok = false;
    quint8 RefusalCode = 0; // 0: not a refusal (no answer, a failure on this side...)
    QString Text;
    // The manager that answered showed another certificate than the one asked for (a pinned or
    // announced one): it is not that manager, whatever else is the matter.
    bool NotTheManagerAsked = false;

    explicit operator bool() const { return Ok; }
    // For people: "wrong password", "not paired", "unknown profile"... for a refusal, else Text.
    QString Reason() const;
    // The other side refused the proof: the password is not the one it asks for.
    bool WrongPassword() const;
    // The other side turned the request away for now, at one of its limits (docs/protocol.md):
    // the same request a moment later may go through.
    bool Busy() const;
    static TLinkResult Success() { return {true, 0, {}}; }
    static TLinkResult Failed(const QString& why) { return {false, 0, why}; }
    static TLinkResult Refused(quint8 code, const QString& why) { return {false, code, why}; }
    static TLinkResult OtherManager(const QString& why) { return {false, 0, why, true}; }
};

// Raised by calls that cannot be made, e.g. sending to a profile that is not connected.
class ETetheringError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An event handler slot that network threads may invoke while the UI thread assigns it:
//     profile.OnResourceReceived = [this](QObject* sender, const TRemoteResource& r) { ... };
template <typename... Args> class TTetheringEvent
{
public:
    using THandler = std::function<void(QObject*, Args...)>;

    TTetheringEvent& operator=(THandler handler)
    {
        std::lock_guard lock(fMutex);
        fHandler = std::move(handler);
        return *this;
    }
    THandler Handler() const
    {
        std::lock_guard lock(fMutex);
        return fHandler;
    }

private:
    mutable std::mutex fMutex;
    THandler fHandler;
};
