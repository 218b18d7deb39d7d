#include "tcplistener.h"

#include "linklimits.h"
#include "linklog.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Accepted at most in one go, so that a flood of connections leaves the thread's other work
// its turn; the rest are accepted on the next.
constexpr int AcceptsPerWake = 64;

} // namespace

TTcpListener::TTcpListener(QString name, TOnAccepted onAccepted, QObject* parent)
    : QObject(parent), fName(std::move(name)), fOnAccepted(std::move(onAccepted))
{
    fRetry.setSingleShot(true);
    fRetry.setInterval(TetheringTimeouts::AcceptRetry);
    connect(&fRetry, &QTimer::timeout, this, [this] {
        fNotifier->setEnabled(true);
        Accept();
    });
}

TTcpListener::~TTcpListener()
{
    delete fNotifier;
    if (fDescriptor >= 0)
        ::close(fDescriptor);
}

bool TTcpListener::Listen(quint16 port, int backlog)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        fError = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // A port left in TIME_WAIT by an earlier run is taken again at once.
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(descriptor, backlog) != 0 ||
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fError = QString::fromLocal8Bit(std::strerror(errno));
        ::close(descriptor);
        return false;
    }
    fDescriptor = descriptor;
    fPort = ntohs(address.sin_port);
    fNotifier = new QSocketNotifier(fDescriptor, QSocketNotifier::Read, this);
    connect(fNotifier, &QSocketNotifier::activated, this, &TTcpListener::Accept);
    return true;
}

void TTcpListener::Accept()
{
    for (int i = 0; i < AcceptsPerWake; ++i) {
        const int descriptor = ::accept4(fDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            if (fPaused) {
                fPaused = false;
                qCInfo(lcLink).noquote() << fName << "accepts connections again";
            }
            fOnAccepted(descriptor);
            continue;
        }
        switch (errno) {
        case EINTR:
        case ECONNABORTED: // reset while in the backlog
            continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            Pause(errno);
            return;
        default: // EAGAIN: nothing more waits
            return;
        }
    }
}

void TTcpListener::Pause(int error)
{
    // The descriptors come back as connections close, and nothing says when: look again soon.
    fNotifier->setEnabled(false);
    fRetry.start();
    if (fPaused)
        return;
    fPaused = true;
    qCWarning(lcLink).noquote() << fName << "paused accepting:" << std::strerror(error)
                                << "- trying again every" << TetheringTimeouts::AcceptRetry.count()
                                << "ms";
}
