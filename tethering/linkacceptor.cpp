/*
 * Counts connections, in total and per address, from admission until they close, and slows down
 * wrong proofs. An admitted connection must be reported to Closed() once, and to Authenticated()
 * before that if it proved itself, or the counts drift. A wrong proof is charged twice: to its
 * address's own count, which sets the delay, and to a budget shared by all addresses, which
 * refills with time.
 */
#include "linkacceptor.h"

#include <algorithm>

bool TLinkAcceptor::Admit(const QHostAddress& address, QString& why, bool known)
{
    TAddress& from = fAddresses[address];
    why.clear();
    const int handshakes =
        LinkLimits::MaxHandshaking + (known ? LinkLimits::HandshakesKeptForPaired : 0);
    if (fOpen >= LinkLimits::MaxConnections)
        why = QStringLiteral("%1 connections are open").arg(fOpen);
    else if (fHandshaking >= handshakes)
        why = QStringLiteral("%1 connections are in their handshake").arg(fHandshaking);
    else if (from.Handshaking >= LinkLimits::MaxHandshakingPerAddress)
        why = QStringLiteral("%1 connections from that address are in their handshake")
                  .arg(from.Handshaking);
    else if (from.Open >= LinkLimits::MaxConnectionsPerAddress)
        why = QStringLiteral("%1 connections from that address are open").arg(from.Open);
    if (!why.isEmpty()) {
        // The lookup above made an entry for a new address; it goes again, so that refused
        // addresses do not pile up.
        if (from.Open == 0)
            fAddresses.remove(address);
        return false;
    }
    ++fOpen;
    ++fHandshaking;
    ++from.Handshaking;
    ++from.Open;
    return true;
}

void TLinkAcceptor::Authenticated(const QHostAddress& address)
{
    --fHandshaking;
    --fAddresses[address].Handshaking;
    // A right proof clears the address's record of wrong ones.
    fGuesses.remove(address);
}

void TLinkAcceptor::Closed(const QHostAddress& address, bool authenticated)
{
    --fOpen;
    TAddress& from = fAddresses[address];
    // Authenticated() has already taken a proven connection off the handshake counts; taking it
    // off twice would let too many in.
    if (!authenticated) {
        --fHandshaking;
        --from.Handshaking;
    }
    if (--from.Open <= 0)
        fAddresses.remove(address);
}

void TLinkAcceptor::Proved(const QUuid& manager, const QHostAddress& address)
{
    // Keeps one entry per manager, its latest address at the back, so the front is the one proven
    // longest ago.
    std::erase_if(fProven, [&](const TProven& proven) { return proven.Manager == manager; });
    fProven.push_back({manager, address});
    if (fProven.size() > LinkLimits::RememberedProvenManagers)
        fProven.pop_front();
}

bool TLinkAcceptor::Proven(const QUuid& manager) const
{
    return std::any_of(fProven.begin(), fProven.end(),
                       [&](const TProven& proven) { return proven.Manager == manager; });
}

bool TLinkAcceptor::ProvenAt(const QHostAddress& address) const
{
    return std::any_of(fProven.begin(), fProven.end(),
                       [&](const TProven& proven) { return proven.Address == address; });
}

bool TLinkAcceptor::RoomForNewPairing() const
{
    return fOpen <= LinkLimits::MaxConnections - LinkLimits::ReservedForPaired;
}

std::chrono::milliseconds TLinkAcceptor::WrongProof(const QHostAddress& address)
{
    const auto now = std::chrono::steady_clock::now();
    // Old records go, so that the table stays as small as the addresses guessing lately.
    fGuesses.removeIf(
        [&](const auto& entry) { return now - entry.value().Last > LinkLimits::WrongProofMemory; });
    GuessesLeft(); // brings the shared budget up to date before drawing on it
    fGuessesLeft = std::max(0.0, fGuessesLeft - 1);
    TGuesses& guesses = fGuesses[address];
    guesses.Last = now;
    // With 3 free proofs, say, the third gives 0 and no delay, the fourth 1 and the base delay.
    const int beyond = ++guesses.Wrong - LinkLimits::FreeWrongProofs;
    if (beyond <= 0)
        return std::chrono::milliseconds(0);
    // Doubles with each further wrong proof: 1, 2, 4 times the base for beyond 1, 2, 3. The cap of
    // 16 keeps the shift in range however many come.
    const auto delay = LinkLimits::WrongProofDelay * (qint64(1) << std::min(beyond - 1, 16));
    return std::min<std::chrono::milliseconds>(delay, LinkLimits::MaxWrongProofDelay);
}

bool TLinkAcceptor::GuessesLeft()
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - fGuessesCounted).count();
    fGuessesCounted = now;
    // At half a guess a second, say, 4 seconds add 2, up to the burst; fractions are kept, so
    // frequent calls lose nothing.
    fGuessesLeft = std::min<double>(LinkLimits::WrongProofBurst,
                                    fGuessesLeft + seconds * LinkLimits::WrongProofsPerSecond);
    return fGuessesLeft >= 1;
}
