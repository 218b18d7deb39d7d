#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QString>

#include <optional>

class QCommandLineParser;

// A program's command line as one table: its parser, its --help and the COMMANDS, OPTIONS and
// ENVIRONMENT sections of its manual page are all made from it, so that none of them can say
// what the others do not.
struct TCommandLineUsage
{
    // A command with its arguments ("forget ID"), or an environment variable.
    struct TEntry
    {
        QString Name;
        QString Description;
    };

    QString Program;
    QString Description; // what --help says first
    QList<TEntry> Commands;
    QList<QCommandLineOption> Options; // beside --help and --version, which every program has
    QList<TEntry> Environment;

    // Gives the parser the description, the commands, --help, --version, the options and the
    // hidden option that prints the manual's sections.
    void SetUp(QCommandLineParser& parser) const;
    // After parsing without an error: prints what --help, --version or the manual's option asked
    // for and returns the exit code, or nothing when none of them was given.
    std::optional<int> PrintAsked(const QCommandLineParser& parser, const QString& version) const;

    QString HelpText(const QCommandLineParser& parser) const;
    // roff: COMMANDS (when there are some), OPTIONS and ENVIRONMENT, for a page's hand-written
    // sections around them.
    QString ManualSections() const;
};
