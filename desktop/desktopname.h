#pragma once

#include <QString>

// The name peers know the desktop by, in discovery, as "DesktopName" and on the browser pad.
namespace DesktopName {

// COMPUTERNAME where it is set (even empty), else the host name.
QString ComputerName();
// The computer's name (with the instance's, for a deliberate second desktop started with
// --instance), cut at a character to the bytes discovery carries.
QString Of(const QString& instance = {});

} // namespace DesktopName
