#include "networktext.h"

#include <QChar>

namespace NetworkText {

namespace {

bool ShownAsEscape(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:     // C0, DEL and C1
    case QChar::Other_Format:      // direction marks, overrides and isolates, zero-width ones
    case QChar::Other_Surrogate:   // half of a pair that is not there
    case QChar::Other_NotAssigned: // no telling how it shows
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

QString OneLine(QStringView text)
{
    QString line;
    line.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A lone surrogate stays itself, so that it is escaped as what it is.
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            c = QChar::surrogateToUcs4(char16_t(c), text[++i].unicode());
        if (c == U'\\')
            line += QStringLiteral("\\\\");
        else if (ShownAsEscape(c))
            line += QStringLiteral("\\u{%1}").arg(quint32(c), 0, 16);
        else
            line += QString::fromUcs4(&c, 1);
    }
    return line;
}

} // namespace NetworkText
