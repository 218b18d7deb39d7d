#pragma once

// Every limit and time-out of the link, named once. docs/protocol.md gives the same figures to
// peers' authors; change both together.

#include <QtGlobal>

#include <chrono>

namespace LinkWire {

// The version of the Hello, spoken over TLS only; a peer that speaks in the clear is told it
// needs it. Discovery's datagrams kept the first version's bytes, so that an older peer still
// finds a desktop and hears why it cannot connect.
constexpr quint8 Version = 2;
constexpr quint8 DatagramVersion = 1;
constexpr qsizetype FrameHeaderSize = 9;
// Hard caps, checked before anything is allocated.
constexpr qsizetype MaxFramePayload = 16 * 1024 * 1024;
constexpr qsizetype MaxHandshakePayload = 4 * 1024; // until the first request is accepted
constexpr qsizetype MaxDatagramSize = 512;
constexpr qsizetype MaxNameBytes = 48;         // manager and profile texts and groups, UTF-8
constexpr qsizetype MaxHintBytes = 255;        // resource descriptions and refusal texts, UTF-8
constexpr qsizetype MaxDisplayNameBytes = 255; // the name a desktop shows in discovery
constexpr int MaxProfiles = 3;                 // profiles one manager publishes
constexpr qsizetype NonceSize = 16;
constexpr qsizetype SaltSize = 16;
constexpr qsizetype ProofSize = 32;

} // namespace LinkWire

// How long each wait of the link lasts at most.
namespace TetheringTimeouts {
using std::chrono::milliseconds;
constexpr milliseconds Handshake{5000};   // accept to first request; each handshake step
constexpr milliseconds StringAck{2000};   // SendString
constexpr milliseconds StreamAck{5000};   // SendStream, unless the call says otherwise
constexpr milliseconds UnPair{2000};      // UnPairManager
constexpr milliseconds ShutdownAck{1000}; // the shutdown announcements, all at once
constexpr milliseconds Discovery{1500};   // DiscoverManagers, unless the call says otherwise
// An accepted connection past its handshake that carries no frame for this long is closed.
constexpr milliseconds Idle{10 * 60 * 1000};
} // namespace TetheringTimeouts

// What one manager holds at most, so that a stranger on the network cannot exhaust it.
namespace LinkLimits {
constexpr int MaxConnections = 128; // open connections, all kinds, both directions (3 a peer)
constexpr int ListenBacklog = 4096; // accepted by the kernel, not yet by us (the system caps it)
constexpr int MaxHandshaking = 16;  // accepted, not yet past the first request
constexpr int HandshakesKeptForPaired = 8;   // beyond those, for addresses of paired managers
constexpr int MaxHandshakingPerAddress = 4;  // the same, from one source address
constexpr int MaxConnectionsPerAddress = 64; // accepted and open, from one source address
constexpr int ReservedForPaired = 32;        // of MaxConnections, never taken by new pairings
constexpr int MaxPairings = 32; // remembered pairings; see TLinkRegistry::PairingToForget
// Without a password: pairings with managers at one address that never connected a profile; a
// new one makes the oldest go.
constexpr int MaxUnprovenPairingsPerAddress = 4;
constexpr std::size_t MaxWaitingRequests = 64; // requests awaiting replies, per connection
// A frame up to this size is buffered on its connection's own share; a larger one takes its
// length from the budget below first, and waits (not read further) until it fits. Connections are
// bounded, so their shares are too.
constexpr qint64 FrameShareBytes = 64 * 1024;
constexpr qint64 MaxBufferedBytes = 64 * 1024 * 1024; // beyond the shares, all connections
constexpr qint64 MaxBufferedBytesPerAddress = 32 * 1024 * 1024; // the same, one source address
// A frame being read that neither ends nor brings this many bytes within a period, measured from
// one period's end to the next, costs its connection: a stalled frame goes within two periods.
constexpr qint64 MinFrameProgressBytes = 64 * 1024;
constexpr std::chrono::milliseconds FrameProgressPeriod{5000};
constexpr qint64 ReadAheadBytes = 256 * 1024; // the socket reads no further ahead than this
// A WebSocket cannot stop reading while its connection is paused: the frames it holds meanwhile
// come to one whole frame and the read-ahead at most, or the connection goes.
constexpr qint64 MaxWaitingWebSocketBytes = LinkWire::MaxFramePayload + ReadAheadBytes;
// Wrong proofs from one address: the first few are refused at once, later ones ever more slowly.
constexpr int FreeWrongProofs = 3;
constexpr std::chrono::milliseconds WrongProofDelay{250};     // doubled per further wrong proof
constexpr std::chrono::milliseconds MaxWrongProofDelay{4000}; // under the handshake deadline
constexpr std::chrono::milliseconds WrongProofMemory{60000};  // forgotten after this quiet time
// Wrong proofs from all addresses together: this many at once, refilled at this rate. With none
// left, only managers already paired or proven (below) are let in; the others are refused as busy.
constexpr int WrongProofBurst = 20;
constexpr int WrongProofsPerSecond = 2;
// Managers that proved the password, the latest this many: they keep what a paired manager has
// (the handshakes kept for its address, no wait on others' wrong proofs) once their pairing has
// ended, as the pairing of a peer that shuts down after each drawing does.
constexpr int RememberedProvenManagers = 64;
// Keys of salts not kept yet, derived one at a time on a worker: one under way per source address,
// this many in all (the one being derived and those waiting), and from one manager this many at
// once, then one more every interval.
constexpr int MaxKeysUnderWay = 9;
constexpr int NewSaltBurst = 3;
constexpr std::chrono::milliseconds NewSaltInterval{10000};
// Log lines of one kind: this many per window, then one line saying how many were left out.
constexpr int LogLinesPerWindow = 20;
constexpr std::chrono::milliseconds LogWindow{10000};
// TCP keep-alive: a peer that vanished without closing is noticed after about a minute.
constexpr int KeepAliveIdleSeconds = 30;
constexpr int KeepAliveIntervalSeconds = 10;
constexpr int KeepAliveProbes = 3;
} // namespace LinkLimits
