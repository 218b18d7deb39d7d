/*
 * Sets up and runs a private mosquitto for a test, with its own certificates, password file and
 * configuration in one folder. The constructor picks two ports, writes the files and starts the
 * broker; if a step fails it just leaves the broker not running, so callers check IsRunning. The
 * output of the broker and of failed tools gathers in fLog, which Start also searches to learn
 * that the broker is ready. Ports and files stay the same across Stop, Kill and Start, so clients
 * can come back to the same address.
 */
#include "mosquittobroker.h"

#include "linktestsupport.h"

#include <QFile>
#include <QTcpServer>
#include <QUrl>

#include <unistd.h>

namespace {

// Lets the system choose a port, which is released again when the server goes out of scope.
// Returns 0 on failure, and the constructor then starts nothing.
quint16 FreeLoopbackPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0;
}

// A P-256 key, as for a real broker, made fast.
const QStringList NewKey = {
    QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
    QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
const QString BrokerNames = QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost");

} // namespace

TMosquittoBroker::TMosquittoBroker()
{
    // The configuration sends the log to stderr; merging the channels lets readAll pick it up.
    fProcess.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&fProcess, &QProcess::readyRead, [this] { fLog += fProcess.readAll(); });
    fPort = FreeLoopbackPort();
    fPlainPort = FreeLoopbackPort();
    // Both ports are written into the configuration, so they must be known before MakeFiles runs.
    if (fFolder.isValid() && fPort != 0 && fPlainPort != 0 && MakeFiles())
        Start();
}

TMosquittoBroker::~TMosquittoBroker()
{
    Kill();
}

bool TMosquittoBroker::Run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The tools get relative names such as server.key, which land in the folder because of this.
    process.setWorkingDirectory(fFolder.path());
    process.start(program, arguments);
    // A program that cannot be started makes waitForFinished return false, so it fails here like a
    // timeout or a non-zero exit code.
    const bool done = process.waitForFinished(30000) &&
                      process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!done)
        fLog += program.toUtf8() + ": " + process.readAll();
    return done;
}

bool TMosquittoBroker::MakeFiles()
{
    const QString openssl = QStringLiteral("openssl");
    const auto selfSigned = [&](const QString& name, const QString& subject,
                                const QStringList& extra) {
        return Run(openssl,
                   QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + NewKey +
                       QStringList{QStringLiteral("-days"), QStringLiteral("2"),
                                   QStringLiteral("-subj"), subject, QStringLiteral("-keyout"),
                                   name + ".key", QStringLiteral("-out"), name + ".pem"} +
                       extra);
    };
    // The order matters: server.csr is signed with ca.pem and ca.key, which the first step makes.
    // The two CAs share a subject but not a key, so only the signature tells them apart. Without
    // copy_extensions the signed certificate would lose the names asked for in the request.
    const bool certificates =
        selfSigned(QStringLiteral("ca"), QStringLiteral("/CN=Quendel room test CA"), {}) &&
        selfSigned(QStringLiteral("other-ca"), QStringLiteral("/CN=Quendel room test CA"), {}) &&
        selfSigned(QStringLiteral("other-server"), QStringLiteral("/CN=localhost"),
                   {QStringLiteral("-addext"), BrokerNames}) &&
        Run(openssl, QStringList{QStringLiteral("req")} + NewKey +
                         QStringList{QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                                     QStringLiteral("-addext"), BrokerNames,
                                     QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                     QStringLiteral("-out"), QStringLiteral("server.csr")}) &&
        Run(openssl,
            {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
             QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
             QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
             QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-copy_extensions"),
             QStringLiteral("copy"), QStringLiteral("-out"), QStringLiteral("server.pem")});
    // Here -c creates the file and -b takes the password from the arguments instead of prompting
    // for it.
    if (!certificates || !Run(QStringLiteral("mosquitto_passwd"),
                              {QStringLiteral("-c"), QStringLiteral("-b"), Path("passwords"),
                               QString::fromLatin1(UserName), QString::fromLatin1(Password)}))
        return false;

    // In the text below, arg fills the lowest-numbered marker left, not the first one: %1 is the
    // TLS port, %2 to %6 are the five paths, and %7, though it stands first, is filled last with
    // the plain port.
    QFile configuration(Path("mosquitto.conf"));
    if (!configuration.open(QIODevice::WriteOnly))
        return false;
    // Run as root, mosquitto would otherwise become the "mosquitto" user, who cannot read here.
    const QByteArray user = getuid() == 0 ? "user root\n" : "";
    // The TLS files belong to the listener above them: the plain one comes first.
    configuration.write(QStringLiteral("listener %7 127.0.0.1\n"
                                       "listener %1 127.0.0.1\n"
                                       "cafile %2\ncertfile %3\nkeyfile %4\n"
                                       "allow_anonymous false\npassword_file %5\n"
                                       "persistence true\npersistence_location %6/\n"
                                       "max_queued_messages 100000\n"
                                       "log_dest stderr\nlog_type all\n")
                            .arg(fPort)
                            .arg(CaFile(), ServerCertificateFile(), Path("server.key"),
                                 Path("passwords"), fFolder.path())
                            .arg(fPlainPort)
                            .toUtf8() +
                        user);
    // The configuration is flushed and closed on return, before the constructor calls Start.
    return true;
}

bool TMosquittoBroker::Start()
{
    if (IsRunning())
        return true;
    // The log keeps the output of earlier runs, each with its own " running" line. Searching from
    // this offset finds only the line of the new run.
    const qsizetype logged = fLog.size();
    fProcess.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), Path("mosquitto.conf")});
    // "mosquitto version 2.0.11 running" comes once the listener is open.
    return WaitUntil([&] {
               // Also ends the wait when the process has died, for example over a bad
               // configuration; IsRunning then tells the two outcomes apart.
               return fProcess.state() == QProcess::NotRunning ||
                      fLog.indexOf(" running", logged) >= 0;
           }) &&
           IsRunning();
}

// On Unix this sends SIGTERM, on which mosquitto saves its persistent state, so sessions and
// retained messages are there after the next Start.
void TMosquittoBroker::Stop()
{
    fProcess.terminate();
    fProcess.waitForFinished(10000);
}

// The broker gets no chance to save here: state since its last save is lost, as in a crash.
void TMosquittoBroker::Kill()
{
    fProcess.kill();
    fProcess.waitForFinished(10000);
}

// The password is a parameter so that a test can also ask for a URL the broker will refuse.
QString TMosquittoBroker::Url(const QString& password) const
{
    return QStringLiteral("mqtts://%1:%2@127.0.0.1:%3")
        .arg(QString::fromLatin1(UserName), QString::fromLatin1(QUrl::toPercentEncoding(password)))
        .arg(fPort);
}

// The plain listener wants the name and password too: the password settings hold for the whole
// broker unless they are made per listener.
QString TMosquittoBroker::PlainUrl() const
{
    return QStringLiteral("mqtt://%1:%2@127.0.0.1:%3")
        .arg(QString::fromLatin1(UserName),
             QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(Password))))
        .arg(fPlainPort);
}
