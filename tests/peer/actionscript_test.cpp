// The text form of a drawing: each good line becomes the bytes of one action.
#include "actionscript.h"
#include "uScene.h"

#include <gtest/gtest.h>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

TEST(ActionScript, EachKindOfLineBecomesItsAction)
{
    // Numbers are little-endian. An action without points has a four-byte type and eight bytes of
    // data, 12 in all, so #80112233 is stored as 33 22 11 80. A stroke has type, flags and point
    // count, four bytes each, then its floats: 0.25 is 00 00 80 3e.
    const struct
    {
        // The last three lines fix the edges of the syntax. Blanks around a line and between raw
        // digits are dropped, raw bytes need not form a complete action, and a bare raw still
        // yields one action with an empty stream. A '#' can start a trailing comment, yet must
        // stay part of a colour in the lines above.
        const char* line;
        const char* bytes;
    } cases[] = {
        {"clear", "040000000000000000000000"},
        {"undo", "050000000000000000000000"},
        {"stroke-color #FFFF0000", "030000000000ffff00000000"},
        {"fill-color #00ff00", "0200000000ff00ff00000000"}, // #RRGGBB is opaque
        {"back-color #80112233", "000000003322118000000000"},
        {"pen-width 5", "060000000500000000000000"},
        {"freehand 0.25,0.5 0.75,0.5", "0100000000000000020000000000803e0000003f0000403f0000003f"},
        // ink and erase: flags 3 (a whole stroke), each point X, Y, pressure; x,y is pressure 1
        {"ink 0.25,0.5,0.5 0.75,0.5", "070000000300000002000000"
                                      "0000803e0000003f0000003f"
                                      "0000403f0000003f0000803f"},
        {"erase 0.5,0.5,0", "080000000300000001000000"
                            "0000003f0000003f00000000"},
        // laser: flags 2, the pointer lifts at the end; points as freehand
        {"laser 0.25,0.5 0.75,0.5", "0900000002000000020000000000803e0000003f0000403f0000003f"},
        {"  raw 0700 0000 ff  ", "07000000ff"},
        {"raw", ""},
        {"undo # take back the last stroke", "050000000000000000000000"},
    };
    for (const auto& c : cases) {
        const TActionScript script = ParseActionScript(QString::fromLatin1(c.line));
        ASSERT_TRUE(script.IsValid()) << c.line << ": " << script.Errors.join(u'\n').toStdString();
        // This has to be an ASSERT, since the next check indexes the first action.
        ASSERT_EQ(script.Actions.size(), 1u) << c.line;
        // Both sides are compared as hex text so that a failure prints readable bytes.
        EXPECT_EQ(script.Actions[0].Stream.toHex().toStdString(),
                  hex(c.bytes).toHex().toStdString())
            << c.line;
    }
}

TEST(ActionScript, KeepsOrderAndLineNumbersAndSkipsComments)
{
    const TActionScript script =
        ParseActionScript(QStringLiteral("# a drawing\n\nstroke-color #FF0000FF\n   # indented "
                                         "comment\nfreehand 0,0 1,1\r\nundo\n"));
    ASSERT_TRUE(script.IsValid()) << script.Errors.join(u'\n').toStdString();
    ASSERT_EQ(script.Actions.size(), 3u);
    EXPECT_EQ(script.Actions[0].Line, 3);
    EXPECT_EQ(script.Actions[1].Line, 5);
    EXPECT_EQ(script.Actions[2].Line, 6);
    // The stream is read back with the scene's own decoder, which shows that the carriage return
    // did not disturb the last point. The coordinates 0 and 1 are exact as floats, so comparing
    // them with == is sound.
    TMemoryStream stream(script.Actions[1].Stream);
    TSceneAction stroke;
    TScene::ActionFromStream(stroke, stream);
    EXPECT_EQ(stroke.Action, saFreehand);
    EXPECT_EQ(stroke.Points, (std::vector<TPointF>{{0, 0}, {1, 1}}));
}

