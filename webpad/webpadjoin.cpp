/*
 * Takes a pad's WebSocket through one challenge and answer, and rations how fast wrong proofs are
 * checked. TWebPadJoin sends its challenge on construction; a message, a disconnect or the
 * deadline leads to Tell, which passes on the first and ignores the rest. TWebPadProofGate keeps
 * an allowance in fAllowed that time refills and a wrong proof uses up; while it is below one,
 * checks queue in fWaiting and a timer resumes them in order.
 */
#include "webpadjoin.h"

#include "linklimits.h"
#include "tetheringtypes.h"
#include "webpadseal.h"

#include <QLoggingCategory>
#include <QWebSocket>

namespace {
Q_LOGGING_CATEGORY(lcWebPad, "quendel.webpad")
} // namespace

TWebPadJoin::TWebPadJoin(std::unique_ptr<QWebSocket> socket, QObject* parent, TAnswered onAnswered)
    : QObject(parent), fSocket(std::move(socket)),
      fChallenge(WebPadSeal::Random(WebPadSeal::ChallengeSize)), fOnAnswered(std::move(onAnswered))
{
    fPeerAddress = Ipv4Form(fSocket->peerAddress());
    // Nothing bigger than an answer is read before the pad is let in.
    fSocket->setMaxAllowedIncomingMessageSize(WebPadSeal::AnswerSize);
    fSocket->setMaxAllowedIncomingFrameSize(WebPadSeal::AnswerSize);
    connect(fSocket.get(), &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray& message) { Tell(message); });
    // A text message is no answer: it has no length an answer has.
    connect(fSocket.get(), &QWebSocket::textMessageReceived, this, [this] { Tell(QByteArray()); });
    connect(fSocket.get(), &QWebSocket::disconnected, this, [this] { Tell(std::nullopt); });
    fDeadline.setSingleShot(true);
    connect(&fDeadline, &QTimer::timeout, this, [this] { Tell(std::nullopt); });
    fDeadline.start(TetheringTimeouts::Handshake);
    fSocket->sendBinaryMessage(fChallenge);
    fSocket->flush();
}

TWebPadJoin::~TWebPadJoin()
{
    // The members go before QObject cuts the connections, so a signal from the dying socket could
    // reach Tell on a half-destroyed join.
    if (fSocket)
        fSocket->disconnect(this);
}

std::unique_ptr<QWebSocket> TWebPadJoin::TakeSocket()
{
    if (fSocket)
        fSocket->disconnect(this);
    return std::move(fSocket);
}

void TWebPadJoin::Tell(std::optional<QByteArray> answer)
{
    if (!fOnAnswered)
        return;
    fDeadline.stop();
    if (!answer && fSocket) {
        // Cut off first, or a disconnect signal from abort() would enter Tell again; deleted later
        // because this may run inside the socket's own signal.
        fSocket->disconnect(this);
        fSocket->abort();
        fSocket.release()->deleteLater();
    }
    // Emptied before the call, so that it happens once, and run from a temporary, so that the
    // callee may delete the join.
    std::exchange(fOnAnswered, {})(*this, std::move(answer));
}

TWebPadProofGate::TWebPadProofGate()
{
    fTurn.setSingleShot(true);
    QObject::connect(&fTurn, &QTimer::timeout, [this] { RunWaiting(); });
}

void TWebPadProofGate::Check(QObject* context, std::function<bool()> check)
{
    // A check runs at once only when nobody waits, or it would overtake the queue.
    if (fWaiting.empty()) {
        Refill();
        if (fAllowed >= 1) {
            if (!check())
                fAllowed -= 1;
            return;
        }
        qCWarning(lcWebPad).nospace()
            << "more than " << WrongProofsPerSecond
            << " wrong proofs a second from all addresses: answers are checked in turn";
    }
    fWaiting.push_back({context, std::move(check)});
    RunWaiting();
}

void TWebPadProofGate::Refill()
{
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> elapsed = now - fRefilled;
    fRefilled = now;
    // Capped at 8, so a long quiet time saves up no larger burst; 250 ms bring back 2.
    fAllowed =
        std::min<double>(WrongProofsPerSecond, fAllowed + elapsed.count() * WrongProofsPerSecond);
}

void TWebPadProofGate::RunWaiting()
{
    Refill();
    while (!fWaiting.empty() && fAllowed >= 1) {
        TWaiting next = std::move(fWaiting.front());
        fWaiting.pop_front();
        if (next.Context && !next.Check())
            fAllowed -= 1;
    }
    if (fWaiting.empty() || fTurn.isActive())
        return;
    // When the next wrong proof may be checked.
    const double seconds = (1 - fAllowed) / WrongProofsPerSecond;
    // Rounded up: with 0.5 allowed, 0.5 / 8 s is 62.5 ms, so the timer gets 63. A turn that came
    // too early would only start it again.
    fTurn.start(std::chrono::milliseconds(qint64(seconds * 1000) + 1));
}
