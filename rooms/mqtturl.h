#pragma once

#include <QString>

#include <optional>

// Where a broker is and who connects to it: mqtt://[USER[:PASSWORD]@]HOST[:PORT], or mqtts://
// for TLS. The password is kept for the connection but never shown.
struct TMqttUrl
{
    static constexpr quint16 PlainPort = 1883;
    static constexpr quint16 TlsPort = 8883;

    bool Tls = false;
    QString Host;
    quint16 Port = 0;
    QString UserName;
    QString Password;

    // Empty when `text` is not such a URL (another scheme, no host, a path, a query...).
    static std::optional<TMqttUrl> Parse(const QString& text);
    // The URL without its password, for logs and messages.
    QString ToDisplayString() const;
    // The whole URL, password included: for whoever is to connect, never for a log.
    QString ToString() const;
};
