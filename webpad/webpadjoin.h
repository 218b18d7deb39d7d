#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

// One pad's WebSocket while it joins: the desktop's fresh challenge goes out, and the pad's one
// answer, or its absence, comes back. Who made it decides what the answer is worth. Lives on
// the network thread; whoever it told deletes it.
class TWebPadJoin final : public QObject
{
    Q_OBJECT

public:
    // The pad's answer, or nothing when it left or did not answer in time (its socket is then
    // closed and gone).
    using TAnswered = std::function<void(TWebPadJoin& join, std::optional<QByteArray> answer)>;

    TWebPadJoin(std::unique_ptr<QWebSocket> socket, QObject* parent, TAnswered onAnswered);
    ~TWebPadJoin() override;

    const QByteArray& Challenge() const { return fChallenge; }
    QHostAddress PeerAddress() const { return fPeerAddress; }
    // The socket, for what follows the answer; it is read no more until then, and a pad sends
    // nothing more before the desktop's first sealed frame.
    std::unique_ptr<QWebSocket> TakeSocket();

private:
    void Tell(std::optional<QByteArray> answer);

    std::unique_ptr<QWebSocket> fSocket;
    QHostAddress fPeerAddress;
    QByteArray fChallenge;
    TAnswered fOnAnswered;
    QTimer fDeadline;
};

// Holds the checks of the pads' proofs to so many wrong ones a second from all addresses
// together, so that guessing goes no faster with more addresses. A check waits while the
// second's wrong proofs are used up; a right proof costs nothing, and waits its turn at most,
// which the limit on connections in their handshake keeps short. On the network thread.
class TWebPadProofGate
{
public:
    static constexpr int WrongProofsPerSecond = 8;

    TWebPadProofGate();
    // Runs `check` now or when its turn comes, unless `context` is gone by then; `check` tells
    // whether the proof was right.
    void Check(QObject* context, std::function<bool()> check);

private:
    void RunWaiting();
    void Refill();

    struct TWaiting
    {
        QPointer<QObject> Context;
        std::function<bool()> Check;
    };
    std::deque<TWaiting> fWaiting;
    double fAllowed = WrongProofsPerSecond; // wrong proofs that may be checked now
    std::chrono::steady_clock::time_point fRefilled = std::chrono::steady_clock::now();
    QTimer fTurn;
};
