#include "linksessionport.h"

#include "drawingsession.h"
#include "linklog.h"
#include "quendelmessages.h"
#include "sessionids.h"
#include "tetheringappprofile.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTimer>

#include <chrono>
#include <future>

namespace {

// Off unless switched on (QT_LOGGING_RULES="quendel.paint.debug=true"): one line for each
// resource a peer sent, with how long handing it on took and when that ended on the monotonic
// clock, beside the window's paint lines, for measuring the way from a peer's send to the paint.
Q_LOGGING_CATEGORY(lcPaint, "quendel.paint", QtWarningMsg)

} // namespace

// A peer's profile as the session sees it: what the session sends goes on the desktop's
// connection to it, after whatever went before.
class TLinkSessionPort::TOutlet final : public TSessionOutlet
{
public:
    TOutlet(TLinkSessionPort& port, TTetheringProfileInfo peer)
        : fPort(port), fPeer(std::move(peer))
    {}

    void Send(const QString& hint, const QByteArray& bytes) override
    {
        try {
            fPort.fProfile.SendStreamAsync(
                fPeer, hint, bytes, &fPort,
                [hint, peer = fPeer.ProfileText](const bool& acknowledged) {
                    if (!acknowledged)
                        qCWarning(lcLink).noquote()
                            << LinkLog::Quoted(hint) << "was not acknowledged by"
                            << LinkLog::NameOf({}, peer);
                });
        } catch (const ETetheringError& error) {
            qCInfo(lcLink).noquote() << LinkLog::Quoted(hint) << "not sent:" << error.what();
        }
    }

private:
    TLinkSessionPort& fPort;
    const TTetheringProfileInfo fPeer;
};

TLinkSessionPort::TLinkSessionPort(TTetheringAppProfile& profile, TDrawingSession& session,
                                   std::function<QString()> desktopName, QObject* parent)
    : QObject(parent), fProfile(profile), fSession(session), fDesktopName(std::move(desktopName))
{
    fProfile.OnAfterConnectProfile = [this](QObject*, const TTetheringProfileInfo& peer) {
        Greet(peer);
    };
    fProfile.OnResourceReceived = [this](QObject*, const TRemoteResource& resource) {
        ResourceReceived(resource);
    };
    fProfile.OnDisconnectProfile = [this](QObject*, const TTetheringProfileInfo& peer) {
        Disconnected(peer);
    };
}

TLinkSessionPort::~TLinkSessionPort()
{
    for (const auto& [key, connection] : fConnections)
        fSession.Close(connection);
}

void TLinkSessionPort::Greet(const TTetheringProfileInfo& peer)
{
    const QString name = LinkLog::NameOf({}, peer.ProfileText);
    const QString who = name.isEmpty() ? QStringLiteral("a peer") : name;
    try {
        // The types go first: a peer that has the name without them takes this for a desktop
        // that draws only types 00 to 06.
        QByteArray types;
        for (int type = saBackColor; type <= saLaser; ++type)
            types.append(char(type));
        if (!fProfile.SendStream(peer, QuendelMessages::ActionTypes, types,
                                 TetheringTimeouts::StringAck))
            qCWarning(lcLink).noquote() << "the action types were not acknowledged by" << who;
        // The session lives on this object's thread; its "Session" goes out before the name,
        // as the sends of one thread after another keep their order. The wait is bounded, so
        // that a desktop closing meanwhile never holds the link.
        auto opened = std::make_shared<std::promise<void>>();
        std::future<void> done = opened->get_future();
        QMetaObject::invokeMethod(
            this,
            [this, peer, opened] {
                Open(peer);
                opened->set_value();
            },
            Qt::QueuedConnection);
        if (done.wait_for(TetheringTimeouts::StringAck) != std::future_status::ready)
            qCWarning(lcLink).noquote() << "the session was not told to" << who << "in time";
        if (!fProfile.SendString(peer, QuendelMessages::DesktopName, fDesktopName()))
            qCWarning(lcLink).noquote() << "the desktop's name was not acknowledged by" << who;
    } catch (const ETetheringError& error) {
        qCWarning(lcLink).noquote() << "the desktop's greeting was not sent:" << error.what();
    }
}

void TLinkSessionPort::Open(const TTetheringProfileInfo& peer)
{
    const TProfileKey key{peer.ManagerIdentifier, peer.ProfileIdentifier};
    if (const auto found = fConnections.find(key); found != fConnections.end())
        fSession.Close(found->second);
    fConnections[key] =
        fSession.Open(std::make_shared<TOutlet>(*this, peer), peer.ProfileText,
                      TSenderId::OfLinkPeer(peer.ManagerIdentifier, peer.ProfileIdentifier));
}

void TLinkSessionPort::ResourceReceived(const TRemoteResource& resource)
{
    QElapsedTimer timer;
    timer.start();
    HandOn(resource);
    qCDebug(lcPaint).nospace() << "apply applied=" << fHandedOn++
                               << " us=" << timer.nsecsElapsed() / 1000 << " end="
                               << std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
}

void TLinkSessionPort::HandOn(const TRemoteResource& resource)
{
    const TProfileKey key{resource.Sender.ManagerIdentifier, resource.Sender.ProfileIdentifier};
    auto found = fConnections.find(key);
    if (found == fConnections.end()) {
        // A connection whose greeting never reached the session: it joins now, without one.
        Open(resource.Sender);
        found = fConnections.find(key);
    }
    const TMemoryStream* stream = resource.Value.AsStream();
    const TSessionVerdict verdict =
        fSession.Receive(found->second, resource.Hint, stream != nullptr,
                         stream ? stream->Bytes() : resource.Value.AsString().toUtf8());
    // An action that is not whole is logged and dropped, as a plain "SceneUpdate"'s is.
    if (verdict.Acknowledged() || verdict.MalformedAction)
        return;
    // The link has acknowledged the resource already; the connection goes instead, and the peer
    // learns on its next connection what the desktop holds.
    qCWarning(lcLink).noquote() << "closing the connection of"
                                << LinkLog::NameOf({}, resource.Sender.ProfileText) << "after"
                                << LinkLog::Quoted(resource.Hint) << "was refused";
    QTimer::singleShot(0, this, [this, peer = resource.Sender] { fProfile.Disconnect(peer); });
}

void TLinkSessionPort::Disconnected(const TTetheringProfileInfo& peer)
{
    const auto found = fConnections.find({peer.ManagerIdentifier, peer.ProfileIdentifier});
    if (found == fConnections.end())
        return;
    fSession.Close(found->second);
    fConnections.erase(found);
}

void TLinkSessionPort::UnPaired(const TTetheringManagerInfo& manager)
{
    fSession.Receiver().Clear({{}, manager.ManagerText});
}
