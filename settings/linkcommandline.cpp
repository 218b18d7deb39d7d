#include "linkcommandline.h"

#include "configfile.h"

#include <QCommandLineParser>

#include <cstdio>

std::optional<int> ReadLinkCommandLine(int argc, char* argv[], const QString& program,
                                       const QString& version, const QString& description,
                                       TLinkSettings& settings,
                                       const TProgramOptions& programOptions, QString* reported)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const TCommandLineUsage usage{
        program,
        description,
        {},
        TLinkSettings::CommandLineOptions() + programOptions.Options,
        TLinkSettings::EnvironmentVariables() + programOptions.Environment,
    };
    QCommandLineParser parser;
    usage.SetUp(parser);

    QString error;
    if (!parser.parse(arguments))
        error = parser.errorText();
    else if (!parser.positionalArguments().isEmpty())
        error = QStringLiteral("takes no files or other arguments (see --help)");
    if (error.isEmpty())
        if (const std::optional<int> printed = usage.PrintAsked(parser, version))
            return printed;
    TConfigFile config;
    if (error.isEmpty() && config.Load(error)) {
        settings = TLinkSettings::FromEnvironment(config.LinkSettings());
        settings.IdentityFolder = TLinkSettings::DefaultIdentityFolder(program);
        if (settings.ApplyCommandLine(parser, error) && programOptions.Apply)
            programOptions.Apply(parser, error);
    }
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(program), qPrintable(error));
        if (reported)
            *reported = error;
        return 1;
    }
    return std::nullopt;
}
