#pragma once

#include <QString>

// The web pad's access token: what a browser shows to be let in.
namespace WebPadToken {
// 128 bits from the system's CSPRNG, as 32 lowercase hex digits.
QString New();
} // namespace WebPadToken
