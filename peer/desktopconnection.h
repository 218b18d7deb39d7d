#pragma once

#include "desktopactiontypes.h"
#include "linkpins.h"
#include "quendelmessages.h"
#include "sessionmessages.h"
#include "tetheringappprofile.h"
#include "tetheringmanager.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

// Which desktop to reach: any that discovery finds, the one whose manager text is Name (else the
// machine whose host name is Name), or the manager listening at Address:Port, reached without
// discovery. There, the desktop pinned as reached at that address must answer, else Manager
// when it is set (the one a discovery answer named).
struct TDesktopTarget
{
    QString Name;
    QHostAddress Address;
    quint16 Port = 0;
    QUuid Manager;

    // "", "NAME" or "NAME:PORT", "HOST" or "HOST:PORT" with HOST an IPv4 address. Port is
    // defaultPort unless given. Nothing for a bad port.
    static std::optional<TDesktopTarget> Parse(const QString& text, quint16 defaultPort);
};

// A peer's connection to one desktop: it finds the desktop, pairs, connects a profile of the
// group "Quendel", learns the desktop's name and the action types it draws, and sends drawing
// actions to it, each made to fit those types (TDesktopActionTypes). Every call blocks for at most
// its link time-out and must not be made on the thread that owns a UI.
//
// The desktops it paired with are pinned (TLinkPins, beside the link identity): discovery's
// answers are only hints; among them the pinned desktop used last is taken, tried at every address
// announced for it, and a new desktop only when the user names it; an address where a pinned
// desktop was reached must answer as that desktop.
class TDesktopConnection
{
public:
    // Peers publish their own group, so that discovery never takes one peer for a desktop.
    static inline const QString PeerGroup = QStringLiteral("QuendelPeer");

    // ownText names this peer's manager and profile to the desktop.
    TDesktopConnection(const TLinkSettings& settings, const QString& ownText);

    // The managers discovery finds within timeout with a profile of `group` (the desktops', by
    // default; empty: every manager).
    QList<TDiscoveredManager> Discover(std::chrono::milliseconds timeout,
                                       const QString& group = QuendelMessages::Group);
    // How a person sees a desktop: "name (address:port)", its display name when it has one, as
    // one line (NetworkText::OneLine).
    static QString Label(const TTetheringManagerInfo& desktop);
    bool IsPinned(const QUuid& desktop) const;
    // Pinned desktops first, the one used last first of all; the others keep their order.
    void PinnedFirst(QList<TDiscoveredManager>& desktops) const;
    // Why the pins could not be read, when they could not: nothing is then opened.
    const QString& PinsError() const { return fPinsError; }
    // Forgets a desktop pinned by the programs whose identity folders are given, so that it can
    // be paired anew (after it was reinstalled); false and why when none had pinned it or a
    // pins file cannot be read or written.
    static bool Forget(const QStringList& identityFolders, const QUuid& desktop, QString& error);

    // Finds, pairs and connects. False with a one-line reason in error.
    bool Open(const TDesktopTarget& target, QString& error);
    bool IsOpen() const;
    // Of the open connection: whether this pairing pinned the desktop for the first time, and
    // the six digits both ends show, which a careful person compares.
    bool IsNewDesktop() const { return fNewDesktop; }
    // The last Open failed because the desktop needs a password and none was given.
    bool PasswordWanted() const { return fPasswordWanted; }
    // The last Open failed because the desktop was busy (pairing another device from this
    // address, say): the same Open a moment later may go through.
    bool DesktopBusy() const { return fDesktopBusy; }
    QString VerificationCode() const;
    // The name the desktop sent when the profile connected; waits for it up to timeout.
    std::optional<QString> DesktopName(std::chrono::milliseconds timeout);
    // Once the name has come: what the desktop holds of this peer's numbered actions, as its last
    // "Session" said; nothing from an older desktop, which takes plain "SceneUpdate"s only.
    std::optional<SessionMessages::TSessionState> Session();

    // Sends one action stream, made to fit the desktop's action types, and waits for the
    // desktop's acknowledgement. An action left out for the desktop counts as acknowledged.
    bool Send(const QByteArray& action);
    // The same without waiting: `done` gets whether it was acknowledged, on the thread of
    // `context` (false when the connection is down), never before this returns.
    void SendAsync(const QByteArray& action, QObject* context, std::function<void(bool)> done);
    // A message of the session (or any other) as it is, without waiting: as SendAsync.
    void SendMessageAsync(const QString& hint, const QByteArray& bytes, QObject* context,
                          std::function<void(bool)> done);
    // The same, waiting for the acknowledgement.
    bool SendMessage(const QString& hint, const QByteArray& bytes);
    // Called on the thread of `context` when the profile connection to the desktop goes away.
    void SetOnLost(QObject* context, std::function<void()> onLost);
    // Called on the thread of `context` with each "Session" the desktop sends, the first included
    // when set before Open, and with each "Mirror" (after a "Follow").
    void SetOnSession(QObject* context,
                      std::function<void(const SessionMessages::TSessionState&)> onSession);
    void SetOnMirror(QObject* context,
                     std::function<void(const SessionMessages::TNumberedAction&)> onMirror);
    // Unpairs from the desktop, which clears its drawing. True when the desktop acknowledged.
    bool UnPair();

private:
    // Where to try to pair: one desktop, at each address it may be at, the pinned one first.
    QList<TTetheringManagerInfo> Candidates(const TDesktopTarget& target, QString& error);
    // Why no desktop was taken when no pinned one answered: the pinned ones, and the first few of
    // `others` that did.
    QString NoPinnedAnswer(const QList<TTetheringManagerInfo>& others) const;
    // Pins the desktop just paired with, as used now; false and why when it cannot be kept.
    bool PinDesktop(QString& error);

    // The action stream to send for `action`, or nothing when it is left out.
    std::optional<QByteArray> Fit(const QByteArray& action);

    // What the desktop says of itself comes before the manager, so that it outlives the link's
    // threads, which may still be in the resource handler while the connection is being
    // destroyed.
    std::mutex fDesktopMutex;
    std::condition_variable fNameArrived;
    std::optional<QString> fDesktopName;
    bool fTypesArrived = false;
    TDesktopActionTypes fTypes;
    std::optional<SessionMessages::TSessionState> fSession;
    std::function<void(const SessionMessages::TSessionState&)> fOnSession;
    std::function<void(const SessionMessages::TNumberedAction&)> fOnMirror;

    TTetheringManager fManager;
    TTetheringAppProfile fProfile;
    TTetheringManagerInfo fDesktop;
    std::optional<TTetheringProfileInfo> fRemote;
    TLinkPins fPins;
    QString fPinsError; // the pins could not be read: nothing is opened
    bool fNewDesktop = false;
    bool fPasswordWanted = false;
    bool fDesktopBusy = false;
};
