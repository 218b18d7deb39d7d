#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A real Debian mosquitto on free loopback ports, with TLS (a throwaway CA and a server
// certificate made with OpenSSL in a temporary folder), a password file and persistence. It can
// be stopped or killed and started again on the same port, keeping what it saved.
class TMosquittoBroker
{
public:
    static constexpr char UserName[] = "room";
    static constexpr char Password[] = "right horse@battery";

    // Makes the certificates and the configuration, and starts the broker; IsRunning() says
    // whether all went well.
    TMosquittoBroker();
    ~TMosquittoBroker();

    // Starts the broker and waits until it listens.
    bool Start();
    // SIGTERM, as a service restart: the broker saves its sessions and retained messages.
    void Stop();
    // SIGKILL: the broker saves nothing.
    void Kill();
    bool IsRunning() const { return fProcess.state() == QProcess::Running; }

    quint16 Port() const { return fPort; }
    // mqtts://USER:PASSWORD@127.0.0.1:PORT
    QString Url(const QString& password = QString::fromLatin1(Password)) const;
    // mqtt://USER:PASSWORD@127.0.0.1:PORT, a listener without TLS (same users).
    QString PlainUrl() const;
    QString CaFile() const { return Path("ca.pem"); }
    QString ServerCertificateFile() const { return Path("server.pem"); }
    // A CA that signed nothing the broker has.
    QString OtherCaFile() const { return Path("other-ca.pem"); }
    // A certificate for the same names as the broker's, not the broker's.
    QString OtherServerCertificateFile() const { return Path("other-server.pem"); }
    // What the broker wrote, for a failure's message.
    QString Log() const { return QString::fromUtf8(fLog); }

private:
    QString Path(const char* name) const { return fFolder.filePath(QLatin1String(name)); }
    bool Run(const QString& program, const QStringList& arguments);
    bool MakeFiles();

    QTemporaryDir fFolder;
    quint16 fPort = 0;
    quint16 fPlainPort = 0;
    QProcess fProcess;
    QByteArray fLog;
};
