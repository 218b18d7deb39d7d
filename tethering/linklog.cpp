#include "linklog.h"

#include "linklimits.h"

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
QHash<QString, TKindCount> Counts;

// Whether a line of `kind` may be written now; `leftOut` is how many were dropped before it.
bool Admit(const QString& kind, int& leftOut)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(CountsMutex);
    TKindCount& count = Counts[kind];
    leftOut = 0;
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
    return leftOut ? line + QStringLiteral(" (%1 more like it not logged)").arg(leftOut) : line;
}

} // namespace

QString Escaped(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (c == QLatin1Char('\\'))
            escaped += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\''))
            escaped += QStringLiteral("\\'");
        else if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029)
            escaped += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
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
