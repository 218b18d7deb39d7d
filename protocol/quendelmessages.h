#pragma once

#include <QString>

// What Quendel's desktop and its peers say to each other over the link: the group the desktop's
// profile publishes, and the descriptions of the two resources they exchange.
namespace QuendelMessages {
inline const QString Group = QStringLiteral("Quendel");
// Desktop to peer, a string: the desktop's name, sent when the peer's profile connects.
inline const QString DesktopName = QStringLiteral("DesktopName");
// Desktop to web pad, a stream: the canvas's width and height in logical pixels, two 32-bit
// little-endian numbers, sent with the name.
inline const QString CanvasSize = QStringLiteral("CanvasSize");
// Peer to desktop, a stream: one drawing action.
inline const QString SceneUpdate = QStringLiteral("SceneUpdate");
} // namespace QuendelMessages
