// The sender's side of the session: what it numbers, keeps and sends on each "Session".
#include "senderlog.h"

#include "sceneactions.h"
#include "uScene.h"

#include <gtest/gtest.h>

#include <variant>

namespace {

using TState = SessionMessages::TSessionState;

TDrawingId drawing(char fill)
{
    // Dereferencing is sound because the array has exactly the size an id needs. Different fill
    // bytes give different drawings.
    return *TDrawingId::FromBytes(QByteArray(TDrawingId::Size, fill));
}

// Actions told apart by their width; `clear` by its type.
QByteArray action(std::uint64_t width)
{
    // The log works on encoded actions, so entries are compared byte for byte and each test action
    // needs its own width.
    return EncodeAction(Control(saPenWidth, width));
}
const QByteArray kClear = EncodeAction(Control(saClear));

using TEntries = std::vector<TSenderLog::TEntry>;

// A step and what it must give: an action added (sent at once or not), a "Session" with what it
// asks to send, or a drop of the connection.
struct TAdd
{
    QByteArray Action;
    // Empty when the action is only kept because no session is open. Otherwise it is the number
    // the action goes out under.
    std::optional<std::uint64_t> SentAs;
};
struct TJoinStep
{
    // In order: the drawing's id, the sender's index, the highest number held of this sender, and
    // the number up to which a clear has wiped its actions.
    TState State;
    TEntries Sent;
    bool WipedByOthers = false;
};
struct TLeave
{};
using TStep = std::variant<TAdd, TJoinStep, TLeave>;

struct TCase
{
    const char* Name;
    std::vector<TStep> Steps;
    TEntries Kept; // the log at the end
};

TEST(SenderLog, SendsWhatEachSessionAsksFor)
{
    const TDrawingId d1 = drawing(1);
    const TDrawingId d2 = drawing(2);
    const QByteArray a = action(1), b = action(2), c = action(3), d = action(4);
    // Numbering goes on from what the desktop holds: with 3 held, two waiting actions become 4 and
    // 5. A new drawing id renumbers what is kept, so after a restart that holds 7, action 1
    // becomes 8. A wipe up to 2 drops entries 1 and 2. It is news only if the sender's own clear
    // was not among them, and only the first time it is told.
    const TCase cases[] = {
        {"a fresh sender numbers on after what the desktop holds of it",
         {TJoinStep{{d1, 1, 5, 0}, {}}, TAdd{a, 6}, TAdd{b, 7}},
         {{6, a}, {7, b}}},
        {"actions made before the first session go with it, numbered after what is held",
         {TAdd{a, {}}, TAdd{b, {}}, TJoinStep{{d1, 1, 3, 0}, {{4, a}, {5, b}}}, TAdd{c, 6}},
         {{4, a}, {5, b}, {6, c}}},
        {"after a drop, only what the desktop does not hold goes, once",
         {TJoinStep{{d1, 1, 0, 0}, {}}, TAdd{a, 1}, TAdd{b, 2}, TAdd{c, 3}, TLeave{}, TAdd{d, {}},
          TJoinStep{{d1, 1, 2, 0}, {{3, c}, {4, d}}}},
         {{1, a}, {2, b}, {3, c}, {4, d}}},
        {"a session on the same connection leaves out what this connection sent",
         {TJoinStep{{d1, 1, 0, 0}, {}}, TAdd{a, 1}, TAdd{b, 2}, TAdd{c, 3},
          TJoinStep{{d1, 1, 1, 0}, {}}},
         {{1, a}, {2, b}, {3, c}}},
        {"a restarted desktop gets everything again, numbered from 1",
         {TJoinStep{{d1, 1, 0, 0}, {}}, TAdd{a, 1}, TAdd{b, 2}, TLeave{}, TAdd{c, {}},
          TJoinStep{{d2, 3, 0, 0}, {{1, a}, {2, b}, {3, c}}}, TAdd{d, 4}},
         {{1, a}, {2, b}, {3, c}, {4, d}}},
        {"a restarted desktop that holds some of the sender's newer actions",
         {TJoinStep{{d1, 1, 0, 0}, {}}, TAdd{a, 1}, TLeave{}, TJoinStep{{d2, 2, 7, 0}, {{8, a}}}},
         {{8, a}}},
        {"the sender's own clear drops what it wiped and is no news",
         {TJoinStep{{d1, 1, 0, 0}, {}}, TAdd{a, 1}, TAdd{kClear, 2}, TAdd{b, 3},
          TJoinStep{{d1, 1, 2, 2}, {}, false}},
         {{3, b}}},
        {"another's clear wipes the sender's drawing",
         {TJoinStep{{d1, 1, 0, 0}, {}}, TAdd{a, 1}, TAdd{b, 2}, TJoinStep{{d1, 1, 2, 2}, {}, true},
          TJoinStep{{d1, 1, 2, 2}, {}, false}},
         {}},
        {"a clear while the sender was away: what it wiped is not sent again",
         {TJoinStep{{d1, 1, 0, 0}, {}}, TAdd{a, 1}, TAdd{b, 2}, TLeave{}, TAdd{c, {}},
          TJoinStep{{d1, 1, 2, 2}, {{3, c}}, true}},
         {{3, c}}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        // Every case starts with an empty log that has not joined, so the first join step decides
        // the numbering.
        TSenderLog log;
        for (std::size_t i = 0; i < test.Steps.size(); ++i) {
            SCOPED_TRACE(i);
            const TStep& step = test.Steps[i];
            if (const auto* add = std::get_if<TAdd>(&step)) {
                // Add keeps the action in either state and hands back an entry only when it should
                // be sent right away.
                const std::optional<TSenderLog::TEntry> sent = log.Add(add->Action);
                EXPECT_EQ(sent.has_value(), add->SentAs.has_value());
                if (sent && add->SentAs) {
                    EXPECT_EQ(*sent, (TSenderLog::TEntry{*add->SentAs, add->Action}));
                }
            } else if (const auto* join = std::get_if<TJoinStep>(&step)) {
                // The answer leaves out what this connection has already sent, even if the desktop
                // does not yet count it as held: it may still be on its way.
                const TSenderLog::TJoin joined = log.Join(join->State);
                EXPECT_EQ(joined.Send, join->Sent);
                EXPECT_EQ(joined.WipedByOthers, join->WipedByOthers);
                EXPECT_TRUE(log.IsOpen());
                EXPECT_EQ(log.Drawing(), join->State.DrawingId);
            } else {
                // Leaving closes the session but keeps the entries, so the next join can work out
                // what went missing.
                log.Leave();
                EXPECT_FALSE(log.IsOpen());
            }
        }
        // Entries the desktop holds stay in the log too, because a restarted desktop holds nothing
        // and needs them again. Only a wipe removes them.
        EXPECT_EQ(TEntries(log.Entries().begin(), log.Entries().end()), test.Kept);
    }
}

TEST(SenderLog, TheLaserIsNeverLogged)
{
    const TSceneAction laser{saLaser, 0, {{0.5f, 0.5f}}, 1};
    // The question is put to the encoded bytes, the form in which actions reach the log. The loop
    // below covers the other kinds, clear and undo included, since they must be numbered in
    // sequence with the strokes.
    EXPECT_FALSE(TSenderLog::IsLogged(EncodeAction(laser)));
    for (const TSceneActionType type :
         {saBackColor, saFreehand, saStrokeColor, saClear, saUndo, saPenWidth, saInk, saEraser})
        EXPECT_TRUE(TSenderLog::IsLogged(EncodeAction(Control(type)))) << int(type);
}

} // namespace
