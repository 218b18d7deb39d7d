#pragma once

#include "commandlineusage.h"

#include <QCommandLineOption>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

class QCommandLineParser;

// Where a manager listens, where its discovery goes and which password guards pairing. The
// environment gives the defaults; a program's command line may override them.
struct TLinkSettings
{
    static constexpr quint16 DefaultDiscoveryPort = 47110;
    static constexpr quint16 DefaultPort = 47111;
    // When Port is taken, the next ports up to Port + PortRange - 1 are tried, so that several
    // managers on one machine can listen side by side.
    static constexpr quint16 PortRange = 16;

    quint16 DiscoveryPort = DefaultDiscoveryPort; // UDP, shared by every manager on a machine;
                                                  // 0: no discovery
    quint16 Port = DefaultPort;                   // first TCP port tried; 0 takes any free port
    // Where discovery probes go. Empty: the broadcast address of every up, broadcast-capable
    // IPv4 interface, plus 127.255.255.255 for managers on the same machine.
    QList<QHostAddress> BroadcastAddresses;
    // Empty: pairing needs no password. Never logged, never sent.
    QString Password;
    // Where the manager's certificate, key and salt are kept (made there on first use), with the
    // certificates it pinned. Empty: a new identity for each run, kept nowhere. Connections are
    // TLS either way.
    QString IdentityFolder;

    // Where `program` keeps its identity: quendel/PROGRAM/identity under the XDG data home.
    static QString DefaultIdentityFolder(const QString& program);

    // QUENDEL_DISCOVERY_PORT, QUENDEL_PORT, QUENDEL_BROADCAST (comma list), QUENDEL_PASSWORD,
    // each over the value in base (the defaults without one). An unusable value is logged and
    // base's value kept.
    static TLinkSettings FromEnvironment();
    static TLinkSettings FromEnvironment(TLinkSettings base);

    // --discovery-port, --port, --broadcast, --password, layered over FromEnvironment().
    static QList<QCommandLineOption> CommandLineOptions();
    // The variables FromEnvironment() reads, for --help and the manual page.
    static QList<TCommandLineUsage::TEntry> EnvironmentVariables();
    // Fills the settings from a parser that has processed the arguments; false with a message
    // on an unusable value.
    bool ApplyCommandLine(const QCommandLineParser& parser, QString& error);

    static std::optional<quint16> ParsePort(const QString& text);
    // "a.b.c.d,e.f.g.h": IPv4 addresses only.
    static std::optional<QList<QHostAddress>> ParseAddressList(const QString& text);
};
