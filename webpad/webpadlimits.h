#pragma once

// Every limit and time-out of the web pad's server, named once. docs/protocol.md section 8 gives
// the same figures; change both together.

#include <QtGlobal>

#include <chrono>
#include <cstddef>

namespace WebPadLimits {
// The head of one HTTP request; a request has no body.
constexpr qsizetype MaxRequestLine = 2048;
constexpr qsizetype MaxHeaderLine = 8192;
constexpr qsizetype MaxHeadBytes = 16384; // request line, header lines and the empty line
constexpr int MaxHeaders = 64;
// From accepting a connection to the last byte of its answer, or to its WebSocket upgrade.
constexpr std::chrono::milliseconds RequestDeadline{10000};
// Connections still in their HTTP request, all and per source address.
constexpr int MaxRequests = 64;
constexpr int MaxRequestsPerAddress = 8;
// Pads let in, all and per source address.
constexpr int MaxPads = 32;
constexpr int MaxPadsPerAddress = 8;
// WebSocket bytes the desktop holds for all pads together: frames on their way in and frames
// waiting to be handled. Beyond it, the pad holding the most goes.
constexpr qint64 MaxBufferedBytes = 64 * 1024 * 1024;
// Tokens replaced in one run (and the kept one replaced at start) whose pages are still told the
// pad's address changed; older ones are refused as any wrong token.
constexpr std::size_t ReplacedTokensKnown = 16;
} // namespace WebPadLimits
