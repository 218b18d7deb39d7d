#pragma once

#include "linksettings.h"

#include <QRandomGenerator>

// Link settings that keep a test's traffic on loopback and out of other tests' way: discovery
// only to 127.255.255.255 on a port of its own, and any free TCP port.
inline TLinkSettings LoopbackLinkSettings()
{
    TLinkSettings settings;
    settings.BroadcastAddresses = {QHostAddress(QStringLiteral("127.255.255.255"))};
    settings.DiscoveryPort = quint16(40000 + QRandomGenerator::global()->bounded(20000));
    settings.Port = 0;
    return settings;
}
