#include "padlink.h"

#include <QLoggingCategory>
#include <QTimer>

using namespace std::chrono_literals;

namespace {
// How often the worker checks the connection and, when it is down, tries to reconnect.
constexpr auto kWatchInterval = 1s;
} // namespace

TPadLinkWorker::TPadLinkWorker(TLinkSettings settings) : fSettings(std::move(settings)) {}

void TPadLinkWorker::Discover()
{
    TDesktopConnection scout(fSettings, QStringLiteral("Quendel Pad"));
    Q_EMIT Discovered(scout.Discover(TetheringTimeouts::Discovery));
}

void TPadLinkWorker::ConnectTo(const TDesktopTarget& target, const QString& password)
{
    fTarget = target;
    fSettings.Password = password;
    if (!fWatch) {
        fWatch = new QTimer(this);
        fWatch->setInterval(kWatchInterval);
        connect(fWatch, &QTimer::timeout, this, &TPadLinkWorker::Retry);
    }
    QString error;
    if (!Open(error)) {
        // A wrong password or no desktop is the user's to mend: no retries until they ask again.
        fWatch->stop();
        Q_EMIT Disconnected(error);
    }
}

bool TPadLinkWorker::Open(QString& error)
{
    fConnection.reset(); // announces this pad's shutdown to the desktop it had
    auto connection =
        std::make_unique<TDesktopConnection>(fSettings, QStringLiteral("Quendel Pad"));
    if (!connection->Open(*fTarget, error))
        return false;
    const QString name = connection->DesktopName(3s).value_or(QString());
    fConnection = std::move(connection);
    fAwaitingSnapshot = true;
    fWatch->start();
    Q_EMIT Connected(name);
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

// Sends one action per turn of the event loop, so that new actions and a stop are seen between
// two sends.
void TPadLinkWorker::Drain()
{
    if (fDraining || fOutbox.empty() || !fConnection)
        return;
    fDraining = true;
    QTimer::singleShot(0, this, [this] {
        fDraining = false;
        if (fOutbox.empty() || !fConnection)
            return;
        if (!fConnection->Send(fOutbox.front())) {
            Lost(QStringLiteral("an action was not acknowledged"));
            return;
        }
        fOutbox.pop_front();
        Drain();
    });
}

void TPadLinkWorker::Lost(const QString& reason)
{
    fConnection.reset();
    fOutbox.clear(); // the next connection starts from a snapshot
    Q_EMIT Disconnected(reason + QStringLiteral("; reconnecting"));
}

void TPadLinkWorker::Retry()
{
    if (fConnection) {
        if (!fConnection->IsOpen())
            Lost(QStringLiteral("the connection to the desktop was lost"));
        return;
    }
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
