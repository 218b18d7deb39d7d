// The web pad's panel as the desktop opens it, for a test that runs this inside a network
// namespace: serves the pad on a free port, opens the panel from the strip's button, saves a
// picture of the panel to the file named by the only argument, and prints the address the panel
// shows ("shown ADDRESS") and then each one the server offers ("offered ADDRESS").
#include "drawingsession.h"
#include "webpadpanel.h"
#include "webpadserver.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: webpad_panel_probe PICTURE.png\n");
        return 2;
    }
    TSceneReceiver receiver;
    TDrawingSession session{receiver};
    TWebPadSettings settings;
    settings.Port = 0;
    TWebPadServer server(std::move(settings), &session);
    if (QString error; !server.Start(error)) {
        std::fprintf(stderr, "webpad_panel_probe: %s\n", qPrintable(error));
        return 1;
    }
    TWebPadButton button(&server);
    button.show();
    button.click();
    if (!button.Panel() || !button.Panel()->grab().save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "webpad_panel_probe: no picture of the panel\n");
        return 1;
    }
    std::printf("shown %s\n", qPrintable(button.Panel()->Address()));
    for (const QString& address : server.Addresses())
        std::printf("offered %s\n", qPrintable(address));
    return 0;
}
