#include "testnamespaces.h"

#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

TTestNamespaces::~TTestNamespaces()
{
    for (const QString& name : fNames)
        QProcess::execute("ip", {"netns", "del", name});
}

QString TTestNamespaces::Unavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("creating network namespaces needs root");
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        return QStringLiteral("`ip` (Debian's iproute2) is not installed");
    return {};
}

bool TTestNamespaces::Add(const QString& name)
{
    if (!Ip({"netns", "add", name}))
        return false;
    fNames << name;
    return true;
}

bool TTestNamespaces::Ip(const QStringList& arguments)
{
    QProcess ip;
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start("ip", arguments);
    if (ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0)
        return true;
    fError = "ip " + arguments.join(' ') + ": " + QString::fromLocal8Bit(ip.readAll()).trimmed();
    return false;
}
