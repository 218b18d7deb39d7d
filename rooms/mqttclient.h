#pragma once

#include "mqtturl.h"

#include <QHash>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <optional>

class QSocketNotifier;
class QTcpSocket;
struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

Q_DECLARE_LOGGING_CATEGORY(lcRoom)

struct TMqttSettings
{
    TMqttUrl Broker;
    // The broker knows a persistent session by it; empty: the broker names the client.
    QString ClientId;
    // A PEM file of the certificates trusted for the broker: its CA, or its own certificate
    // (pinned). Empty: the system's CAs.
    QString TrustFile;
    // Above zero: a persistent session (clean start off) that the broker keeps this long after
    // the link drops, with the subscriptions and the QoS 1 messages that came meanwhile. Needs a
    // ClientId.
    std::chrono::seconds SessionExpiry{0};
    std::chrono::seconds KeepAlive{30};
    // After a failed attempt or a drop, the next attempt waits this long, doubling up to the most.
    std::chrono::milliseconds FirstRetry{500};
    std::chrono::milliseconds MostRetry{10000};
};

// A client of an MQTT 5 broker (libmosquitto) on the event loop of the thread that owns it: its
// socket is watched with notifiers, its timers are Qt's, its callbacks become signals. Messages
// go both ways at QoS 1. Once started it keeps the link up, trying again with back-off after a
// failure or a drop, and renews its subscriptions on every connection, until stopped or refused
// for good (wrong credentials, not authorised, banned). Its signals come from inside libmosquitto:
// a slot that wants the client gone uses deleteLater().
class TMqttClient : public QObject
{
    Q_OBJECT

public:
    enum class EState
    {
        Idle,       // not started, stopped, or refused for good
        Connecting, // an attempt runs
        Connected,
        Waiting, // for the next attempt
    };

    explicit TMqttClient(TMqttSettings settings, QObject* parent = nullptr);
    ~TMqttClient() override;

    void Start();
    // Leaves the broker cleanly (a persistent session stays there) and stops trying.
    void Stop();
    EState State() const { return fState; }

    // Kept: subscribed now if connected, and again on every connection.
    void Subscribe(const QString& filter);
    // Queued at QoS 1: sent now if connected, else on the next connection. Returns the
    // message's id (see Delivered), or nothing when libmosquitto refuses it (a bad topic).
    std::optional<int> Publish(const QString& topic, const QByteArray& payload,
                               bool retain = false);

Q_SIGNALS:
    void Connected(bool sessionPresent);
    // A connection, or an attempt at one, ended; `reason` says why, for people. Stop() tells
    // nothing.
    void Disconnected(const QString& reason);
    void Subscribed(const QString& filter);
    // The broker has taken the message of this id.
    void Delivered(int messageId);
    void MessageReceived(const QString& topic, const QByteArray& payload, bool retained);

private:
    void Attempt();
    void DropProbe();
    void ConnectLibrary();
    void Watch();
    void Unwatch();
    void Serve(int result);
    void LinkDown(const QString& reason);
    void SendSubscription(const QString& filter);
    QString ErrorText(int result) const;

    static void OnConnect(mosquitto*, void* self, int reason, int flags, const mosquitto_property*);
    static void OnDisconnect(mosquitto*, void* self, int reason, const mosquitto_property*);
    static void OnSubscribe(mosquitto*, void* self, int messageId, int count, const int* granted,
                            const mosquitto_property*);
    static void OnPublish(mosquitto*, void* self, int messageId, int reason,
                          const mosquitto_property*);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const mosquitto_property*);
    static void OnLog(mosquitto*, void* self, int level, const char* text);

    const TMqttSettings fSettings;
    mosquitto* fMosquitto = nullptr;
    EState fState = EState::Idle;
    // Reaches the broker's port before libmosquitto connects: its connect blocks until the
    // broker answers, which must never stall this thread.
    QPointer<QTcpSocket> fProbe;
    QPointer<QSocketNotifier> fRead;
    QPointer<QSocketNotifier> fWrite;
    QTimer fHousekeeping; // keep-alive and retries inside libmosquitto
    QTimer fRetry;
    std::chrono::milliseconds fNextRetry;
    QStringList fFilters;
    QHash<int, QString> fPendingSubscriptions; // by message id
    QString fRefusal;    // the broker's answer to this connection, when it said no
    bool fFinal = false; // the broker refused in a way retrying cannot mend
    QString fLastError;  // libmosquitto's last error line, naming what TLS disliked
    QString fSetUpError; // why TLS could not be set up, if it could not
};
