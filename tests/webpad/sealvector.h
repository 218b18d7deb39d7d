#pragma once

#include <QByteArray>
#include <QString>

// The worked example of docs/protocol.md, section 8, which the desktop's codec and the page's
// both reproduce.
namespace SealVector {
inline const QString Token = QStringLiteral("00112233445566778899aabbccddeeff");
inline const QByteArray Challenge =
    QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
inline const QByteArray PadNonce =
    QByteArray::fromHex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
inline const QByteArray Proof =
    QByteArray::fromHex("e848e7fb0c8dacd02651e8904f1c3b7ccc8c1ec836e1070eb33783156e01e438");
inline const QByteArray PadToDesktop =
    QByteArray::fromHex("76c856f97d3738ad2a864739548fb0a6987c0e6797e676b30268dfdc5bc5a86a");
inline const QByteArray DesktopToPad =
    QByteArray::fromHex("27f601bc8f5a9ddb156e0a4310d6ec7d964567132440a5ab6ab1f500c31e46e7");
// A Clear, the pad's request 1, sealed as its messages 0 and 1.
inline const QByteArray ClearFrame =
    QByteArray::fromHex("0500000001010b5363656e65557064617465040000000000000000000000");
inline const QByteArray ClearSealed0 =
    QByteArray::fromHex("3302168b1212a8d13f4df3c577ed2f223e97dc81e1f75337fa8acc21d4b2be73eb4320"
                        "74dfcbdcdb1b2ea94092c8");
inline const QByteArray ClearSealed1 =
    QByteArray::fromHex("c22ab1f793e1301b818339c45645db2ff471c0ecf738a427cd1b96b95bfea6d06b3727"
                        "34a5ef837226d940163511");
// Its acknowledgement, the desktop's message 0.
inline const QByteArray AckFrame = QByteArray::fromHex("8500000001");
inline const QByteArray AckSealed0 =
    QByteArray::fromHex("3228b255e034cfb5d42f23f9fd8acd759dc1a180e8");
} // namespace SealVector
