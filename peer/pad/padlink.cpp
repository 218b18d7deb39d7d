#include "padlink.h"

#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>

using namespace std::chrono_literals;

namespace {
// How often the worker tries to reconnect while the connection is down.
constexpr auto kRetryInterval = 1s;
// Actions sent and not yet acknowledged, at most.
constexpr std::size_t kActionsInFlight = 16;
} // namespace

TPadLinkWorker::TPadLinkWorker(TLinkSettings settings) : fSettings(std::move(settings)) {}

void TPadLinkWorker::Discover()
{
    TDesktopConnection scout(fSettings, QStringLiteral("Quendel Pad"));
    QList<TDiscoveredManager> desktops = scout.Discover(TetheringTimeouts::Discovery);
    scout.PinnedFirst(desktops);
    QList<QUuid> pinned;
    for (const TDiscoveredManager& desktop : desktops) {
        if (scout.IsPinned(desktop.Manager.ManagerIdentifier))
            pinned.append(desktop.Manager.ManagerIdentifier);
    }
    Q_EMIT Discovered(desktops, pinned);
}

void TPadLinkWorker::ConnectTo(const TDesktopTarget& target, const QString& password)
{
    fTarget = target;
    fSettings.Password = password;
    if (!fRetry) {
        fRetry = new QTimer(this);
        fRetry->setInterval(kRetryInterval);
        connect(fRetry, &QTimer::timeout, this, &TPadLinkWorker::Retry);
    }
    QString error;
    if (!Open(error)) {
        // A wrong password or no desktop is the user's to mend: no retries until they ask again.
        fRetry->stop();
        Q_EMIT Disconnected(error);
    }
}

bool TPadLinkWorker::Open(QString& error)
{
    Drop(); // announces this pad's shutdown to the desktop it had
    auto connection =
        std::make_unique<TDesktopConnection>(fSettings, QStringLiteral("Quendel Pad"));
    // What the desktop sends of the session is handed on for this connection only.
    const quint64 generation = fGeneration;
    const auto current = [this, generation] { return generation == fGeneration && fConnection; };
    connection->SetOnSession(this, [this, current, generation](const auto& state) {
        if (current())
            Q_EMIT Joined(generation, state);
    });
    connection->SetOnMirror(this, [this, current](const auto& mirror) {
        if (current())
            Q_EMIT Mirrored(mirror);
    });
    if (!connection->Open(*fTarget, error)) {
        if (connection->PasswordWanted())
            error += QStringLiteral(": type it in the password field, then Connect");
        return false;
    }
    const QString name = connection->DesktopName(3s).value_or(QString());
    const std::optional<SessionMessages::TSessionState> session = connection->Session();
    connection->SetOnLost(this, [this, current] {
        if (current())
            Lost(QStringLiteral("the connection to the desktop was lost"));
    });
    fConnection = std::move(connection);
    fRetry->stop();
    Q_EMIT Connected(name, fConnection->VerificationCode(), session.has_value());
    if (session) {
        // The first "Session" came before the name; it may reach the handler above too, which
        // asks for nothing more.
        Q_EMIT Joined(generation, *session);
        Queue(QuendelMessages::Follow, SessionMessages::EncodeFollow());
    }
    return true;
}

void TPadLinkWorker::SendNumbered(quint64 generation,
                                  const std::vector<TSenderLog::TEntry>& entries)
{
    if (generation != fGeneration || !fConnection)
        return; // for a connection that is gone: the log keeps them for the next one
    for (const TSenderLog::TEntry& entry : entries)
        Queue(QuendelMessages::NumberedUpdate,
              SessionMessages::EncodeNumberedUpdate(entry.Number, entry.Action));
}

void TPadLinkWorker::SendPlain(const QByteArray& action)
{
    if (fConnection)
        Queue(QuendelMessages::SceneUpdate, action);
}

void TPadLinkWorker::Queue(const QString& hint, const QByteArray& bytes)
{
    fOutbox.push_back({hint, bytes});
    Drain();
}

// Several messages are on their way at once, so that the pen does not wait for a round trip per
// action; the desktop takes and acknowledges them in order.
void TPadLinkWorker::Drain()
{
    while (fConnection && fInFlight < std::min<std::size_t>(kActionsInFlight, fOutbox.size())) {
        const TOutgoing& outgoing = fOutbox[fInFlight++];
        auto done = [this, generation = fGeneration](bool acknowledged) {
            if (generation != fGeneration)
                return; // sent on a connection that is gone
            if (!acknowledged) {
                Lost(QStringLiteral("a message was not acknowledged"));
                return;
            }
            --fInFlight;
            fOutbox.pop_front();
            Drain();
        };
        if (outgoing.Hint == QuendelMessages::SceneUpdate)
            fConnection->SendAsync(outgoing.Bytes, this, std::move(done));
        else
            fConnection->SendMessageAsync(outgoing.Hint, outgoing.Bytes, this, std::move(done));
    }
}

void TPadLinkWorker::Drop()
{
    ++fGeneration;
    fConnection.reset();
    // Acknowledged or not, what was on its way is the log's again: the next connection starts
    // from what its "Session" asks for.
    fOutbox.clear();
    fInFlight = 0;
}

void TPadLinkWorker::Lost(const QString& reason)
{
    Drop();
    fRetry->start();
    Q_EMIT Disconnected(reason + QStringLiteral("; reconnecting"));
}

void TPadLinkWorker::Retry()
{
    if (fConnection)
        return;
    QString error;
    if (!Open(error))
        Q_EMIT Disconnected(error + QStringLiteral("; retrying"));
}

TPadLink::TPadLink(TLinkSettings settings, QObject* parent)
    : QObject(parent), fWorker(new TPadLinkWorker(std::move(settings)))
{
    qRegisterMetaType<QList<TDiscoveredManager>>();
    qRegisterMetaType<TDesktopTarget>();
    qRegisterMetaType<SessionMessages::TSessionState>();
    qRegisterMetaType<SessionMessages::TNumberedAction>();
    qRegisterMetaType<std::vector<TSenderLog::TEntry>>();
    fWorker->moveToThread(&fThread);
    connect(&fThread, &QThread::finished, fWorker, &QObject::deleteLater);
    fThread.setObjectName(QStringLiteral("pad link"));
    fThread.start();
}

TPadLink::~TPadLink()
{
    fThread.quit();
    fThread.wait();
}
