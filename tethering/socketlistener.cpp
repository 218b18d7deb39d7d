/*
 * Binds a non-blocking TCP socket to a port of a range and lets the event loop drive the
 * accepting. A read notifier starts each batch, and every accepted descriptor goes to the owner's
 * callback. A shortage of descriptors or memory switches the notifier off until a single-shot
 * timer switches it on again. Listen has to succeed first, since it creates that notifier.
 */
#include "socketlistener.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TSocketListener::TSocketListener(QString what, const QLoggingCategory& category,
                                 TAccepted onAccepted, QObject* parent)
    : QObject(parent), fWhat(std::move(what)), fCategory(category),
      fOnAccepted(std::move(onAccepted)), fRetry(new QTimer(this))
{
    fRetry->setSingleShot(true);
    fRetry->setInterval(RetryAfter);
    // Nothing is accepted here: a connection still queued makes the enabled notifier fire by
    // itself.
    connect(fRetry, &QTimer::timeout, this, [this] { fNotifier->setEnabled(true); });
}

TSocketListener::~TSocketListener()
{
    // Deleted by hand before the close, because as a child it would go only after this body and
    // would still be watching a closed descriptor.
    delete fNotifier;
    if (fFd >= 0)
        ::close(fFd);
}

bool TSocketListener::Listen(const QHostAddress& address, quint16 first, quint16 last, int backlog,
                             QString& error)
{
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    fFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fFd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int on = 1;
    ::setsockopt(fFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t size = 0;
    // The IPv4 address comes in host order and needs htonl, whereas the IPv6 bytes are already in
    // network order and are copied as they are.
    const auto setPort = [&](quint16 port) {
        if (v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
            in6->sin6_port = htons(port);
            size = sizeof *in6;
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(address.toIPv4Address());
            in4->sin_port = htons(port);
            size = sizeof *in4;
        }
    };
    bool bound = false;
    // The counter is an int because a quint16 would wrap from 65535 to 0 and never pass a last
    // port of 65535. With 5000 to 5002 and 5000 taken, the second round binds 5001 and ends the
    // loop.
    for (int port = first; port <= last && !bound; ++port) {
        setPort(static_cast<quint16>(port));
        bound = ::bind(fFd, reinterpret_cast<sockaddr*>(&storage), size) == 0;
    }
    if (!bound || ::listen(fFd, backlog) != 0) {
        // errno is read before close can change it, and fFd goes back to -1 so that the destructor
        // does not close the same number again.
        error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(std::exchange(fFd, -1));
        return false;
    }
    // Asks the kernel which port was bound, since port 0 lets it choose one.
    size = sizeof storage;
    ::getsockname(fFd, reinterpret_cast<sockaddr*>(&storage), &size);
    fPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    fNotifier = new QSocketNotifier(fFd, QSocketNotifier::Read, this);
    connect(fNotifier, &QSocketNotifier::activated, this, &TSocketListener::AcceptSome);
    return true;
}

void TSocketListener::AcceptSome()
{
    // The rest waits for the next turn: the notifier fires again while connections are queued.
    for (int i = 0; i < AcceptsPerTurn; ++i) {
        // On Linux an accepted socket does not inherit these flags from the listening one.
        const int descriptor = ::accept4(fFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0) {
            if (std::exchange(fPaused, false))
                qCInfo(fCategory).noquote()
                    << QStringLiteral("%1 accepts connections again").arg(fWhat);
            fOnAccepted(descriptor);
            continue;
        }
        switch (errno) {
        // These retries use up tries of the batch too, so the loop stays bounded.
        case EINTR:
        case ECONNABORTED: // reset while queued
            continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return Pause(errno);
        default: // EAGAIN: none left
            return;
        }
    }
}

void TSocketListener::Pause(int error)
{
    // The queued connection stays readable: without a pause the notifier would spin.
    fNotifier->setEnabled(false);
    fRetry->start();
    // The flag stays set through failed retries: a shortage of two seconds means about eight tries
    // but one warning.
    if (std::exchange(fPaused, true))
        return;
    qCWarning(fCategory).noquote()
        << QStringLiteral("%1 paused accepting: %2; trying again every %3 ms")
               .arg(fWhat, QString::fromLocal8Bit(std::strerror(error)))
               .arg(RetryAfter.count());
}
