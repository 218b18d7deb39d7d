#pragma once

#include "linkacceptor.h"
#include "linkwire.h"

#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QTcpServer;
class QWebSocket;
class TLinkChannel;
class TPadHttpServer;
class TSceneReceiver;

// What the web pad serves and to whom.
struct TWebPadSettings
{
    static constexpr quint16 DefaultPort = 47180;
    // The ports tried from the first one on, when it is taken.
    static constexpr int PortsTried = 16;

    quint16 Port = DefaultPort; // 0: any free port
    QString Token;              // empty: a new one
    QString DesktopName;
    // The desktop's canvas, in logical pixels, when a pad connects.
    std::function<QSize()> CanvasSize;

    // From the text of an option or a variable; false and why when it is not a port or a token
    // (letters, digits, '-' and '_', which a URL carries as they are).
    bool SetPort(const QString& text, QString& error);
    bool SetToken(const QString& text, QString& error);
    // QUENDEL_WEB_PORT and QUENDEL_WEB_TOKEN, where they are set.
    bool ReadEnvironment(QString& error);
};

// Serves the drawing pad to browsers on one TCP port: the page, its script and its styles from
// the program's resources, and the WebSocket through which each page draws. A page is let in with
// the token only, then speaks the link's frames (docs/protocol.md): its "SceneUpdate" resources
// go to the receiver like any peer's. Lives on the UI thread, with the receiver.
class TWebPadServer : public QObject
{
    Q_OBJECT

public:
    TWebPadServer(TWebPadSettings settings, TSceneReceiver* receiver, QObject* parent = nullptr);
    ~TWebPadServer() override;

    // Listens on the first free port from the settings' one on; false and why otherwise.
    bool Start(QString& error);
    quint16 Port() const;
    QString Token() const { return fSettings.Token; }
    // The pad's address for each usable IPv4 address of this machine (loopback when none).
    QStringList Addresses() const;
    int ConnectedPads() const { return fPads; }

Q_SIGNALS:
    void ConnectedPadsChanged(int pads);

private:
    void AcceptWebSockets();
    void Admit(std::unique_ptr<QWebSocket> socket);
    void Serve(TLinkChannel* channel);
    void OnRequest(TLinkChannel& channel, const TTetheringProfileInfo& sender,
                   const TFrame& request);

    TWebPadSettings fSettings;
    TSceneReceiver* fReceiver;
    TPadHttpServer* fHttp;
    QTcpServer* fTcp;
    // The link's limits on open connections, per address too, and its slowing of wrong
    // guesses: a wrong token counts as a wrong password does.
    TLinkAcceptor fAcceptor;
    int fPads = 0;
};
