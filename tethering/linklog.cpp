/*
 * Writes the link's log lines with a cap per kind. Info and Warning first ask Admit, which counts
 * both levels together in one table under a mutex; Quoted and NameOf prepare the names that
 * callers put into a line.
 */
#include "linklog.h"

#include "linklimits.h"
#include "networktext.h"
#include "tetheringtypes.h"

#include <QHash>

#include <chrono>
#include <mutex>

Q_LOGGING_CATEGORY(lcLink, "quendel.link")

namespace LinkLog {

namespace {

struct TKindCount
{
    std::chrono::steady_clock::time_point WindowStart;
    int Written = 0;
    int LeftOut = 0;
};

std::mutex CountsMutex;
// One entry per kind, kept for the life of the process.
QHash<QString, TKindCount> Counts;

// Whether a line of `kind` may be written now; `leftOut` is how many were dropped before it.
bool Admit(const QString& kind, int& leftOut)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(CountsMutex);
    TKindCount& count = Counts[kind];
    leftOut = 0;
    // A window opens with the first line after the last one ran out, not at fixed times. Of 25
    // lines within 10 s, 20 are written and 5 counted; the next line after the window reports the
    // 5.
    if (now - count.WindowStart >= LinkLimits::LogWindow) {
        leftOut = std::exchange(count.LeftOut, 0);
        count.WindowStart = now;
        count.Written = 0;
    }
    if (count.Written >= LinkLimits::LogLinesPerWindow) {
        ++count.LeftOut;
        return false;
    }
    ++count.Written;
    return true;
}

QString WithLeftOut(const QString& line, int leftOut)
{
    // arg() applies to the suffix alone, so a %1 inside the line stays as it is.
    return leftOut ? line + QStringLiteral(" (%1 more like it not logged)").arg(leftOut) : line;
}

} // namespace

QString Quoted(const QString& name)
{
    const QString text = NetworkText::OneLine(name)
                             .replace(QChar(0x201C), QStringLiteral("\\u{201c}"))
                             .replace(QChar(0x201D), QStringLiteral("\\u{201d}"));
    return QStringLiteral("\u201C%1\u201D").arg(text);
}

QString NameOf(const QString& displayName, const QString& text)
{
    if (!displayName.isEmpty())
        return Quoted(displayName);
    if (text.isEmpty() || text == TetheringDefaults::ManagerText ||
        text == TetheringDefaults::ProfileText)
        return {};
    return Quoted(text);
}

void Info(const QString& kind, const QString& line)
{
    int leftOut = 0;
    if (Admit(kind, leftOut))
        qCInfo(lcLink).noquote() << WithLeftOut(line, leftOut);
}

void Warning(const QString& kind, const QString& line)
{
    int leftOut = 0;
    if (Admit(kind, leftOut))
        qCWarning(lcLink).noquote() << WithLeftOut(line, leftOut);
}

} // namespace LinkLog
