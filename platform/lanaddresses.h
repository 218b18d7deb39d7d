#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

// The IPv4 addresses by which another machine on the LAN most likely reaches this one, best
// first. A machine often holds addresses that nobody outside it can reach: container and
// virtual-machine bridges (docker0, virbr0, ...) and their ports. So the addresses of the
// interface that holds the IPv4 default route come first, whatever kind it is; then those of
// every other interface that is not such a bridge or a port of one, in the system's order.
//
// What it reads (the route table and the interfaces' folders) lives under roots that a test can
// replace with a fixture.
class TLanAddresses
{
public:
    struct TInterface
    {
        QString Name;
        QList<QHostAddress> Addresses;
    };

    explicit TLanAddresses(const QString& routeTable = QStringLiteral("/proc/net/route"),
                           const QString& interfaceFolders = QStringLiteral("/sys/class/net"));

    // The addresses of `interfaces` (in the system's order), best first.
    QList<QHostAddress> Ordered(const QList<TInterface>& interfaces) const;
    // The same for this machine's interfaces that are up and running, loopback left out.
    QList<QHostAddress> Ordered() const;

    // The interface of the IPv4 default route with the lowest metric; empty when there is none.
    QString DefaultRouteInterface() const;

private:
    // A container or virtual-machine bridge, a port of a bridge, or any bridge.
    bool IsBridgeOrPort(const QString& name) const;

    QString fRouteTable;
    QString fInterfaceFolders;
};
