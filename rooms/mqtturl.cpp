/*
 * Reads a broker's URL into its parts and writes them back as text, with QUrl doing the splitting
 * and the escaping.
 */
#include "mqtturl.h"

#include <QUrl>

std::optional<TMqttUrl> TMqttUrl::Parse(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !(url.path().isEmpty() || url.path() == QLatin1String("/")))
        return std::nullopt;
    TMqttUrl parsed;
    if (url.scheme() == QLatin1String("mqtts"))
        parsed.Tls = true;
    else if (url.scheme() != QLatin1String("mqtt"))
        return std::nullopt;
    // Without a port in the text the scheme decides: mqtts gives 8883, mqtt 1883. A port written
    // as 0 is refused.
    const int port = url.port(parsed.Tls ? TlsPort : PlainPort);
    if (port <= 0)
        return std::nullopt;
    parsed.Host = url.host();
    parsed.Port = quint16(port);
    parsed.UserName = url.userName(QUrl::FullyDecoded);
    parsed.Password = url.password(QUrl::FullyDecoded);
    return parsed;
}

QString TMqttUrl::ToDisplayString() const
{
    QUrl url;
    url.setScheme(Tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"));
    url.setHost(Host);
    url.setPort(Port);
    url.setUserName(UserName);
    return url.toString();
}

QString TMqttUrl::ToString() const
{
    // Built on the form without the password, so the two texts differ in nothing else.
    QUrl url(ToDisplayString());
    url.setPassword(Password);
    return url.toString();
}
