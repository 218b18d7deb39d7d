#pragma once

#include "linksettings.h"

#include <optional>

// Reads the command line of a program whose only options are the link's (and --help and
// --version), before any QApplication exists, so that those and a bad option need no display.
// Fills settings from the environment and the options; returns the exit code when the program
// should stop here, after printing what was asked for or what is wrong.
std::optional<int> ReadLinkCommandLine(int argc, char* argv[], const QString& program,
                                       const QString& version, const QString& description,
                                       TLinkSettings& settings);
