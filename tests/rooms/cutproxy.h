#pragma once

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A TCP relay on a free loopback port to another loopback port, whose every connection can be
// cut at once, and that then refuses new ones until it is opened again: a desktop's network
// going away and coming back, while everyone else keeps the broker.
class TCutProxy
{
public:
    explicit TCutProxy(quint16 targetPort);
    ~TCutProxy();

    quint16 Port() const { return fPort; }
    // Closes every relayed connection and stops listening.
    void Cut();
    // Listens again on the same port.
    bool Open();

private:
    void Relay();

    const quint16 fTargetPort;
    quint16 fPort = 0;
    QTcpServer fServer;
    QList<QPointer<QTcpSocket>> fSockets;
};
