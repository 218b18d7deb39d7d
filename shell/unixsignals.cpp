#include "unixsignals.h"

#include <QSocketNotifier>

#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The write end, for the handler; -1 while no instance exists.
volatile std::sig_atomic_t gWriteSocket = -1;

void WriteSignal(int signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // Nothing to do when it fails: the socket is full of signals the loop has still to read.
    [[maybe_unused]] const ssize_t written = ::write(gWriteSocket, &number, 1);
    errno = saved;
}

} // namespace

TUnixSignals::TUnixSignals(const QList<int>& signals, QObject* parent)
    : QObject(parent), fSignals(signals)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fSockets) != 0) {
        qWarning("cannot watch for signals: %s", qPrintable(qt_error_string(errno)));
        return;
    }
    gWriteSocket = fSockets[0];
    fNotifier = new QSocketNotifier(fSockets[1], QSocketNotifier::Read, this);
    connect(fNotifier, &QSocketNotifier::activated, this, &TUnixSignals::ReadSignals);

    struct sigaction action = {};
    action.sa_handler = WriteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : fSignals)
        ::sigaction(signal, &action, nullptr);
}

TUnixSignals::~TUnixSignals()
{
    for (const int signal : fSignals)
        std::signal(signal, SIG_DFL);
    gWriteSocket = -1;
    for (const int socket : fSockets)
        if (socket >= 0)
            ::close(socket);
}

void TUnixSignals::ReadSignals()
{
    unsigned char number = 0;
    while (::read(fSockets[1], &number, 1) == 1)
        Q_EMIT Received(number);
}