// One bad line does not stop the parser. The first of the 18 lines is good and the others each
// give one error in line order, so error i belongs to line i + 2. A line added in the middle
// shifts the indexes checked below. The width 2147483648 is 2^31, one more than a signed 32-bit
// integer holds.
TEST(ActionScript, ReportsEveryBadLineWithItsNumber)
{
    const TActionScript script = ParseActionScript(QStringLiteral("clear\n"
                                                                  "stroke-color red\n"
                                                                  "pen-width -1\n"
                                                                  "pen-width 2147483648\n"
                                                                  "freehand 0.1;0.2\n"
                                                                  "freehand\n"
                                                                  "raw abc\n"
                                                                  "undo now\n"
                                                                  "wiggle 1\n"
                                                                  "back-color #FF00FF00 extra\n"
                                                                  "ink\n"
                                                                  "ink 0.1,0.2,1.5\n"
                                                                  "erase 0.1,0.2,-0.1\n"
                                                                  "ink 0.1,0.2,nan\n"
                                                                  "erase 0.1,0.2,0.3,0.4\n"
                                                                  "ink 0.1,0.2,\n"
                                                                  "laser\n"
                                                                  "laser 0.1,0.2,1\n"));
    ASSERT_EQ(script.Errors.size(), 17) << script.Errors.join(u'\n').toStdString();
    for (int i = 0; i < 17; ++i)
        EXPECT_TRUE(script.Errors[i].startsWith(QStringLiteral("line %1: ").arg(i + 2)))
            << script.Errors[i].toStdString();
    EXPECT_EQ(script.Errors[0], QStringLiteral("line 2: 'stroke-color' takes one colour, "
                                               "#AARRGGBB or #RRGGBB"));
    EXPECT_EQ(script.Errors[7], QStringLiteral("line 9: unknown action 'wiggle'"));
    EXPECT_EQ(script.Errors[9], QStringLiteral("line 11: 'ink' takes one or more points "
                                               "x,y,pressure or x,y"));
    // For a bad point the message quotes the point itself, not the whole line, so that it can be
    // found among many.
    EXPECT_EQ(script.Errors[10], QStringLiteral("line 12: '0.1,0.2,1.5' is not a point "
                                                "x,y,pressure (a pressure from 0 to 1) or x,y"));
    // The same kind of triple is fine for ink, but a laser point has no pressure, so a third
    // number is refused even when it lies between 0 and 1.
    EXPECT_EQ(script.Errors[16], QStringLiteral("line 18: '0.1,0.2,1' is not a point x,y"));
}

TEST(ActionScript, DemoIsAValidDrawingWithEveryKind)
{
    const TActionScript script = ParseActionScript(DemoActionScript());
    ASSERT_TRUE(script.IsValid()) << script.Errors.join(u'\n').toStdString();
    TScene scene;
    // Indexed by the type value, 0 to 9. A type numbered 10 would need a larger array here.
    bool seen[10] = {};
    for (const TScriptedAction& line : script.Actions) {
        TMemoryStream stream(line.Stream);
        TSceneAction action;
        // Reading throws on a stream it cannot decode, which fails the test, so each line of the
        // demo must also be an action the scene accepts.
        TScene::ActionFromStream(action, stream);
        seen[action.Action] = true;
        scene.AddAction(action);
    }
    // saClear is not in this list, so the demo may do without it.
    for (TSceneActionType type : {saBackColor, saFreehand, saFillColor, saStrokeColor, saUndo,
                                  saPenWidth, saInk, saEraser, saLaser})
        EXPECT_TRUE(seen[type]) << int(type);
    // The demo must end with a background of its own: setting the default colour, or going back to
    // it later, would fail here.
    EXPECT_NE(scene.ClearColor(), TScene::DefaultClearColor);
}

} // namespace
