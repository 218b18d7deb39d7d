#pragma once

// The one place that knows the bytes of the link: every frame and datagram of docs/protocol.md
// is encoded and decoded here, and nowhere else.

#include "linkbytebudget.h"
#include "linklimits.h"
#include "tetheringtypes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

class QIODevice;

// Requests have the top bit clear; the reply to request type T has type T | 0x80, or is a
// Refusal.
enum class TFrameType : quint8
{
    Hello = 0x01,
    Pair = 0x02,
    ConnectProfile = 0x03,
    ConnectBack = 0x04,
    Resource = 0x05,
    UnPair = 0x06,
    Shutdown = 0x07,
    HelloReply = 0x81,
    PairReply = 0x82,
    ConnectProfileReply = 0x83,
    ConnectBackReply = 0x84,
    ResourceAck = 0x85,
    UnPairAck = 0x86,
    ShutdownAck = 0x87,
    Refusal = 0xFF,
};

constexpr bool IsReply(TFrameType type)
{
    return static_cast<quint8>(type) & 0x80;
}
constexpr TFrameType ReplyTypeOf(TFrameType request)
{
    return static_cast<TFrameType>(static_cast<quint8>(request) | 0x80);
}

struct TFrame
{
    TFrameType Type = TFrameType::Hello;
    quint32 Seq = 0; // a reply carries the sequence number of its request
    QByteArray Payload;
};

// A request, a reply or a Refusal, as the frame's type byte says.
bool IsKnownFrameType(quint8 type);
QByteArray EncodeFrame(const TFrame& frame);

// Cuts frames out of a byte stream, taking from the device only the bytes it has, so that its
// buffer grows as bytes arrive, never ahead of them. A frame's length is checked against the cap
// before any of its payload is read; a frame beyond the reader's own share
// (LinkLimits::FrameShareBytes) is read only once its length is taken from the budget (when there
// is one), and waits until it can be.
class TFrameReader
{
public:
    enum class TResult
    {
        NeedMore,
        Waiting, // for the budget: try again when it frees bytes
        Frame,
        Error,
    };

    explicit TFrameReader(qsizetype maxPayload, TByteBudget* budget = nullptr)
        : fMaxPayload(maxPayload), fBudget(budget)
    {}
    ~TFrameReader() { Release(); }
    TFrameReader(const TFrameReader&) = delete;
    TFrameReader& operator=(const TFrameReader&) = delete;
    void SetMaxPayload(qsizetype maxPayload) { fMaxPayload = maxPayload; }
    // Whose bytes the budget counts them as.
    void SetHolder(const QHostAddress& holder) { fHolder = holder; }

    TResult Next(QIODevice& device, TFrame& frame, QString& error);
    // Bytes of a frame begun but not finished; non-zero when a connection ends mid-frame.
    qsizetype PendingBytes() const { return fHeader.size() + fPayload.size(); }
    // Called once every LinkLimits::FrameProgressPeriod: true when a frame was being read at the
    // last call and since then none was finished and fewer than LinkLimits::MinFrameProgressBytes
    // came. `heldBack`: the reader's owner did not read meanwhile, which is no fault of the peer.
    bool Stalled(bool heldBack);

private:
    void Release();

    qsizetype fMaxPayload;
    TByteBudget* fBudget;
    QHostAddress fHolder;
    QByteArray fHeader;
    QByteArray fPayload;
    TFrame fFrame;
    qsizetype fPayloadLength = -1;
    bool fAdmitted = false; // the frame at hand may be read: it fits in the share or the budget
    qsizetype fTaken = 0;   // from the budget, for the frame at hand
    // Progress: bytes and frames read so far, and as the last Stalled() saw them.
    qint64 fBytesRead = 0, fFramesRead = 0;
    qint64 fCheckedBytes = 0, fCheckedFrames = 0;
    bool fWasReading = false;
};

// Frame payloads. Decoders return nothing and say why when the bytes are not exactly one
// well-formed payload.
struct THello
{
    QUuid ManagerId;
    quint16 Port = 0; // where the sender accepts connections
    QByteArray Nonce;
    QByteArray Salt; // the sender's: a key for proofs to it is derived with it
    QString ManagerText;
};

struct TProfileRequest // ConnectProfile and ConnectBack
{
    QUuid FromProfile; // the sender's profile
    QUuid ToProfile;   // the receiver's profile
};

struct TResourceMessage
{
    TResourceKind Kind = TResourceKind::Stream;
    QString Hint;
    QByteArray Value;
};

enum class TRefusalCode : quint8
{
    Malformed = 1, // also a Hello of another version; 2 is not used
    BadPassword = 3,
    NotPaired = 4,
    UnknownProfile = 5,
    BackConnectionFailed = 6,
    Unexpected = 7,
    Busy = 8, // a limit of the receiver was reached; trying later may work
};

struct TRefusal
{
    TRefusalCode Code = TRefusalCode::Malformed;
    QString Text;
};

// The first request of a connection and its reply start with a proof; the body follows.
struct TProven
{
    QByteArray Proof;
    QByteArray Body;
};

namespace LinkWire {

QByteArray EncodeHello(const THello& hello);
std::optional<THello> DecodeHello(const QByteArray& payload, QString& error);

QByteArray EncodeProven(const QByteArray& proof, const QByteArray& body);
std::optional<TProven> DecodeProven(const QByteArray& payload, QString& error);

// Pair and PairReply bodies: the sender's profiles (their manager is the Hello's).
QByteArray EncodeProfiles(const QList<TTetheringProfileInfo>& profiles);
std::optional<QList<TTetheringProfileInfo>> DecodeProfiles(const QByteArray& body,
                                                           const QUuid& managerId, QString& error);

QByteArray EncodeProfileRequest(const TProfileRequest& request);
std::optional<TProfileRequest> DecodeProfileRequest(const QByteArray& body, QString& error);

QByteArray EncodeResource(const TResourceMessage& resource);
std::optional<TResourceMessage> DecodeResource(const QByteArray& payload, QString& error);

QByteArray EncodeRefusal(const TRefusal& refusal);
std::optional<TRefusal> DecodeRefusal(const QByteArray& payload, QString& error);

// ETetheringError naming `what` when a text does not fit its cap.
void RequireName(const QString& text, const char* what);
void RequireHint(const QString& text);
void RequireDisplayName(const QString& text);

} // namespace LinkWire

// Discovery datagrams: a Probe asks every manager to answer; an Announce is the answer.
enum class TDatagramType : quint8
{
    Probe = 1,
    Announce = 2,
    DisplayName = 3, // follows an Announce: the name a person knows the manager by
};

struct TDatagram
{
    TDatagramType Type = TDatagramType::Probe;
    QUuid ManagerId;
    // Announce only:
    quint16 Port = 0;
    QString ManagerText;
    QList<TTetheringProfileInfo> Profiles;
    // DisplayName only:
    QString DisplayName;
};

namespace LinkWire {

QByteArray EncodeDatagram(const TDatagram& datagram);
std::optional<TDatagram> DecodeDatagram(const QByteArray& bytes, QString& error);

} // namespace LinkWire
