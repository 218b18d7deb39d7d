// Quendel Pad: draw with a mouse, a pen or a finger, and see it live on a Quendel Desktop.
#include "linkcommandline.h"
#include "padwindow.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    TLinkSettings settings;
    if (const std::optional<int> exitCode = ReadLinkCommandLine(
            argc, argv, QStringLiteral("quendel-pad"), QStringLiteral(QUENDEL_VERSION),
            QStringLiteral("A drawing pad whose drawing appears live on a Quendel Desktop."),
            settings))
        return *exitCode;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quendel-pad"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quendel Pad"));
    TPadWindow window(settings);
    window.show();
    return app.exec();
}
