#pragma once

#include <QHostAddress>
#include <QLoggingCategory>
#include <QObject>

#include <chrono>
#include <functional>

class QSocketNotifier;
class QTimer;

// A listening TCP socket that hands over each accepted descriptor, made for servers a stranger
// may flood: it accepts a batch per turn of the event loop (so that a storm of connections cannot
// keep the loop from serving the ones it has, nor from deleting the ones it closed), and when the
// process or the system runs out of descriptors it pauses, says so in one log line, and tries
// again until descriptors are free. Qt's QTcpServer does neither: it accepts until the kernel's
// queue is empty, and stops for good at the first such error.
class TSocketListener : public QObject
{
    Q_OBJECT

public:
    using TAccepted = std::function<void(qintptr descriptor)>;

    // Accepted descriptors are non-blocking and close-on-exec; `onAccepted` owns them. Log lines
    // go to `category`, naming the listener `what`.
    TSocketListener(QString what, const QLoggingCategory& category, TAccepted onAccepted,
                    QObject* parent = nullptr);
    ~TSocketListener() override;

    // Listens on the first free port of [first, last] of `address` (IPv4 or IPv6).
    bool Listen(const QHostAddress& address, quint16 first, quint16 last, int backlog,
                QString& error);
    quint16 Port() const { return fPort; }
    bool Paused() const { return fPaused; }

    static constexpr int AcceptsPerTurn = 16;
    static constexpr std::chrono::milliseconds RetryAfter{250};

private:
    void AcceptSome();
    void Pause(int error);

    const QString fWhat;
    const QLoggingCategory& fCategory;
    const TAccepted fOnAccepted;
    int fFd = -1;
    quint16 fPort = 0;
    QSocketNotifier* fNotifier = nullptr;
    QTimer* fRetry = nullptr;
    bool fPaused = false;
};
