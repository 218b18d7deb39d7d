#include "linksettings.h"

#include "settingslog.h"

#include <QCommandLineParser>
#include <QDir>
#include <QStandardPaths>

namespace {

const QString DiscoveryPortOption = QStringLiteral("discovery-port");
const QString PortOption = QStringLiteral("port");
const QString BroadcastOption = QStringLiteral("broadcast");
const QString PasswordOption = QStringLiteral("password");

template <typename T, typename Parse> void ReadEnvironment(const char* name, T& target, Parse parse)
{
    if (!qEnvironmentVariableIsSet(name))
        return;
    const QString text = qEnvironmentVariable(name);
    if (auto value = parse(text))
        target = *value;
    else
        qCWarning(lcSettings).noquote()
            << "ignoring" << name << "=" << text << ": not a valid value";
}

} // namespace

std::optional<quint16> TLinkSettings::ParsePort(const QString& text)
{
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok);
    if (!ok || value > 65535)
        return std::nullopt;
    return static_cast<quint16>(value);
}

std::optional<QList<QHostAddress>> TLinkSettings::ParseAddressList(const QString& text)
{
    QList<QHostAddress> addresses;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QHostAddress address;
        if (!address.setAddress(part.trimmed()) ||
            address.protocol() != QAbstractSocket::IPv4Protocol)
            return std::nullopt;
        addresses.append(address);
    }
    if (addresses.isEmpty())
        return std::nullopt;
    return addresses;
}

QString TLinkSettings::DefaultIdentityFolder(const QString& program)
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("quendel/%1/identity").arg(program));
}

TLinkSettings TLinkSettings::FromEnvironment()
{
    return FromEnvironment(TLinkSettings{});
}

TLinkSettings TLinkSettings::FromEnvironment(TLinkSettings base)
{
    TLinkSettings settings = std::move(base);
    ReadEnvironment("QUENDEL_DISCOVERY_PORT", settings.DiscoveryPort, ParsePort);
    ReadEnvironment("QUENDEL_PORT", settings.Port, ParsePort);
    ReadEnvironment("QUENDEL_BROADCAST", settings.BroadcastAddresses, ParseAddressList);
    if (qEnvironmentVariableIsSet("QUENDEL_PASSWORD"))
        settings.Password = qEnvironmentVariable("QUENDEL_PASSWORD");
    return settings;
}

QList<QCommandLineOption> TLinkSettings::CommandLineOptions()
{
    return {
        {DiscoveryPortOption,
         QStringLiteral("UDP port of discovery (default %1, env QUENDEL_DISCOVERY_PORT).")
             .arg(DefaultDiscoveryPort),
         QStringLiteral("port")},
        {PortOption,
         QStringLiteral("First TCP port to listen on; 0 for any (default %1, env QUENDEL_PORT).")
             .arg(DefaultPort),
         QStringLiteral("port")},
        {BroadcastOption,
         QStringLiteral("Comma list of IPv4 broadcast addresses discovery is sent to "
                        "(default every interface, env QUENDEL_BROADCAST)."),
         QStringLiteral("addresses")},
        {PasswordOption, QStringLiteral("Pairing password (default none, env QUENDEL_PASSWORD)."),
         QStringLiteral("password")},
    };
}

QList<TCommandLineUsage::TEntry> TLinkSettings::EnvironmentVariables()
{
    return {
        {QStringLiteral("QUENDEL_DISCOVERY_PORT"),
         QStringLiteral("UDP port of discovery, unless --discovery-port is given.")},
        {QStringLiteral("QUENDEL_PORT"),
         QStringLiteral("First TCP port to listen on, unless --port is given.")},
        {QStringLiteral("QUENDEL_BROADCAST"),
         QStringLiteral("Broadcast addresses of discovery, unless --broadcast is given.")},
        {QStringLiteral("QUENDEL_PASSWORD"),
         QStringLiteral("Pairing password, unless --password is given; unlike the option, other "
                        "users cannot read it in the list of processes.")},
    };
}

bool TLinkSettings::ApplyCommandLine(const QCommandLineParser& parser, QString& error)
{
    auto portFrom = [&](const QString& option, quint16& target) {
        if (!parser.isSet(option))
            return true;
        const auto port = ParsePort(parser.value(option));
        if (!port)
            error = QStringLiteral("--%1: not a port number").arg(option);
        else
            target = *port;
        return port.has_value();
    };
    if (!portFrom(DiscoveryPortOption, DiscoveryPort) || !portFrom(PortOption, Port))
        return false;
    if (parser.isSet(BroadcastOption)) {
        const auto addresses = ParseAddressList(parser.value(BroadcastOption));
        if (!addresses) {
            error = QStringLiteral("--broadcast: expected a comma list of IPv4 addresses");
            return false;
        }
        BroadcastAddresses = *addresses;
    }
    if (parser.isSet(PasswordOption))
        Password = parser.value(PasswordOption);
    return true;
}
