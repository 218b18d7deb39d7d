#pragma once

#include "tetheringmanager.h"

#include <QObject>

// An application's end of profile connections: it publishes a text and a group, accepts
// connections from (or connects to) profiles of paired managers, and sends and receives
// resources over them. Setting Manager registers it, which enables the manager.
class TTetheringAppProfile : public QObject
{
    Q_OBJECT

public:
    explicit TTetheringAppProfile(QObject* parent = nullptr);
    ~TTetheringAppProfile() override;

    // Text and Group are published; at most 48 bytes of UTF-8 each (ETetheringError otherwise).
    // Set them before the manager.
    QString Text() const;
    void SetText(const QString& text);
    QString Group() const;
    void SetGroup(const QString& group);
    TTetheringManager* Manager() const { return fManager; }
    void SetManager(TTetheringManager* manager);
    QUuid Identifier() const { return fId; }
    // A new profile has a random identifier; one that is to be the same sender across runs
    // (docs/protocol.md 7.4) keeps one of its own. Set it before the manager.
    void SetIdentifier(const QUuid& id) { fId = id; }
    TTetheringProfileInfo Info() const;

    // Connects to a profile of a paired manager, which connects back; true once both
    // connections are up, false (logged) otherwise.
    bool Connect(const TTetheringProfileInfo& remote,
                 std::chrono::milliseconds timeout = TetheringTimeouts::Handshake);
    // The same, saying why it failed: a refusal's code and text, or what went wrong.
    TLinkResult ConnectProfile(const TTetheringProfileInfo& remote,
                               std::chrono::milliseconds timeout = TetheringTimeouts::Handshake);
    // Without waiting: `done` runs on the thread of `context`, unless the context went first.
    void ConnectAsync(const TTetheringProfileInfo& remote, QObject* context,
                      std::function<void(const TLinkResult&)> done,
                      std::chrono::milliseconds timeout = TetheringTimeouts::Handshake);
    void Disconnect(const TTetheringProfileInfo& remote);
    bool IsConnected(const TTetheringProfileInfo& remote) const;

    // Send one resource and wait for its acknowledgement: true when it came. ETetheringError
    // when the profile is not connected or the description is over 255 bytes of UTF-8.
    bool SendString(const TTetheringProfileInfo& remote, const QString& description,
                    const QString& value); // waits at most TetheringTimeouts::StringAck
    bool SendStream(const TTetheringProfileInfo& remote, const QString& description,
                    const QByteArray& bytes,
                    std::chrono::milliseconds timeout = TetheringTimeouts::StreamAck);
    // Without waiting: `done` gets whether the acknowledgement came, on the thread of
    // `context`. Throws as SendStream does.
    void SendStreamAsync(const TTetheringProfileInfo& remote, const QString& description,
                         const QByteArray& bytes, QObject* context,
                         std::function<void(const bool&)> done,
                         std::chrono::milliseconds timeout = TetheringTimeouts::StreamAck);

    // A remote profile connected to this one and this side's connection back is up. Runs on
    // the link's handler thread, not the UI thread, so it must touch no widget; the peer's
    // resources on it wait until the handler returns. Once per new connection.
    TTetheringEvent<const TTetheringProfileInfo&> OnAfterConnectProfile;
    // A resource arrived, already acknowledged. The resource lives until the handler returns.
    TTetheringEvent<const TRemoteResource&> OnResourceReceived;
    // A profile connection that was up went away (either side closed it, or it dropped). On the
    // thread resource events use.
    TTetheringEvent<const TTetheringProfileInfo&> OnDisconnectProfile;

private:
    friend class TTetheringManager;
    TTetheringManager& ConnectedManager() const;

    QUuid fId;
    TTetheringManager* fManager = nullptr;
    mutable std::mutex fMutex;
    QString fText = TetheringDefaults::ProfileText;
    QString fGroup;
};
