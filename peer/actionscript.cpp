/*
 * Turns a text script, one action a line, into encoded scene actions. ParseActionScript splits the
 * text, strips comments and hands each line's keyword and arguments to parseLine, which checks
 * them and encodes the action. A line yields either bytes or an error, both tied to its line
 * number, and a bad line does not stop the ones after it. Nothing is drawn here: the caller gets
 * the actions and the errors together and decides what to do with them.
 */
#include "actionscript.h"

#include "uScene.h"

#include <QRegularExpression>

#include <limits>
#include <optional>

namespace {

// #AARRGGBB, or #RRGGBB for an opaque colour.
std::optional<TAlphaColor> parseColor(const QString& word)
{
    static const QRegularExpression pattern(QStringLiteral("^#([0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})$"));
    if (!pattern.match(word).hasMatch())
        return std::nullopt;
    const TAlphaColor value = word.mid(1).toUInt(nullptr, 16);
    // Seven characters are the # and six digits, so #3080FF becomes 0xFF3080FF, while #803080FF
    // keeps its own alpha of 0x80.
    return word.size() == 7 ? 0xFF000000u | value : value;
}

// Needs exactly one comma with a number on both sides; coordinates are not held to a range here.
std::optional<TPointF> parsePoint(const QString& word)
{
    const QStringList xy = word.split(QLatin1Char(','));
    if (xy.size() != 2)
        return std::nullopt;
    bool xOk = false;
    bool yOk = false;
    const TPointF point{xy[0].toFloat(&xOk), xy[1].toFloat(&yOk)};
    if (!xOk || !yOk)
        return std::nullopt;
    return point;
}

struct TPressurePoint
{
    TPointF position;
    float pressure = 1.0f;
};

// x,y,pressure with the pressure from 0 to 1, or x,y for a pressure of 1.
std::optional<TPressurePoint> parsePressurePoint(const QString& word)
{
    // Finds the second comma. In 0.1,0.25,0.5 the first is at 3, the search goes on from 4 and
    // finds 8, so the point is 0.1,0.25 and the rest is 0.5. With no comma at all the search
    // starts at 0, finds none, and parsePoint refuses the word.
    const qsizetype second = word.indexOf(QLatin1Char(','), word.indexOf(QLatin1Char(',')) + 1);
    const std::optional<TPointF> position = parsePoint(second < 0 ? word : word.left(second));
    if (!position)
        return std::nullopt;
    if (second < 0)
        return TPressurePoint{*position};
    bool ok = false;
    const float pressure = word.mid(second + 1).toFloat(&ok);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. A fourth field fails earlier, as 0.5,3 is no number.
    if (!ok || !(pressure >= 0.0f && pressure <= 1.0f))
        return std::nullopt;
    return TPressurePoint{*position, pressure};
}

// One line's bytes, or the reason it is not an action.
struct LineResult
{
    QByteArray stream;
    // Empty on success. Callers must test this and not the stream, which is also empty for a 'raw'
    // without bytes.
    QString error;
};

// Keywords are matched with case. Each branch returns, so the order of the tests does not matter,
// and a keyword that matches none ends in the error at the bottom.
LineResult parseLine(const QString& keyword, const QStringList& args)
{
    auto action = [](TSceneActionType type, std::uint64_t data = 0) {
        return LineResult{EncodeAction({type, data, {}, 0}), {}};
    };
    auto fail = [](QString message) { return LineResult{{}, std::move(message)}; };
    auto expectArgs = [&](qsizetype n) { return args.size() == n; };

    if (keyword == QLatin1String("clear") || keyword == QLatin1String("undo")) {
        if (!expectArgs(0))
            return fail(QStringLiteral("'%1' takes no arguments").arg(keyword));
        return action(keyword == QLatin1String("clear") ? saClear : saUndo);
    }
    if (keyword == QLatin1String("stroke-color") || keyword == QLatin1String("fill-color") ||
        keyword == QLatin1String("back-color")) {
        const std::optional<TAlphaColor> color = expectArgs(1) ? parseColor(args[0]) : std::nullopt;
        if (!color)
            return fail(QStringLiteral("'%1' takes one colour, #AARRGGBB or #RRGGBB").arg(keyword));
        // The keyword is one of three by now, so what is neither stroke nor fill is the back
        // colour.
        const TSceneActionType type = keyword == QLatin1String("stroke-color") ? saStrokeColor
                                      : keyword == QLatin1String("fill-color") ? saFillColor
                                                                               : saBackColor;
        return action(type, *color);
    }
    if (keyword == QLatin1String("pen-width")) {
        bool ok = false;
        const uint width = expectArgs(1) ? args[0].toUInt(&ok) : 0;
        // A wrong number of arguments leaves ok false. The upper bound is checked apart because
        // toUInt also reads values up to 4294967295, so 3000000000 parses but is refused here.
        if (!ok || width > uint(std::numeric_limits<std::int32_t>::max()))
            return fail(QStringLiteral("'pen-width' takes one whole number from 0 to 2147483647"));
        return action(saPenWidth, width);
    }
    if (keyword == QLatin1String("freehand") || keyword == QLatin1String("laser")) {
        if (args.isEmpty())
            return fail(QStringLiteral("'%1' takes one or more points x,y").arg(keyword));
        // A laser line is a whole gesture: the pointer lifts at its last point.
        TSceneAction stroke = keyword == QLatin1String("laser")
                                  ? TSceneAction{saLaser, lfLifted, {}, 0}
                                  : TSceneAction{saFreehand, 0, {}, 0};
        // One bad word refuses the whole line, so a stroke is never encoded with points left out.
        for (const QString& word : args) {
            const std::optional<TPointF> point = parsePoint(word);
            if (!point)
                return fail(QStringLiteral("'%1' is not a point x,y").arg(word));
            stroke.Points.push_back(*point);
        }
        stroke.PointCount = static_cast<std::uint32_t>(stroke.Points.size());
        return {EncodeAction(stroke), {}};
    }
    if (keyword == QLatin1String("ink") || keyword == QLatin1String("erase")) {
        if (args.isEmpty())
            return fail(
                QStringLiteral("'%1' takes one or more points x,y,pressure or x,y").arg(keyword));
        // A line is a whole stroke, so it both begins and ends it.
        TSceneAction stroke{
            keyword == QLatin1String("ink") ? saInk : saEraser, ifBegins | ifEnds, {}, 0};
        for (const QString& word : args) {
            const std::optional<TPressurePoint> point = parsePressurePoint(word);
            if (!point)
                return fail(QStringLiteral("'%1' is not a point x,y,pressure (a pressure from 0 "
                                           "to 1) or x,y")
                                .arg(word));
            // Points and pressures grow together, so the same index in both belongs to one point.
            stroke.Points.push_back(point->position);
            stroke.Pressures.push_back(point->pressure);
        }
        stroke.PointCount = static_cast<std::uint32_t>(stroke.Points.size());
        return {EncodeAction(stroke), {}};
    }
    if (keyword == QLatin1String("raw")) {
        // Spaces between bytes are free, even inside a pair: "0 1 ff" is read as 01ff.
        const QString hex = args.join(QString());
        static const QRegularExpression hexDigits(QStringLiteral("^([0-9A-Fa-f]{2})*$"));
        // Checked first because fromHex skips characters that are not hex digits instead of
        // failing. The bytes are not checked to be a real action, so a script can carry malformed
        // ones.
        if (!hexDigits.match(hex).hasMatch())
            return fail(QStringLiteral("'raw' takes bytes as pairs of hex digits"));
        return {QByteArray::fromHex(hex.toLatin1()), {}};
    }
    return fail(QStringLiteral("unknown action '%1'").arg(keyword));
}

} // namespace

