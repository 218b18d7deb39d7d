#include "mqttclient.h"

#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>

Q_LOGGING_CATEGORY(lcRoom, "quendel.room")

namespace {

void InitLibrary()
{
    // Never cleaned up: other clients may live until the process ends.
    static const bool initialised = [] { return mosquitto_lib_init() == MOSQ_ERR_SUCCESS; }();
    if (!initialised)
        qFatal("libmosquitto could not start");
}

// What a broker's refusal means for the next attempt: these it would refuse again.
bool RefusedForGood(int reason)
{
    switch (reason) {
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
    case MQTT_RC_CLIENTID_NOT_VALID:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case MQTT_RC_NOT_AUTHORIZED:
    case MQTT_RC_BANNED:
    case MQTT_RC_BAD_AUTHENTICATION_METHOD:
        return true;
    default:
        return false;
    }
}

// TLS 1.2 or later that trusts the certificates of `trustFile` (a CA's, or the broker's own,
// pinned), or the system's when there is none, and checks that the certificate names `host`.
// The file's certificates are trust anchors even when not self-signed: a pinned server
// certificate needs no chain above it.
QString SetUpTls(mosquitto* client, const QString& host, const QString& trustFile)
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
    if (!context)
        qFatal("OpenSSL could not make a TLS context");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* verify = SSL_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_flags(verify, X509_V_FLAG_PARTIAL_CHAIN);
    const QByteArray name = host.toUtf8();
    if (QHostAddress(host).isNull()
            ? X509_VERIFY_PARAM_set1_host(verify, name.constData(), size_t(name.size())) != 1
            : X509_VERIFY_PARAM_set1_ip_asc(verify, name.constData()) != 1)
        return QStringLiteral("the broker's name cannot be checked");
    if (trustFile.isEmpty()
            ? SSL_CTX_set_default_verify_paths(context.get()) != 1
            : SSL_CTX_load_verify_locations(context.get(), QFile::encodeName(trustFile).constData(),
                                            nullptr) != 1)
        return trustFile.isEmpty()
                   ? QStringLiteral("the system's certificates cannot be read")
                   : QStringLiteral("the trusted certificates cannot be read from %1")
                         .arg(trustFile);
    // libmosquitto takes its own reference and, without its defaults, uses the context as it is.
    if (mosquitto_void_option(client, MOSQ_OPT_SSL_CTX, context.get()) != MOSQ_ERR_SUCCESS ||
        mosquitto_int_option(client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS)
        return QStringLiteral("TLS cannot be set up");
    return {};
}

} // namespace

TMqttClient::TMqttClient(TMqttSettings settings, QObject* parent)
    : QObject(parent), fSettings(std::move(settings)), fNextRetry(fSettings.FirstRetry)
{
    InitLibrary();
    const QByteArray id = fSettings.ClientId.toUtf8();
    const bool cleanStart = fSettings.SessionExpiry.count() == 0;
    Q_ASSERT_X(cleanStart || !id.isEmpty(), "TMqttClient", "a persistent session needs a ClientId");
    fMosquitto = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), cleanStart, this);
    if (!fMosquitto)
        qFatal("libmosquitto could not make a client");
    mosquitto_int_option(fMosquitto, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A publish that follows the acknowledgement of a message just taken would otherwise wait
    // for the broker's delayed ACK of that one (Nagle): tens of milliseconds a stroke.
    mosquitto_int_option(fMosquitto, MOSQ_OPT_TCP_NODELAY, 1);
    const TMqttUrl& broker = fSettings.Broker;
    if (!broker.UserName.isEmpty())
        mosquitto_username_pw_set(fMosquitto, broker.UserName.toUtf8().constData(),
                                  broker.Password.isEmpty() ? nullptr
                                                            : broker.Password.toUtf8().constData());
    if (broker.Tls)
        fSetUpError = SetUpTls(fMosquitto, broker.Host, fSettings.TrustFile);

    mosquitto_connect_v5_callback_set(fMosquitto, &TMqttClient::OnConnect);
    mosquitto_disconnect_v5_callback_set(fMosquitto, &TMqttClient::OnDisconnect);
    mosquitto_subscribe_v5_callback_set(fMosquitto, &TMqttClient::OnSubscribe);
    mosquitto_publish_v5_callback_set(fMosquitto, &TMqttClient::OnPublish);
    mosquitto_message_v5_callback_set(fMosquitto, &TMqttClient::OnMessage);
    mosquitto_log_callback_set(fMosquitto, &TMqttClient::OnLog);

    fHousekeeping.setInterval(std::chrono::seconds(1));
    connect(&fHousekeeping, &QTimer::timeout, this,
            [this] { Serve(mosquitto_loop_misc(fMosquitto)); });
    fRetry.setSingleShot(true);
    connect(&fRetry, &QTimer::timeout, this, &TMqttClient::Attempt);
}

TMqttClient::~TMqttClient()
{
    Stop();
    mosquitto_destroy(fMosquitto);
}

