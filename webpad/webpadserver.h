#pragma once

#include "linkmailbox.h"
#include "tetheringtypes.h"
#include "uScene.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QThread>

#include <map>
#include <optional>

class TDrawingSession;
class TWebPadNetwork;

// What the web pad serves and to whom.
struct TWebPadSettings
{
    static constexpr quint16 DefaultPort = 47180;
    // The ports tried from the first one on, when it is taken.
    static constexpr int PortsTried = 16;

    quint16 Port = DefaultPort; // 0: any free port
    // Set (by --web-token or QUENDEL_WEB_TOKEN): used as it is, and kept nowhere. Empty: the one
    // kept in TokenFile, or a new one kept there when it holds none or NewToken is set.
    QString Token;
    QString TokenFile; // WebPadToken::FileIn; empty: nowhere, so a new token at each start
    bool NewToken = false;
    QString DesktopName;
    // The desktop's canvas, in logical pixels, until TWebPadServer::SetCanvasSize changes it.
    QSize CanvasSize;
    // The rows at the bottom of that canvas that the desktop's strip hides, until
    // TWebPadServer::SetStripBand changes them.
    int StripBand = 0;
    // Set: the page and its WebSocket are served over TLS (HTTPS and WSS) with this certificate,
    // the link's own; the pad's sealing stays the same inside. (Optional, so that settings made
    // before the application object exist do not start Qt's TLS backend.)
    struct TTls
    {
        QSslCertificate Certificate;
        QSslKey Key;
    };
    std::optional<TTls> Tls;

    // From the text of an option or a variable; false and why when it is not a port or a token
    // (letters, digits, '-' and '_', which a URL carries as they are).
    bool SetPort(const QString& text, QString& error);
    bool SetToken(const QString& text, QString& error);
    // QUENDEL_WEB_PORT and QUENDEL_WEB_TOKEN, where they are set.
    bool ReadEnvironment(QString& error);
};

// Serves the drawing pad to browsers on one TCP port: the page, its script and its styles from
// the program's resources, and the WebSocket through which each page draws. A page is let in with
// the token only, then speaks the link's frames (docs/protocol.md): each pad is a connection of
// the drawing session, as any link peer is.
//
// The server lives on the UI thread, with the receiver; its listener, its HTTP server and the
// pads' connections live on a network thread of its own, event-driven, which never waits for the
// UI thread. Each action a pad sends is decoded there and handed to the session on this object's
// thread; the pad's next frame is read, and the action acknowledged, once the session took it.
class TWebPadServer : public QObject
{
    Q_OBJECT

public:
    // Why a page is closed whose token was the pad's before NewToken replaced it.
    static inline const QString AddressChangedText =
        QStringLiteral("This pad's address has changed: scan the desktop's new QR code.");
    // Why a page is closed when its id joined again on another connection.
    static inline const QString JoinedAgainText =
        QStringLiteral("this pad joined again on another connection");

    TWebPadServer(TWebPadSettings settings, TDrawingSession* session, QObject* parent = nullptr);
    // Closes every pad and stops the network thread: after this returns, nothing of the server
    // runs any more.
    ~TWebPadServer() override;

    // Takes the settings' token, the kept one or a new one, and listens on the first free port
    // from the settings' one on; false and why otherwise.
    bool Start(QString& error);
    quint16 Port() const { return fPort; }
    QString Token() const { return fSettings.Token; }
    // Replaces the token with a new one, kept in the settings' file: the pads let in with the
    // old one are closed, and they and pages that come back with it are told the address
    // changed. False and why when it cannot be kept; the token then stays.
    bool NewToken(QString& error);
    // The pad's address for each usable IPv4 address of this machine, the likeliest to reach
    // it from the LAN first (TLanAddresses); loopback when there is none.
    QStringList Addresses() const;
    int ConnectedPads() const { return fPads; }
    // The desktop's canvas has a new size: every pad connected is told, and every pad that
    // connects later.
    void SetCanvasSize(QSize size);
    // The desktop's strip hides another band of the canvas: every pad is told, as above.
    void SetStripBand(int rows);

Q_SIGNALS:
    void ConnectedPadsChanged(int pads);
    // Addresses() has a new token.
    void TokenChanged();

private:
    // The token kept in the settings' file, or a new one kept there; false and why otherwise.
    bool TakeKeptToken(QString& error);

    friend class TWebPadNetwork;
    class TOutlet;
    // From the network thread, through fUiMailbox: a pad's connection, what it sent, and its
    // end. What the session makes of a resource goes back to the network thread.
    void PadOpened(quint64 channel, const QString& name);
    void PadClosed(quint64 channel);
    void Received(quint64 channel, quint32 request, const QString& hint, const QByteArray& bytes,
                  std::optional<TSceneAction> action, std::uint64_t number);
    void SetConnectedPads(int pads);

    TWebPadSettings fSettings;
    QPointer<TDrawingSession> fSession; // the desktop it belongs to may go first
    // The session's connection of each pad's channel.
    std::map<quint64, quint64> fConnections;
    // Tokens replaced before the network started: the one kept by an earlier run.
    QStringList fReplacedTokens;
    quint16 fPort = 0;
    int fPads = 0;
    QThread fThread;
    TLinkMailbox fNetworkMailbox;   // lives on fThread
    TLinkMailbox* const fUiMailbox; // a child of this object, so on its thread
    // Made and deleted on fThread; between the two, the UI thread only passes it on.
    TWebPadNetwork* fNetwork = nullptr;
};
