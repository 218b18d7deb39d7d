#include "commandlineusage.h"

#include <QCommandLineParser>

#include <algorithm>
#include <cstdio>

namespace {

const QCommandLineOption HelpOption({QStringLiteral("h"), QStringLiteral("help")},
                                    QStringLiteral("Show this help."));
const QCommandLineOption VersionOption(QStringLiteral("version"),
                                       QStringLiteral("Show the program's version."));
// For the build, which makes the manual page from what it prints; not for people.
const QCommandLineOption ManualOption = [] {
    QCommandLineOption option(QStringLiteral("manual-sections"),
                              QStringLiteral("Print the manual page's generated sections."));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    return option;
}();

constexpr qsizetype HelpWidth = 79; // as QCommandLineParser wraps the options

// Entries in two columns, as --help shows the options: names, then their descriptions wrapped.
QString Columns(const QList<TCommandLineUsage::TEntry>& entries)
{
    qsizetype nameWidth = 0;
    for (const TCommandLineUsage::TEntry& entry : entries)
        nameWidth = std::max(nameWidth, entry.Name.size());
    const qsizetype indent = 2 + nameWidth + 2;
    QString text;
    for (const TCommandLineUsage::TEntry& entry : entries) {
        QString line = QStringLiteral("  ") + entry.Name.leftJustified(nameWidth + 2);
        for (const QString& word : entry.Description.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (line.size() > indent && line.size() + 1 + word.size() > HelpWidth) {
                text += line + QLatin1Char('\n');
                line = QString(indent, QLatin1Char(' '));
            } else if (line.size() > indent) {
                line += QLatin1Char(' ');
            }
            line += word;
        }
        text += line + QLatin1Char('\n');
    }
    return text;
}

// Text as roff prints it: backslashes and hyphens escaped, no line taken for a request.
QString Roff(QString text)
{
    text.replace(QLatin1Char('\\'), QStringLiteral("\\e"));
    text.replace(QLatin1Char('-'), QStringLiteral("\\-"));
    if (text.startsWith(QLatin1Char('.')) || text.startsWith(QLatin1Char('\'')))
        text.prepend(QStringLiteral("\\&"));
    return text;
}

QString Bold(const QString& text)
{
    return QStringLiteral("\\fB%1\\fR").arg(Roff(text));
}

QString RoffItem(const QString& head, const QString& description)
{
    return QStringLiteral(".TP\n%1\n%2\n").arg(head, Roff(description));
}

QString RoffOption(const QCommandLineOption& option)
{
    QStringList names;
    for (const QString& name : option.names())
        names << Bold((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name);
    QString head = names.join(QStringLiteral(", "));
    if (!option.valueName().isEmpty())
        head += QStringLiteral(" \\fI%1\\fR").arg(Roff(option.valueName()));
    return RoffItem(head, option.description());
}

// The command in bold, its arguments as written.
QString RoffCommand(const TCommandLineUsage::TEntry& command)
{
    const QString name = command.Name.section(QLatin1Char(' '), 0, 0);
    const QString arguments = command.Name.section(QLatin1Char(' '), 1);
    QString head = Bold(name);
    if (!arguments.isEmpty())
        head += QLatin1Char(' ') + Roff(arguments);
    return RoffItem(head, command.Description);
}

} // namespace

void TCommandLineUsage::SetUp(QCommandLineParser& parser) const
{
    QString description = Description;
    if (!Commands.isEmpty())
        description += QStringLiteral("\n\nCommands:\n") + Columns(Commands).chopped(1);
    parser.setApplicationDescription(description);
    parser.addOptions({HelpOption, VersionOption});
    parser.addOptions(Options);
    parser.addOption(ManualOption);
}

std::optional<int> TCommandLineUsage::PrintAsked(const QCommandLineParser& parser,
                                                 const QString& version) const
{
    QString text;
    if (parser.isSet(HelpOption))
        text = HelpText(parser);
    else if (parser.isSet(VersionOption))
        text = QStringLiteral("%1 %2\n").arg(Program, version);
    else if (parser.isSet(ManualOption))
        text = ManualSections();
    else
        return std::nullopt;
    std::fputs(qPrintable(text), stdout);
    return 0;
}

QString TCommandLineUsage::HelpText(const QCommandLineParser& parser) const
{
    // The parser names the program by the path it was started as, or not at all before an
    // application object exists.
    QString text = parser.helpText();
    const qsizetype nameStart = text.indexOf(QLatin1Char(' ')) + 1;
    text.replace(nameStart, text.indexOf(QLatin1Char(' '), nameStart) - nameStart, Program);
    if (!Environment.isEmpty())
        text += QStringLiteral("\nEnvironment:\n") + Columns(Environment);
    return text;
}

QString TCommandLineUsage::ManualSections() const
{
    QString roff;
    if (!Commands.isEmpty()) {
        roff += QStringLiteral(".SH COMMANDS\n");
        for (const TEntry& command : Commands)
            roff += RoffCommand(command);
    }
    roff += QStringLiteral(".SH OPTIONS\n");
    for (const QCommandLineOption& option : QList{HelpOption, VersionOption} + Options)
        roff += RoffOption(option);
    if (!Environment.isEmpty()) {
        roff += QStringLiteral(".SH ENVIRONMENT\n");
        for (const TEntry& variable : Environment)
            roff += RoffItem(Bold(variable.Name), variable.Description);
    }
    return roff;
}