void TMqttClient::Start()
{
    if (fState != EState::Idle)
        return;
    if (!fSetUpError.isEmpty()) {
        qCWarning(lcRoom).noquote()
            << "cannot connect to" << fSettings.Broker.ToDisplayString() << "-" << fSetUpError;
        Q_EMIT Disconnected(fSetUpError);
        return;
    }
    fFinal = false;
    fNextRetry = fSettings.FirstRetry;
    Attempt();
}

void TMqttClient::Stop()
{
    fRetry.stop();
    DropProbe();
    const EState state = std::exchange(fState, EState::Idle);
    if (state == EState::Connected) {
        // Sent at once, and libmosquitto reports the link down at once: Idle already, this is
        // no drop to recover from. A persistent session stays on the broker.
        mosquitto_disconnect_v5(fMosquitto, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        qCInfo(lcRoom).noquote() << "left" << fSettings.Broker.ToDisplayString();
    }
    Unwatch();
    fPendingSubscriptions.clear();
}

void TMqttClient::Subscribe(const QString& filter)
{
    if (!fFilters.contains(filter))
        fFilters.append(filter);
    if (fState == EState::Connected)
        SendSubscription(filter);
}

std::optional<int> TMqttClient::Publish(const QString& topic, const QByteArray& payload,
                                        bool retain)
{
    int messageId = 0;
    const int result =
        mosquitto_publish_v5(fMosquitto, &messageId, topic.toUtf8().constData(),
                             int(payload.size()), payload.constData(), 1, retain, nullptr);
    // A QoS 1 message is queued before libmosquitto tries to send it: without a connection, or
    // on one that fails as it writes (the broker shutting down, say), it keeps the message for
    // the next connection. Only a message it cannot take at all is refused.
    const bool linkFailed = result == MOSQ_ERR_NO_CONN || result == MOSQ_ERR_CONN_LOST ||
                            result == MOSQ_ERR_ERRNO || result == MOSQ_ERR_PROTOCOL ||
                            result == MOSQ_ERR_TLS;
    if (result != MOSQ_ERR_SUCCESS && !linkFailed) {
        qCWarning(lcRoom).noquote()
            << "cannot publish on" << topic << "-" << mosquitto_strerror(result);
        return std::nullopt;
    }
    Serve(MOSQ_ERR_SUCCESS);
    return messageId;
}

void TMqttClient::Attempt()
{
    fState = EState::Connecting;
    fRefusal.clear();
    fLastError.clear();
    qCInfo(lcRoom).noquote() << "connecting to" << fSettings.Broker.ToDisplayString();
    fProbe = new QTcpSocket(this);
    connect(fProbe, &QTcpSocket::connected, this, [this] {
        DropProbe();
        ConnectLibrary();
    });
    connect(fProbe, &QTcpSocket::errorOccurred, this, [this] {
        const QString reason = fProbe->errorString();
        DropProbe();
        LinkDown(reason);
    });
    fProbe->connectToHost(fSettings.Broker.Host, fSettings.Broker.Port);
}

void TMqttClient::DropProbe()
{
    if (!fProbe)
        return;
    fProbe->disconnect(this);
    fProbe->abort();
    fProbe->deleteLater();
    fProbe = nullptr;
}

void TMqttClient::ConnectLibrary()
{
    mosquitto_property* properties = nullptr;
    if (fSettings.SessionExpiry.count() > 0)
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     uint32_t(fSettings.SessionExpiry.count()));
    // The broker has just answered on its port: the TCP connect returns at once, and TLS and
    // MQTT go on through the notifiers. libmosquitto 2.0's non-blocking connects and its own
    // reconnect send CONNECT without properties, so without the session's expiry.
    const int result = mosquitto_connect_bind_v5(
        fMosquitto, fSettings.Broker.Host.toUtf8().constData(), fSettings.Broker.Port,
        int(fSettings.KeepAlive.count()), nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (result != MOSQ_ERR_SUCCESS) {
        LinkDown(ErrorText(result));
        return;
    }
    Watch();
}

void TMqttClient::Watch()
{
    // A new socket on every connection: new notifiers for it.
    const int socket = mosquitto_socket(fMosquitto);
    fRead = new QSocketNotifier(socket, QSocketNotifier::Read, this);
    connect(fRead, &QSocketNotifier::activated, this,
            [this] { Serve(mosquitto_loop_read(fMosquitto, 1)); });
    fWrite = new QSocketNotifier(socket, QSocketNotifier::Write, this);
    connect(fWrite, &QSocketNotifier::activated, this,
            [this] { Serve(mosquitto_loop_write(fMosquitto, 1)); });
    fHousekeeping.start();
    Serve(MOSQ_ERR_SUCCESS);
}

void TMqttClient::Unwatch()
{
    fHousekeeping.stop();
    // Possibly inside one of their own signals, and the socket may be closed already.
    for (QSocketNotifier* notifier : {fRead.data(), fWrite.data()}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    fRead = nullptr;
    fWrite = nullptr;
}

void TMqttClient::Serve(int result)
{
    if (!fRead)
        return; // no socket, or it went down inside libmosquitto's call
    if (result != MOSQ_ERR_SUCCESS) {
        LinkDown(ErrorText(result));
        return;
    }
    fWrite->setEnabled(mosquitto_want_write(fMosquitto));
}

void TMqttClient::LinkDown(const QString& reason)
{
    if (fState != EState::Connecting && fState != EState::Connected)
        return; // already down
    Unwatch();
    fPendingSubscriptions.clear();
    const QString why = fRefusal.isEmpty() ? reason : fRefusal;
    if (fFinal) {
        fState = EState::Idle;
        qCWarning(lcRoom).noquote() << "link to" << fSettings.Broker.ToDisplayString()
                                    << "refused:" << why << "- not trying again";
    } else {
        fState = EState::Waiting;
        qCInfo(lcRoom).noquote() << "link to" << fSettings.Broker.ToDisplayString()
                                 << "down:" << why << "- next attempt in" << fNextRetry.count()
                                 << "ms";
        fRetry.start(fNextRetry);
        fNextRetry = std::min(fNextRetry * 2, fSettings.MostRetry);
    }
    Q_EMIT Disconnected(why);
}

void TMqttClient::SendSubscription(const QString& filter)
{
    int messageId = 0;
    const int result =
        mosquitto_subscribe_v5(fMosquitto, &messageId, filter.toUtf8().constData(), 1, 0, nullptr);
    if (result != MOSQ_ERR_SUCCESS) {
        qCWarning(lcRoom).noquote()
            << "cannot subscribe to" << filter << "-" << mosquitto_strerror(result);
        return;
    }
    fPendingSubscriptions.insert(messageId, filter);
    Serve(MOSQ_ERR_SUCCESS);
}

QString TMqttClient::ErrorText(int result) const
{
    const QString text = QString::fromUtf8(mosquitto_strerror(result));
    return fLastError.isEmpty() ? text : text + QStringLiteral(" (") + fLastError + u')';
}

void TMqttClient::OnConnect(mosquitto*, void* self, int reason, int flags,
                            const mosquitto_property*)
{
    auto* client = static_cast<TMqttClient*>(self);
    if (reason != MQTT_RC_SUCCESS) {
        // libmosquitto closes the link next: LinkDown tells this reason.
        client->fRefusal = QStringLiteral("the broker refused the connection: ") +
                           QString::fromUtf8(mosquitto_reason_string(reason));
        client->fFinal = RefusedForGood(reason);
        return;
    }
    const bool sessionPresent = flags & 1;
    client->fState = EState::Connected;
    client->fNextRetry = client->fSettings.FirstRetry;
    qCInfo(lcRoom).noquote() << "connected to" << client->fSettings.Broker.ToDisplayString()
                             << (sessionPresent ? "(session kept)" : "(new session)");
    for (const QString& filter : std::as_const(client->fFilters))
        client->SendSubscription(filter);
    Q_EMIT client->Connected(sessionPresent);
}

void TMqttClient::OnDisconnect(mosquitto*, void* self, int reason, const mosquitto_property*)
{
    auto* client = static_cast<TMqttClient*>(self);
    // The broker's own reasons (a DISCONNECT it sent) are MQTT reason codes; the rest are
    // libmosquitto's errors.
    client->LinkDown(
        reason >= MQTT_RC_UNSPECIFIED
            ? QStringLiteral("the broker closed the link: ") +
                  QString::fromUtf8(mosquitto_reason_string(reason))
            : client->ErrorText(reason == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : reason));
}

void TMqttClient::OnSubscribe(mosquitto*, void* self, int messageId, int count, const int* granted,
                              const mosquitto_property*)
{
    auto* client = static_cast<TMqttClient*>(self);
    const QString filter = client->fPendingSubscriptions.take(messageId);
    if (filter.isEmpty())
        return;
    if (count < 1 || granted[0] >= MQTT_RC_UNSPECIFIED) {
        qCWarning(lcRoom).noquote()
            << "the broker refused the subscription to" << filter << "-"
            << mosquitto_reason_string(count < 1 ? MQTT_RC_UNSPECIFIED : granted[0]);
        return;
    }
    qCInfo(lcRoom).noquote() << "subscribed to" << filter;
    Q_EMIT client->Subscribed(filter);
}

void TMqttClient::OnPublish(mosquitto*, void* self, int messageId, int reason,
                            const mosquitto_property*)
{
    auto* client = static_cast<TMqttClient*>(self);
    if (reason >= MQTT_RC_UNSPECIFIED) {
        qCWarning(lcRoom).noquote()
            << "the broker refused message" << messageId << "-" << mosquitto_reason_string(reason);
        return;
    }
    Q_EMIT client->Delivered(messageId);
}

void TMqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                            const mosquitto_property*)
{
    auto* client = static_cast<TMqttClient*>(self);
    Q_EMIT client->MessageReceived(
        QString::fromUtf8(message->topic),
        QByteArray(static_cast<const char*>(message->payload), message->payloadlen),
        message->retain);
}

void TMqttClient::OnLog(mosquitto*, void* self, int level, const char* text)
{
    if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)))
        return;
    auto* client = static_cast<TMqttClient*>(self);
    if (level & MOSQ_LOG_ERR)
        client->fLastError = QString::fromUtf8(text);
    qCWarning(lcRoom).noquote() << "libmosquitto:" << text;
}
