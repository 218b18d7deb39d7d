#include "linkdiscovery.h"

#include "linklog.h"
#include "networktext.h"

#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QScopeGuard>
#include <QUdpSocket>

namespace {

const QHostAddress LoopbackBroadcast(QStringLiteral("127.255.255.255"));
// Display names remembered at once; a flood of names only empties the table.
constexpr qsizetype MaxDisplayNames = 256;
// Answers one search keeps: anyone may answer, under any identifier, from many addresses.
constexpr qsizetype MaxAnswers = 256;
// Answers one search keeps from one address: a machine flooding answers under new identifiers
// fills its own share, not the list, and the others' answers still find room.
constexpr qsizetype MaxAnswersPerAddress = 16;
// What the prober's socket may hold while the network thread catches up with a flood of answers
// (the system may cap it lower).
constexpr int ProberReceiveBuffer = 4 * 1024 * 1024;

// A display name belongs to the answer it came with: the manager at that address.
QString DisplayNameKey(const QUuid& manager, const QHostAddress& address)
{
    return manager.toString() + Ipv4Form(address).toString();
}

// The broadcast address of every up, running, broadcast-capable IPv4 interface, and loopback's.
QList<QHostAddress> InterfaceBroadcasts()
{
    QList<QHostAddress> targets;
    for (const QNetworkInterface& netif : QNetworkInterface::allInterfaces()) {
        const auto flags = netif.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            !flags.testFlag(QNetworkInterface::IsRunning))
            continue;
        QList<QHostAddress> broadcasts;
        if (flags.testFlag(QNetworkInterface::IsLoopBack))
            broadcasts.append(LoopbackBroadcast);
        else if (flags.testFlag(QNetworkInterface::CanBroadcast))
            for (const QNetworkAddressEntry& entry : netif.addressEntries())
                if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                    broadcasts.append(entry.broadcast());
        for (const QHostAddress& broadcast : broadcasts)
            if (!broadcast.isNull() && !targets.contains(broadcast))
                targets.append(broadcast);
    }
    return targets;
}

} // namespace

TLinkDiscovery::TLinkDiscovery(const QUuid& ownId, TAnnouncement announcement, QObject* parent)
    : QObject(parent), fOwnId(ownId), fAnnouncement(std::move(announcement))
{}

bool TLinkDiscovery::Start(quint16 port, const QList<QHostAddress>& broadcastAddresses)
{
    fPort = port;
    fBroadcastAddresses = broadcastAddresses;
    fListener = new QUdpSocket(this);
    fProber = new QUdpSocket(this);
    fListener->setProxy(QNetworkProxy::NoProxy);
    fProber->setProxy(QNetworkProxy::NoProxy);
    if (!fListener->bind(QHostAddress::AnyIPv4, port,
                         QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        qCWarning(lcLink).noquote() << "discovery unavailable: cannot bind UDP port" << port << ":"
                                    << fListener->errorString();
        return false;
    }
    if (!fProber->bind(QHostAddress::AnyIPv4, 0)) {
        qCWarning(lcLink).noquote()
            << "discovery unavailable: cannot bind a UDP port to probe from:"
            << fProber->errorString();
        return false;
    }
    fProber->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, ProberReceiveBuffer);
    connect(fListener, &QUdpSocket::readyRead, this, &TLinkDiscovery::AnswerProbes);
    connect(fProber, &QUdpSocket::readyRead, this, &TLinkDiscovery::CollectAnnouncements);
    return true;
}

QList<QHostAddress> TLinkDiscovery::ProbeTargets() const
{
    return fBroadcastAddresses.isEmpty() ? InterfaceBroadcasts() : fBroadcastAddresses;
}

void TLinkDiscovery::SendProbe(const QList<QHostAddress>& targets)
{
    const QByteArray probe = LinkWire::EncodeDatagram({TDatagramType::Probe, fOwnId});
    for (const QHostAddress& target : targets)
        if (fProber->writeDatagram(probe, target, fPort) < 0)
            qCWarning(lcLink).noquote()
                << "skipping discovery to" << target.toString() << ":" << fProber->errorString();
}

