#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QSocketNotifier;

// Listens on a TCP port of every IPv4 address and hands over each accepted descriptor, on the
// thread it lives on. It keeps accepting through file-descriptor exhaustion: when accept() fails
// for want of descriptors (EMFILE, ENFILE), the connection stays in the kernel's backlog, so the
// listener stops watching for a while, with one log line, and tries again every
// TetheringTimeouts::AcceptRetry until a connection is accepted. (QTcpServer instead wakes for that
// connection again and again, or stops accepting for good, depending on the errors before.)
class TTcpListener final : public QObject
{
public:
    using TOnAccepted = std::function<void(qintptr descriptor)>;

    // `name` says in the log whose listener it is.
    TTcpListener(QString name, TOnAccepted onAccepted, QObject* parent);
    ~TTcpListener() override;

    bool Listen(quint16 port, int backlog);
    bool IsListening() const { return fDescriptor >= 0; }
    quint16 Port() const { return fPort; }
    QString ErrorString() const { return fError; }

private:
    void Accept();
    void Pause(int error);

    const QString fName;
    const TOnAccepted fOnAccepted;
    int fDescriptor = -1;
    quint16 fPort = 0;
    QString fError;
    QSocketNotifier* fNotifier = nullptr;
    QTimer fRetry;
    bool fPaused = false;
};
