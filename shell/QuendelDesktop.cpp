// Quendel Desktop: shows, live, the drawing a paired peer makes on another device.
#include "formMain.h"
#include "linkcommandline.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    TLinkSettings settings;
    if (const std::optional<int> exitCode = ReadLinkCommandLine(
            argc, argv, QStringLiteral("QuendelDesktop"), QStringLiteral(QUENDEL_VERSION),
            QStringLiteral("Shows, live, the drawing that a paired Quendel peer makes.\n"
                           "Full Screen hides everything but the drawing; Escape brings the "
                           "window back."),
            settings))
        return *exitCode;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuendelDesktop"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quendel Desktop"));
    TfrmMain window(settings);
    window.show();
    return app.exec();
}