TActionScript ParseActionScript(const QString& text)
{
    TActionScript script;
    // Text with CRLF line ends works too: simplified() below drops the carriage return with the
    // other outer white space.
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // A comment starts with a word that begins with '#', except the colour after a
        // colour keyword.
        QStringList words = lines[i].simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (qsizetype w = 0; w < words.size(); ++w) {
            // Only the second word is exempt: in "fill-color #00FF00 # green" the colour stays and
            // the words from the lone # on are cut.
            const bool colourArgument = w == 1 && words[0].endsWith(QLatin1String("-color"));
            if (words[w].startsWith(QLatin1Char('#')) && !colourArgument) {
                words.resize(w);
                break;
            }
        }
        // Blank and comment lines give neither an action nor an error but still count, so numbers
        // match the text as an editor shows it.
        if (words.isEmpty())
            continue;
        const QString keyword = words.takeFirst();
        LineResult result = parseLine(keyword, words);
        const int number = int(i + 1);
        // The error goes in last because it can quote the script: a %2 in it would otherwise be
        // taken for a place to fill.
        if (!result.error.isEmpty())
            script.Errors << QStringLiteral("line %1: %2").arg(number).arg(result.error);
        else
            script.Actions.push_back({number, std::move(result.stream)});
    }
    return script;
}

// Follows the same syntax as a user's script, so a change to the keywords or to the comment rule
// must keep this text parsing.
QString DemoActionScript()
{
    return QStringLiteral(R"(# The built-in demo: a dark background, a red frame, a thick blue wave,
# a yellow sun, a white pressure stroke cut by the eraser, a pass of the laser pointer and one
# stroke taken back with undo.
back-color #FF202040
stroke-color #FFFF3030
pen-width 4
freehand 0.05,0.05 0.95,0.05 0.95,0.95 0.05,0.95 0.05,0.05
stroke-color #FF3080FF
pen-width 12
freehand 0.10,0.60 0.20,0.45 0.30,0.60 0.40,0.75 0.50,0.60 0.60,0.45 0.70,0.60 0.80,0.75 0.90,0.60
stroke-color #FFFFD020
pen-width 6
freehand 0.75,0.15 0.82,0.18 0.85,0.25 0.82,0.32 0.75,0.35 0.68,0.32 0.65,0.25 0.68,0.18 0.75,0.15
stroke-color #FFFFFFFF
pen-width 10
ink 0.10,0.25,0.1 0.20,0.18,0.4 0.30,0.25,0.8 0.40,0.18,1 0.50,0.25,0.6 0.60,0.18,0.2
pen-width 16
erase 0.35,0.12 0.35,0.30
laser 0.20,0.80 0.50,0.70 0.80,0.80
pen-width 2
freehand 0.10,0.90 0.90,0.10
undo
fill-color #FF00FF00
freehand 0.15,0.85 0.30,0.85
)");
}
