#include "stallwatch.h"

#include "monotonicclock.h"

#include <QLoggingCategory>
#include <QTimer>

#include <ctime>

Q_LOGGING_CATEGORY(lcStall, "quendel.stall", QtWarningMsg)

namespace {

// The processor time the calling thread has used.
qint64 ThreadCpuNs()
{
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return qint64(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

void WatchStalls(QObject* owner)
{
    if (!lcStall().isDebugEnabled())
        return;
    constexpr qint64 kLateNs = 4'000'000;
    auto* heartbeat = new QTimer(owner);
    heartbeat->setTimerType(Qt::PreciseTimer);
    heartbeat->setInterval(1);
    // Each late beat also says how long the thread ran meanwhile: the rest of the gap it waited
    // for a processor that other threads and processes held.
    QObject::connect(heartbeat, &QTimer::timeout, heartbeat,
                     [last = MonotonicNs(), lastCpu = ThreadCpuNs()]() mutable {
                         const qint64 now = MonotonicNs();
                         const qint64 cpu = ThreadCpuNs();
                         if (now - last > kLateNs)
                             qCDebug(lcStall).nospace()
                                 << "stall us=" << (now - last) / 1000
                                 << " cpu_us=" << (cpu - lastCpu) / 1000 << " end=" << now;
                         last = now;
                         lastCpu = cpu;
                     });
    heartbeat->start();
}
