/*
 * Ranks this machine's IPv4 addresses, those on the default route's interface first. The overload
 * without arguments collects the live interfaces from Qt and hands them to the other, which asks
 * DefaultRouteInterface() for one name and tests the remaining interfaces with IsBridgeOrPort().
 * The route table and folders are read again on every call, so a changed network shows up in the
 * next result.
 */
#include "lanaddresses.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkInterface>

#include <limits>

namespace {

// Interfaces that container runtimes and virtual-machine managers make, by the names they give.
constexpr const char* VirtualPrefixes[] = {"docker", "br-",     "virbr",  "veth",
                                           "cni",    "flannel", "podman", "lxcbr"};

constexpr unsigned RouteUp = 0x1; // RTF_UP

} // namespace

TLanAddresses::TLanAddresses(const QString& routeTable, const QString& interfaceFolders)
    : fRouteTable(routeTable), fInterfaceFolders(interfaceFolders)
{}

QString TLanAddresses::DefaultRouteInterface() const
{
    // Lines of "Iface Destination Gateway Flags RefCnt Use Metric Mask ...", numbers in hex,
    // after one line of headings.
    QFile table(fRouteTable);
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    table.readLine();
    QString best;
    uint bestMetric = std::numeric_limits<uint>::max();
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() < 8)
            continue;
        bool ok = false;
        const uint destination = fields[1].toUInt(&ok, 16);
        // A field is parsed only if the one before it succeeded, so the final ok vouches for all
        // four numbers.
        const uint flags = ok ? fields[3].toUInt(&ok, 16) : 0;
        const uint metric = ok ? fields[6].toUInt(&ok, 10) : 0;
        const uint mask = ok ? fields[7].toUInt(&ok, 16) : 0;
        if (ok && destination == 0 && mask == 0 && (flags & RouteUp) &&
            (best.isEmpty() || metric < bestMetric)) {
            best = QString::fromUtf8(fields[0]);
            bestMetric = metric;
        }
    }
    return best;
}

bool TLanAddresses::IsBridgeOrPort(const QString& name) const
{
    for (const char* prefix : VirtualPrefixes)
        if (name.startsWith(QLatin1String(prefix)))
            return true;
    // The kernel's own folders catch bridges whatever their name: br0 escapes the "br-" prefix but
    // has a bridge folder.
    const QString folder = fInterfaceFolders + QLatin1Char('/') + name;
    return QFileInfo::exists(folder + QStringLiteral("/bridge")) ||
           QFileInfo::exists(folder + QStringLiteral("/brport"));
}

QList<QHostAddress> TLanAddresses::Ordered(const QList<TInterface>& interfaces) const
{
    const QString defaultRoute = DefaultRouteInterface();
    QList<QHostAddress> first;
    QList<QHostAddress> others;
    for (const TInterface& interface : interfaces) {
        // The default route's interface skips the bridge test, so a host whose route runs over br0
        // keeps that address. Without a default route the name is empty and every accepted address
        // lands in others.
        const bool routes = interface.Name == defaultRoute;
        if (!routes && IsBridgeOrPort(interface.Name))
            continue;
        QList<QHostAddress>& into = routes ? first : others;
        for (const QHostAddress& address : interface.Addresses)
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                into.append(address);
    }
    return first + others;
}

QList<QHostAddress> TLanAddresses::Ordered() const
{
    QList<TInterface> interfaces;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            !flags.testFlag(QNetworkInterface::IsRunning) ||
            flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        TInterface entry{interface.name(), {}};
        for (const QNetworkAddressEntry& address : interface.addressEntries())
            entry.Addresses.append(address.ip());
        interfaces.append(entry);
    }
    return Ordered(interfaces);
}
