#pragma once

#include <QString>
#include <QStringView>

namespace NetworkText {

// A text that came from the network (a name a peer or a desktop chose), fit to show a person or
// write in a log as one plain line: every character that would break the line, reorder what
// follows or hide itself (controls, line and paragraph separators, direction marks, overrides and
// isolates, zero-width and other format characters, unassigned code points, lone surrogates) is
// written as \u{HEX}, and a backslash as \\, so that what is shown is all there is and no text can
// pose as another line or as something printed around it.
QString OneLine(QStringView text);

} // namespace NetworkText
