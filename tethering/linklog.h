#pragma once

#include <QLoggingCategory>
#include <QString>

// Everything the link does is logged under this category, one line per event.
Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace LinkLog {

// A text that came from the network, fit for a log line between quotes: NetworkText::OneLine,
// with quotes escaped too, so that no text can forge a line or a field of its own.
QString Escaped(const QString& text);

// One line under lcLink, unless more than LinkLimits::LogLinesPerWindow lines of the same kind
// were written in the current window; the first line of the next window says how many of that
// kind were left out. Lines a stranger can cause go through here.
void Info(const QString& kind, const QString& line);
void Warning(const QString& kind, const QString& line);

} // namespace LinkLog
