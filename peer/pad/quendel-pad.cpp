// Quendel Pad: draw with a mouse, a pen or a finger, and see it live on a Quendel Desktop.
#include "padwindow.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>

int main(int argc, char* argv[])
{
    // The command line is read before the application exists, so that --help and a bad option
    // need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A drawing pad whose drawing appears live on a Quendel Desktop."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    TLinkSettings::AddCommandLineOptions(parser);
    TLinkSettings settings = TLinkSettings::FromEnvironment();
    QString error;
    if (!parser.parse(arguments) || !settings.ApplyCommandLine(parser, error)) {
        std::fprintf(stderr, "quendel-pad: %s\n",
                     qPrintable(error.isEmpty() ? parser.errorText() : error));
        return 1;
    }
    if (parser.isSet(help)) {
        // Without an application object the parser cannot know the program's name.
        std::printf("%s", qPrintable(parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                               QStringLiteral("quendel-pad"))));
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("quendel-pad %s\n", QUENDEL_VERSION);
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quendel-pad"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quendel Pad"));
    TPadWindow window(settings);
    window.show();
    return app.exec();
}
