#pragma once

#include "linklimits.h"

#include <QHash>
#include <QHostAddress>
#include <QString>
#include <QUuid>

#include <chrono>
#include <deque>

// The connection limits of one manager, on its network thread: how many connections are open
// (both directions), how many accepted ones are still in their handshake, per source address
// too, how many wrong proofs each address sent lately, and which managers proved the password.
class TLinkAcceptor
{
public:
    // A connection was accepted: true when it may stay, else false and why. `known`: a manager
    // already paired is at that address; a share of the handshakes is kept for such addresses.
    bool Admit(const QHostAddress& address, QString& why, bool known = false);
    // An accepted connection passed its first request.
    void Authenticated(const QHostAddress& address);
    // `manager` proved the password from `address`. The latest few such managers are
    // remembered, each at its latest address.
    void Proved(const QUuid& manager, const QHostAddress& address);
    bool Proven(const QUuid& manager) const;
    bool ProvenAt(const QHostAddress& address) const;
    // An accepted connection closed; `authenticated` whether it passed its first request.
    void Closed(const QHostAddress& address, bool authenticated);
    // This side opened a connection, or one it opened closed.
    void Opened() { ++fOpen; }
    void OpenedClosed() { --fOpen; }
    // Whether a pairing that is new (not a peer pairing again) may take a connection: a share of
    // the capacity is kept for managers already paired.
    bool RoomForNewPairing() const;

    // A wrong proof from `address`: how long to wait before refusing it.
    std::chrono::milliseconds WrongProof(const QHostAddress& address);
    // Whether the proof of a manager that is not paired may be checked: wrong proofs from all
    // addresses together draw on one budget, which refills with time. Paired managers are never
    // held back by it.
    bool GuessesLeft();

    int Open() const { return fOpen; }

private:
    struct TAddress
    {
        int Handshaking = 0;
        int Open = 0;
    };
    struct TGuesses
    {
        int Wrong = 0;
        std::chrono::steady_clock::time_point Last;
    };

    struct TProven
    {
        QUuid Manager;
        QHostAddress Address;
    };

    int fOpen = 0;
    int fHandshaking = 0;
    std::deque<TProven> fProven; // the latest last
    QHash<QHostAddress, TAddress> fAddresses;
    QHash<QHostAddress, TGuesses> fGuesses;
    double fGuessesLeft = LinkLimits::WrongProofBurst;
    std::chrono::steady_clock::time_point fGuessesCounted = std::chrono::steady_clock::now();
};
