#pragma once

#include <QString>

// The web pad's access token: what a browser shows to be let in.
namespace WebPadToken {
// 128 bits from the system's CSPRNG, as 32 lowercase hex digits.
QString New();
// Whether `text` can be a token: 1 to 128 letters, digits, '-' and '_', which a URL carries as
// they are.
bool IsValid(const QString& text);

// Where the desktop keeps its token across runs: beside its link identity, so one for each
// instance; nowhere without one.
QString FileIn(const QString& identityFolder);
// The token kept at `path`, empty when there is none (or no path); false and why when the file
// cannot be read or holds no token. The file is read as the identity's key is: never through a
// symbolic link, and made private again when others could read it.
bool Read(const QString& path, QString& token, QString& error);
// Keeps `token` at `path`, whole or not at all and readable by its owner only, making the folder
// when there is none; nothing is kept without a path. False and why otherwise.
bool Keep(const QString& path, const QString& token, QString& error);
} // namespace WebPadToken
