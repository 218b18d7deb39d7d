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
    fConnection.reset(); // announces this pad's shutdown to the desktop it had
    auto connection =
        std::make_unique<TDesktopConnection>(fSettings, QStringLiteral("Quendel Pad"));
    if (!connection->Open(*fTarget, error)) {
        if (connection->PasswordWanted())
            error += QStringLiteral(": type it in the password field, then Connect");
        return false;
    }
    const QString name = connection->DesktopName(3s).value_or(QString());
    const quint64 generation = ++fGeneration;
    connection->SetOnLost(this, [this, generation] {
        if (generation == fGeneration && fConnection)
            Lost(QStringLiteral("the connection to the desktop was lost"));
    });
    fConnection = std::move(connection);
    fAwaitingSnapshot = true;
    fInFlight = 0;
    fRetry->stop();
    Q_EMIT Connected(name, fConnection->VerificationCode());
    Q_EMIT SnapshotWanted();
    return true;
}

void TPadLinkWorker::Send(const QByteArray& action)
{
    // While a snapshot is on its way, it already holds this action.
    if (fAwaitingSnapshot || !fConnection)
        return;
    fOutbox.push_back(action);
    Drain();
}

void TPadLinkWorker::BringLevel(const QList<QByteArray>& snapshot)
{
    if (!fConnection)
        return;
    fAwaitingSnapshot = false;
    fOutbox.assign(snapshot.begin(), snapshot.end());
    Drain();
}

// Several actions are on their way at once, so that the pen does not wait for a round trip per
// action; the desktop applies and acknowledges them in order.
void TPadLinkWorker::Drain()
{
    while (fConnection && fInFlight < std::min<std::size_t>(kActionsInFlight, fOutbox.size())) {
        fConnection->SendAsync(fOutbox[fInFlight++], this,
                               [this, generation = fGeneration](bool acknowledged) {
                                   if (generation != fGeneration)
                                       return; // sent on a connection that is gone
                                   if (!acknowledged) {
                                       Lost(QStringLiteral("an action was not acknowledged"));
                                       return;
                                   }
                                   --fInFlight;
                                   fOutbox.pop_front();
                                   Drain();
                               });
    }
}

void TPadLinkWorker::Lost(const QString& reason)
{
    ++fGeneration;
    fConnection.reset();
    fOutbox.clear(); // the next connection starts from a snapshot
    fInFlight = 0;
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
