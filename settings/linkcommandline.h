#pragma once

#include "linksettings.h"

#include <QCommandLineOption>
#include <QList>

#include <functional>
#include <optional>

// A program's own options and environment variables beside the link's, and what it does with the
// options once they are parsed (false with a one-line reason in error for an unusable value).
struct TProgramOptions
{
    QList<QCommandLineOption> Options;
    QList<TCommandLineUsage::TEntry> Environment;
    std::function<bool(const QCommandLineParser& parser, QString& error)> Apply;
};

// Reads the command line of a program whose options are the link's, its own and --help and
// --version, before any QApplication exists, so that those and a bad option need no display; the
// manual page's sections come from the same table.
// Fills settings from the config file, the environment and the options, each over the one
// before; returns the exit code when the program should stop here, after printing what was
// asked for or what is wrong.
// The reason printed, without the program's name, is also given in error when asked for.
std::optional<int> ReadLinkCommandLine(int argc, char* argv[], const QString& program,
                                       const QString& version, const QString& description,
                                       TLinkSettings& settings,
                                       const TProgramOptions& programOptions = {},
                                       QString* error = nullptr);
