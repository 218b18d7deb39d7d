#pragma once

#include <QString>

// What Quendel's desktop and its peers say to each other over the link: the group the desktop's
// profile publishes, and the descriptions of the resources they exchange.
namespace QuendelMessages {
inline const QString Group = QStringLiteral("Quendel");
// Desktop to peer, a stream: the action types the desktop draws, one byte each, ascending, sent
// when the peer's profile connects, just before the name. A desktop that sends its name without
// them draws types 00 to 06.
inline const QString ActionTypes = QStringLiteral("ActionTypes");
// Desktop to peer, a string: the desktop's name, sent when the peer's profile connects.
inline const QString DesktopName = QStringLiteral("DesktopName");
// Desktop to web pad, a stream: the canvas's width and height in logical pixels, two 32-bit
// little-endian numbers, sent with the name.
inline const QString CanvasSize = QStringLiteral("CanvasSize");
// Desktop to web pad, a stream: the rows at the bottom of that canvas that the desktop's strip
// hides, one 32-bit little-endian number (0 in full screen), sent after the canvas's size.
inline const QString StripBand = QStringLiteral("StripBand");
// Peer to desktop, a stream: one drawing action.
inline const QString SceneUpdate = QStringLiteral("SceneUpdate");
// The drawing session (docs/protocol.md, 7.4), streams whose bytes SessionMessages writes.
// Desktop to sender: the drawing's id and what it holds of the sender's actions; on the link
// between "ActionTypes" and "DesktopName", to a web pad in answer to its "Join", and again after
// each clear.
inline const QString Session = QStringLiteral("Session");
// Web pad to desktop, its first frame: the id the page keeps for this desktop.
inline const QString Join = QStringLiteral("Join");
// Sender to desktop: one action with its number.
inline const QString NumberedUpdate = QStringLiteral("NumberedUpdate");
// Sender to desktop: asks for the drawing as it stands, then every change, as "Mirror".
inline const QString Follow = QStringLiteral("Follow");
// Desktop to follower: one plain action of the drawing, with its sender's index and number.
inline const QString Mirror = QStringLiteral("Mirror");
} // namespace QuendelMessages
