// Which of the machine's addresses a phone on the LAN most likely reaches, from a route table and
// interface folders written as the kernel shows them.
#include "lanaddresses.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// One line of /proc/net/route: a default route when `destination` and `mask` are 0.
struct TRoute
{
    const char* Interface;
    quint32 Destination = 0;
    // Same byte order as the destination: 0x0000FFFF is 255.255.0.0.
    quint32 Mask = 0;
    unsigned Flags = 0x3; // up, through a gateway
    // Printed in decimal, while destination, flags and mask are hexadecimal. Among default routes
    // the lowest metric wins.
    unsigned Metric = 0;
};

struct TCase
{
    // Becomes part of the test's name, so it must be unique in the suite and free of spaces and
    // punctuation.
    const char* Case;
    std::vector<TRoute> Routes;
    // Each interface in the system's order, with its addresses; a name after '/' is a file in its
    // folder ("bridge" for a bridge, "brport" for a bridge's port).
    std::vector<std::pair<const char*, QStringList>> Interfaces;
    QStringList Expected;
};

// Pads with zeros to the width of the column: Hex(0x11AC, 8) gives "000011AC" and Hex(0x3, 4)
// gives "0003".
QString Hex(quint32 value, int digits)
{
    return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

class LanAddressOrder : public ::testing::TestWithParam<TCase>
{};

// Builds the route table and interface folders in a temporary folder, so the result does not
// depend on the network of the machine running the test.
TEST_P(LanAddressOrder, PutsTheDefaultRouteFirstAndLeavesBridgesOut)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QFile table(root.filePath("route"));
    ASSERT_TRUE(table.open(QIODevice::WriteOnly));
    // The heading is written even when a case has no routes, so NoRouteTableEntries reads a table
    // that exists but lists nothing.
    table.write(
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
        "                                                       \n");
    for (const TRoute& route : GetParam().Routes)
        table.write(QStringLiteral("%1\t%2\t0102A8C0\t%3\t0\t0\t%4\t%5\t0\t0\t0\n")
                        .arg(QLatin1String(route.Interface), Hex(route.Destination, 8),
                             Hex(route.Flags, 4), QString::number(route.Metric), Hex(route.Mask, 8))
                        .toLatin1());
    // The chooser gets the path, not this handle, so the buffered lines must be on disk before it
    // reads them.
    table.close();

    QList<TLanAddresses::TInterface> interfaces;
    for (const auto& [path, addresses] : GetParam().Interfaces) {
        const QString name = QString::fromLatin1(path).section('/', 0, 0);
        // The marker is made as a folder: "docker0/bridge" becomes net/docker0/bridge. Its
        // presence is all a case can express; a plain name gets an empty folder.
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("net/") + path));
        TLanAddresses::TInterface interface {
            name, {}
        };
        // An empty list leaves the interface without addresses, as for the bridge port eth0 in
        // TheDefaultRouteIsKeptOnABridge.
        for (const QString& address : addresses)
            interface.Addresses << QHostAddress(address);
        interfaces << interface;
    }

    const TLanAddresses chooser(root.filePath("route"), root.filePath("net"));
    QStringList ordered;
    for (const QHostAddress& address : chooser.Ordered(interfaces))
        ordered << address.toString();
    // Joined into one string, a missing, extra or misplaced address fails the comparison and both
    // lists are printed readably.
    EXPECT_EQ(ordered.join(' ').toStdString(), GetParam().Expected.join(' ').toStdString());
}

// The default route's interface comes first and the rest keep the system's order: with the route
// on wlan0, the order eth0, wlan0, usb0 becomes wlan0, eth0, usb0. Flags 0x2 lack the up bit 0x1,
// so that route does not count. Bridges, their ports and virtual names are left out, unless the
// default route runs through them.
INSTANTIATE_TEST_SUITE_P(
    Machines, LanAddressOrder,
    ::testing::Values(
        TCase{"DockerBeforeTheLan",
              {{"eth0"}, {"docker0", 0x000011AC, 0x0000FFFF, 0x1}},
              {{"docker0/bridge", {"172.17.0.1"}}, {"eth0", {"192.168.1.20"}}},
              {"192.168.1.20"}},
        TCase{"DefaultRouteFirstThenTheSystemsOrder",
              {{"wlan0"}},
              {{"eth0", {"10.0.0.5"}}, {"wlan0", {"192.168.1.7"}}, {"usb0", {"10.42.0.2"}}},
              {"192.168.1.7", "10.0.0.5", "10.42.0.2"}},
        TCase{"LowestMetricWins",
              {{"eth0", 0, 0, 0x3, 600}, {"wlan0", 0, 0, 0x3, 100}},
              {{"eth0", {"10.0.0.5"}}, {"wlan0", {"192.168.1.7"}}},
              {"192.168.1.7", "10.0.0.5"}},
        TCase{"ARouteThatIsDownIsNone",
              {{"wlan0", 0, 0, 0x2}},
              {{"eth0", {"10.0.0.5"}}, {"wlan0", {"192.168.1.7"}}},
              {"10.0.0.5", "192.168.1.7"}},
        TCase{"NoRouteTableEntries",
              {},
              {{"eth0", {"10.0.0.5"}}, {"virbr0", {"192.168.122.1"}}},
              {"10.0.0.5"}},
        TCase{"ContainerAndVmInterfacesByName",
              {{"eth0"}},
              {{"br-3f2a9c", {"172.18.0.1"}},
               {"virbr0", {"192.168.122.1"}},
               {"veth1a2b", {"169.254.1.1"}},
               {"cni0", {"10.22.0.1"}},
               {"flannel.1", {"10.244.0.0"}},
               {"podman0", {"10.88.0.1"}},
               {"lxcbr0", {"10.0.3.1"}},
               {"docker0", {"172.17.0.1"}},
               {"eth0", {"192.168.1.20"}}},
              {"192.168.1.20"}},
        TCase{"AnyBridgeAndItsPorts",
              {},
              {{"br0/bridge", {"10.1.0.1"}}, {"tap0/brport", {"10.1.0.9"}}, {"eth0", {"10.0.0.5"}}},
              {"10.0.0.5"}},
        TCase{"TheDefaultRouteIsKeptOnABridge",
              {{"br0"}},
              {{"eth0/brport", {}}, {"br0/bridge", {"192.168.1.2"}}, {"wlan0", {"10.0.0.9"}}},
              {"192.168.1.2", "10.0.0.9"}},
        TCase{"TheDefaultRouteIsKeptOnAVirtualName",
              {{"veth0"}},
              {{"eth1", {"10.9.0.1"}}, {"veth0", {"10.77.0.2"}}},
              {"10.77.0.2", "10.9.0.1"}},
        TCase{"IPv4Only",
              {{"eth0"}},
              {{"eth0", {"fe80::1", "192.168.1.20", "2001:db8::5"}}},
              {"192.168.1.20"}}),
    [](const auto& info) { return std::string(info.param.Case); });

TEST(LanAddresses, NoRouteTableMeansNoDefaultRoute)
{
    QTemporaryDir root;
    // Neither path exists: a missing table gives an empty interface name, and a missing interface
    // folder does not keep eth0 out.
    const TLanAddresses chooser(root.filePath("missing"), root.filePath("net"));
    EXPECT_TRUE(chooser.DefaultRouteInterface().isEmpty());
    EXPECT_EQ(chooser.Ordered({{"eth0", {QHostAddress("10.0.0.5")}}}),
              QList<QHostAddress>{QHostAddress("10.0.0.5")});
}

} // namespace
