#pragma once

#include <QLoggingCategory>
#include <QString>

// Everything the link does is logged under this category, one line per event.
Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace LinkLog {

// A name (of a manager, a profile, a file's line) as a log line shows it: between “”, as
// NetworkText::OneLine writes it, with those quotes inside it written as \u{201c} and \u{201d}, so
// that no name can forge a line or end its quotes early.
QString Quoted(const QString& name);

// How a line names a manager or a profile: Quoted, its display name, else its text unless that
// is the default one, which names no one; empty for neither.
QString NameOf(const QString& displayName, const QString& text);

// One line under lcLink, unless more than LinkLimits::LogLinesPerWindow lines of the same kind
// were written in the current window; the first line of the next window says how many of that
// kind were left out. Lines a stranger can cause go through here.
void Info(const QString& kind, const QString& line);
void Warning(const QString& kind, const QString& line);

} // namespace LinkLog
