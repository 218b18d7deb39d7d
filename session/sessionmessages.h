#pragma once

#include "sessionids.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// The bytes of the session's messages (docs/protocol.md, 7.4), written and read here only. Every
// integer is little-endian. Each decoder takes the resource's whole value and refuses, with why,
// a value of the wrong size; the actions they carry are read by the action decoder.
namespace SessionMessages {

// "Session", desktop to sender: what the desktop holds of the sender's actions in this drawing.
struct TSessionState
{
    TDrawingId DrawingId;
    // The sender's index in this drawing; 0 is nobody.
    std::uint32_t SenderIndex = 0;
    // The desktop holds the sender's actions 1..Held; those up to Cleared were wiped by a clear.
    std::uint64_t Held = 0;
    std::uint64_t Cleared = 0;

    bool operator==(const TSessionState&) const = default;
};
inline constexpr qsizetype SessionSize = TDrawingId::Size + 4 + 8 + 8;
QByteArray EncodeSession(const TSessionState& state);
std::optional<TSessionState> DecodeSession(const QByteArray& bytes, QString& error);

// "Join", web page to desktop: the id the page presents, which names it as a sender.
inline constexpr qsizetype JoinSize = 16;
QByteArray EncodeJoin(const QByteArray& presented);
// The presented id.
std::optional<QByteArray> DecodeJoin(const QByteArray& bytes, QString& error);

// An action that travels with a number, in a message of its own. Bytes holds the whole message
// (shared, never copied) and the action starts at ActionAt, so that a large stroke is decoded
// straight from where it arrived.
struct TNumberedAction
{
    std::uint32_t SenderIndex = 0; // "Mirror" only
    std::uint64_t Number = 0;
    QByteArray Bytes;
    qsizetype ActionAt = 0;
};

// "NumberedUpdate", sender to desktop: the sender's action `number` (from 1), then the action.
inline constexpr qsizetype NumberedUpdateHeaderSize = 8;
QByteArray EncodeNumberedUpdate(std::uint64_t number, const QByteArray& action);
std::optional<TNumberedAction> DecodeNumberedUpdate(const QByteArray& bytes, QString& error);

// "Follow", sender to desktop: no bytes.
QByteArray EncodeFollow();
bool DecodeFollow(const QByteArray& bytes, QString& error);

// "Mirror", desktop to follower: the sender's index (0: the desktop's own, a snapshot), the
// action's number (0: unnumbered), then a plain action.
inline constexpr qsizetype MirrorHeaderSize = 12;
QByteArray EncodeMirror(std::uint32_t senderIndex, std::uint64_t number, const QByteArray& action);
std::optional<TNumberedAction> DecodeMirror(const QByteArray& bytes, QString& error);

} // namespace SessionMessages
