/*
 * Builds the desktop's display name from the computer's name and an optional instance, within a
 * byte limit.
 */
#include "desktopname.h"

#include "linklimits.h"

#include <QSysInfo>

QString DesktopName::ComputerName()
{
    if (qEnvironmentVariableIsSet("COMPUTERNAME"))
        return qEnvironmentVariable("COMPUTERNAME");
    return QSysInfo::machineHostName();
}

QString DesktopName::Of(const QString& instance)
{
    QString name = instance.isEmpty() ? ComputerName()
                                      : QStringLiteral("%1 (%2)").arg(ComputerName(), instance);
    // The limit counts UTF-8 bytes, the cut UTF-16 units; a surrogate pair goes whole.
    while (name.toUtf8().size() > LinkWire::MaxDisplayNameBytes)
        name.chop(name.size() > 1 && name.back().isLowSurrogate() ? 2 : 1);
    return name;
}
