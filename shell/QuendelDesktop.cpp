// Quendel Desktop: shows, live, the drawing a paired peer makes on another device.
#include "formMain.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>

int main(int argc, char* argv[])
{
    // The command line is read before the application exists, so that --help, --version and a
    // bad option need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Shows, live, the drawing that a paired Quendel peer makes.\n"
                       "Full Screen hides everything but the drawing; Escape brings the window "
                       "back."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    TLinkSettings::AddCommandLineOptions(parser);
    TLinkSettings settings = TLinkSettings::FromEnvironment();
    QString error;
    if (!parser.parse(arguments) || !settings.ApplyCommandLine(parser, error)) {
        std::fprintf(stderr, "QuendelDesktop: %s\n",
                     qPrintable(error.isEmpty() ? parser.errorText() : error));
        return 1;
    }
    if (parser.isSet(help)) {
        // Without an application object the parser cannot know the program's name.
        std::printf("%s", qPrintable(parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                               QStringLiteral("QuendelDesktop"))));
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("QuendelDesktop %s\n", QUENDEL_VERSION);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "QuendelDesktop: takes no files or other arguments (see --help)\n");
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuendelDesktop"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quendel Desktop"));
    TfrmMain window(settings);
    window.show();
    return app.exec();
}