void TLinkDiscovery::ReceiveAll(
    QUdpSocket& socket,
    const std::function<void(const TDatagram&, const QHostAddress&, quint16)>& handle)
{
    while (socket.hasPendingDatagrams()) {
        // One byte more than allowed, so that an oversized datagram shows as such.
        QByteArray bytes(LinkWire::MaxDatagramSize + 1, Qt::Uninitialized);
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size = socket.readDatagram(bytes.data(), bytes.size(), &sender, &senderPort);
        if (size < 0)
            continue;
        bytes.truncate(size);
        QString error;
        const auto datagram = LinkWire::DecodeDatagram(bytes, error);
        if (!datagram)
            LinkLog::Info(QStringLiteral("datagram"),
                          QStringLiteral("datagram from %1 rejected: %2")
                              .arg(sender.toString(), NetworkText::OneLine(error)));
        else if (datagram->ManagerId != fOwnId)
            handle(*datagram, sender, senderPort);
    }
}

void TLinkDiscovery::AnswerProbes()
{
    ReceiveAll(
        *fListener, [this](const TDatagram& probe, const QHostAddress& sender, quint16 senderPort) {
            if (probe.Type != TDatagramType::Probe)
                return;
            for (const TDatagram& answer : fAnnouncement())
                fListener->writeDatagram(LinkWire::EncodeDatagram(answer), sender, senderPort);
        });
}

void TLinkDiscovery::CollectAnnouncements()
{
    ReceiveAll(*fProber, [this](const TDatagram& announce, const QHostAddress& sender, quint16) {
        if (announce.Type == TDatagramType::DisplayName) {
            std::lock_guard lock(fMutex);
            if (fDisplayNames.size() >= MaxDisplayNames)
                fDisplayNames.clear();
            fDisplayNames.insert(DisplayNameKey(announce.ManagerId, sender), announce.DisplayName);
            fFound.notify_all();
            return;
        }
        if (announce.Type != TDatagramType::Announce)
            return;
        const TDiscoveredManager manager{
            {announce.ManagerId, announce.ManagerText, Ipv4Form(sender), announce.Port},
            announce.Profiles};
        std::lock_guard lock(fMutex);
        // Answers are hints: one identifier may answer from several places, and only a
        // connection tells which of them is that manager.
        for (QList<TDiscoveredManager>* found : fSearches) {
            qsizetype fromThere = 0;
            bool known = false;
            for (const TDiscoveredManager& other : *found) {
                if (other.Manager.Address != manager.Manager.Address)
                    continue;
                ++fromThere;
                known = known || (other.Manager.ManagerIdentifier == announce.ManagerId &&
                                  other.Manager.Port == announce.Port);
            }
            if (!known && fromThere < MaxAnswersPerAddress && found->size() < MaxAnswers)
                found->append(manager);
        }
        fFound.notify_all();
    });
}

QList<TDiscoveredManager> TLinkDiscovery::Search(std::chrono::milliseconds timeout,
                                                 const TDiscoveryFilter& filter, int enough)
{
    // This search's own answers: searches from several threads may overlap.
    QList<TDiscoveredManager> found;
    // Called with fMutex held.
    auto matching = [&] {
        QList<TDiscoveredManager> result;
        for (const auto& manager : found) {
            if (filter.Accepts(manager)) {
                result.append(manager);
                result.last().Manager.DisplayName = fDisplayNames.value(
                    DisplayNameKey(manager.Manager.ManagerIdentifier, manager.Manager.Address));
            }
        }
        return result;
    };
    auto satisfied = [&] { return fStopped || (enough > 0 && matching().size() >= enough); };
    {
        std::lock_guard lock(fMutex);
        fSearches.push_back(&found);
    }
    const auto done = qScopeGuard([&] {
        std::lock_guard lock(fMutex);
        std::erase(fSearches, &found);
    });
    if (std::lock_guard lock(fMutex); fStopped)
        return {};
    // The interfaces are looked up once for the three probes.
    const QList<QHostAddress> targets = ProbeTargets();
    // Three probes, since a datagram may be lost: at once, and a quarter and half way in.
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + timeout;
    for (const auto probeAt : {start, start + timeout / 4, start + timeout / 2}) {
        std::unique_lock lock(fMutex);
        if (fFound.wait_until(lock, probeAt, satisfied))
            return matching();
        lock.unlock();
        fMailbox.Post([this, targets] { SendProbe(targets); });
    }
    std::unique_lock lock(fMutex);
    fFound.wait_until(lock, end, satisfied);
    return matching();
}

void TLinkDiscovery::Stop()
{
    {
        std::lock_guard lock(fMutex);
        fStopped = true;
    }
    fFound.notify_all();
}
