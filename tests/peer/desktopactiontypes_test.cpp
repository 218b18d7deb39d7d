// Actions made to fit the types a desktop draws: an older desktop gets ink as freehand and no
// eraser or laser, and its undo still takes back what the sender meant.
#include "desktopactiontypes.h"
#include "uScene.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

QByteArray control(TSceneActionType type, std::uint64_t data = 0)
{
    // The data word holds whatever the type needs, such as the width for saPenWidth. There are no
    // points, so the count is 0.
    return EncodeAction({type, data, {}, 0});
}

QByteArray stroke(TSceneActionType type, std::uint64_t flags, std::vector<TPointF> points,
                  std::vector<float> pressures = {})
{
    TSceneAction action{type, flags, std::move(points), 0, std::move(pressures)};
    // The count is taken from the action, because the parameter has already been moved from. It
    // must match the points, as the encoded stream carries it ahead of them.
    action.PointCount = static_cast<std::uint32_t>(action.Points.size());
    return EncodeAction(action);
}

// Five distinct points, so that a dropped or repeated one shows in the encoded bytes.
const TPointF A{0.1f, 0.1f}, B{0.2f, 0.3f}, C{0.4f, 0.2f}, D{0.6f, 0.5f}, E{0.9f, 0.4f};

struct Step
{
    const char* what;
    QByteArray action;
    // An empty optional means that nothing goes to the desktop, which differs from sending an
    // empty stream.
    std::optional<QByteArray> sent; // nothing: left out
};

// All steps go through the same object, because what Fit does with an undo depends on the actions
// before it. The order of the steps is therefore part of the test.
void play(TDesktopActionTypes& types, const std::vector<Step>& steps)
{
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::optional<QByteArray> fitted = types.Fit(step.action);
        // A failed ASSERT leaves this function but not the test that called it. It also guards the
        // dereference of step.sent below.
        ASSERT_EQ(fitted.has_value(), step.sent.has_value());
        if (fitted) {
            EXPECT_EQ(fitted->toHex().toStdString(), step.sent->toHex().toStdString());
        }
    }
}

TEST(DesktopActionTypes, AnOlderDesktopGetsInkAsFreehandAndUndoSkipsWhatWasLeftOut)
{
    TDesktopActionTypes types;
    types.LearnOlderDesktop();
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (int type = 0; type < 256; ++type)
        EXPECT_EQ(types.Draws(std::uint8_t(type)), type <= saPenWidth) << type;

    const QByteArray eraser = stroke(saEraser, ifBegins | ifEnds, {A, B}, {1, 1});
    const QByteArray undo = control(saUndo);
    // Later ink pieces start with two points already sent. The first of them is dropped, so B, C,
    // D becomes C, D and joins the line at C without drawing B to C twice. Undo works back through
    // the actions: the eraser stroke was left out, so its undo is too, while the undos of the
    // width and the last piece are sent. The laser takes no undo. A clear empties this history,
    // and an undo with nothing left is passed on. Streams that cannot be decoded go through
    // unchanged.
    play(types,
         {
             {"a pen width", control(saPenWidth, 4), control(saPenWidth, 4)},
             {"the first piece, whole", stroke(saInk, ifBegins, {A, B, C}, {0.2f, 0.5f, 1}),
              stroke(saFreehand, 0, {A, B, C})},
             {"a middle piece, without the point the first ended at",
              stroke(saInk, 0, {B, C, D}, {0.5f, 1, 0.7f}), stroke(saFreehand, 0, {C, D})},
             {"the last piece", stroke(saInk, ifEnds, {C, D, E}, {1, 0.7f, 0}),
              stroke(saFreehand, 0, {D, E})},
             {"the eraser's width", control(saPenWidth, 16), control(saPenWidth, 16)},
             {"an eraser stroke", eraser, std::nullopt},
             {"a laser", stroke(saLaser, 2, {A, E}), std::nullopt},
             {"the undo of the eraser stroke", undo, std::nullopt},
             {"the undo of the eraser's width", undo, undo},
             {"the undo of the last piece", undo, undo},
             {"a tap", stroke(saInk, ifBegins | ifEnds, {E}, {0.3f}), stroke(saFreehand, 0, {E})},
             {"an eraser stroke cleared away", eraser, std::nullopt},
             {"a clear", control(saClear), control(saClear)},
             {"an undo with nothing left", undo, undo},
             {"a stream that is no action", QByteArray::fromHex("07000000"),
              QByteArray::fromHex("07000000")},
             {"an ink piece whose points are missing",
              QByteArray::fromHex("070000000300000002000000"),
              QByteArray::fromHex("070000000300000002000000")},
             {"an eraser after the clear", eraser, std::nullopt},
             {"an unnamed type", control(TSceneActionType(42)), control(TSceneActionType(42))},
             {"the undo of the unnamed type", undo, undo},
             {"the undo of the eraser", undo, std::nullopt},
         });
}

TEST(DesktopActionTypes, ADesktopGetsTheActionsOfTheTypesItListsAsTheyAre)
{
    // With flags 0 this is a middle piece, which would lose its first point if it were turned into
    // freehand. Getting it back whole shows that it was not touched.
    const QByteArray ink = stroke(saInk, 0, {A, B, C}, {0.2f, 0.5f, 1});
    const QByteArray eraser = stroke(saEraser, ifBegins | ifEnds, {A, B}, {1, 1});
    const QByteArray laser = stroke(saLaser, 0, {A});
    const QByteArray undo = control(saUndo);
    {
        // Until a desktop has listed its types, nothing is held back.
        SCOPED_TRACE("a desktop that has not said yet");
        TDesktopActionTypes types;
        play(types, {{"ink", ink, ink}, {"eraser", eraser, eraser}, {"laser", laser, laser}});
    }
    {
        SCOPED_TRACE("a desktop that draws every type");
        TDesktopActionTypes types;
        // The list has one byte for each type, here 0 to 9.
        types.Learn(QByteArray::fromHex("00010203040506070809"));
        play(types, {{"ink", ink, ink},
                     {"eraser", eraser, eraser},
                     {"laser", laser, laser},
                     {"undo", undo, undo},
                     {"undo", undo, undo}});
    }
    {
        SCOPED_TRACE("a desktop with ink but no eraser and no laser, in any order");
        TDesktopActionTypes types;
        // The types 7 down to 0, so ink is drawn but eraser (8) and laser (9) are not. The first
        // undo belongs to the eraser, not to the laser after it, and is left out; the second
        // reaches the ink and is sent.
        types.Learn(QByteArray::fromHex("0706050403020100"));
        play(types, {{"ink", ink, ink},
                     {"eraser", eraser, std::nullopt},
                     {"laser", laser, std::nullopt},
                     {"undo of the eraser", undo, std::nullopt},
                     {"undo of the ink", undo, undo}});
    }
    {
        SCOPED_TRACE("a desktop forgotten for a new connection");
        TDesktopActionTypes types;
        types.LearnOlderDesktop();
        EXPECT_FALSE(types.Fit(eraser));
        // After Forget the types of the older desktop no longer apply: the eraser that was just
        // refused goes through, and so does its undo.
        types.Forget();
        play(types, {{"eraser", eraser, eraser}, {"undo", undo, undo}});
    }
}

} // namespace
