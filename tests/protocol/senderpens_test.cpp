// Several senders drawing on one desktop at once: each stroke is drawn with its own sender's pen,
// and each undo takes back its own sender's last action, whatever the others do in between. The
// oracle is a plain scene per sender, holding only what that sender sent, as if it drew alone.
#include "paintercanvas.h"
#include "sceneactions.h"
#include "scenepixels.h"
#include "scenereceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>

namespace {

// The pen in force where a stroke is replayed.
struct TPenState
{
    TAlphaColor Stroke = TAlphaColors::White;
    TAlphaColor Fill = TAlphaColors::Blue;
    float Width = 1.0f;

    friend bool operator==(const TPenState&, const TPenState&) = default;
};

// Names a stroke by its first point and length: random points never repeat.
using TStrokeKey = std::tuple<float, float, std::uint32_t>;

TStrokeKey KeyOf(const TSceneAction& stroke)
{
    return {stroke.Points[0].X, stroke.Points[0].Y, stroke.PointCount};
}

struct TDrawnStroke
{
    TStrokeKey Key;
    TPenState Pen;

    friend bool operator==(const TDrawnStroke&, const TDrawnStroke&) = default;
};

std::ostream& operator<<(std::ostream& os, const TDrawnStroke& s)
{
    return os << "stroke " << std::get<0>(s.Key) << " in " << std::hex << s.Pen.Stroke << "/"
              << s.Pen.Fill << std::dec << " width " << s.Pen.Width;
}

// Every stroke of a scene in order, with the pen Render draws it with.
std::vector<TDrawnStroke> DrawnStrokes(const TScene& scene)
{
    std::vector<TDrawnStroke> strokes;
    TPenState pen;
    for (std::uint32_t i = 0; i < scene.ActionCount(); ++i) {
        const TSceneAction& action = scene.Action(i);
        switch (action.Action) {
        case saFreehand:
            strokes.push_back({KeyOf(action), pen});
            break;
        case saStrokeColor:
            pen.Stroke = TAlphaColor(action.Data);
            break;
        case saFillColor:
            pen.Fill = TAlphaColor(action.Data);
            break;
        case saPenWidth:
            pen.Width = float(action.Data);
            break;
        default:
            break;
        }
    }
    return strokes;
}

TInputSender Sender(int i)
{
    return {TSenderId::OfWebPad(QByteArray::number(i)), QStringLiteral("Pad %1").arg(i)};
}

TSceneAction RandomStroke(std::mt19937& random)
{
    std::uniform_real_distribution<float> coordinate(0.02f, 0.98f);
    std::uniform_int_distribution<int> count(2, 6);
    std::vector<TPointF> points;
    for (int n = count(random); n > 0; --n)
        points.push_back({coordinate(random), coordinate(random)});
    return Stroke(std::move(points));
}

// Several senders drawing through one receiver, and each sender's drawing alone.
class TDrawingTogether
{
public:
    explicit TDrawingTogether(int senders) : fAlone(std::size_t(senders))
    {
        fReceiver.SetScene(&fDesktop);
        // What the recorder writes: the same change as plain actions, on a plain scene.
        QObject::connect(&fReceiver, &TSceneReceiver::SceneChanged,
                         [this](const TSceneChange& change, const TInputSender&) {
                             if (change.Control)
                                 fPlain.AddAction(*change.Control);
                             for (std::uint32_t i = 0; i < change.Undos; ++i)
                                 fPlain.AddAction(Control(saUndo));
                             for (std::uint32_t i = change.Restored; i < fDesktop.ActionCount();
                                  ++i)
                                 fPlain.AddAction(fDesktop.Action(i));
                             fUndosBelowTheEnd += change.Undos > 0 && change.Restored != UINT32_MAX;
                         });
    }

    void Send(int sender, const TSceneAction& action)
    {
        if (action.Action == saFreehand)
            fSentAt[KeyOf(action)] = fSent;
        ++fSent;
        if (action.Action == saClear)
            for (TScene& alone : fAlone)
                alone.Clear();
        else if (action.Action != saBackColor)
            fAlone[std::size_t(sender)].AddAction(action);
        fReceiver.Apply(action, Sender(sender));
    }

    // The senders' strokes as each drew them alone, in the order they were sent.
    std::vector<TDrawnStroke> Expected() const
    {
        std::vector<TDrawnStroke> strokes;
        for (const TScene& alone : fAlone)
            for (const TDrawnStroke& s : DrawnStrokes(alone))
                strokes.push_back(s);
        std::sort(strokes.begin(), strokes.end(), [this](const auto& a, const auto& b) {
            return fSentAt.at(a.Key) < fSentAt.at(b.Key);
        });
        return strokes;
    }

    // Those strokes composed on one plain scene, each after its own pen, under the background.
    QImage ExpectedImage(QSize size) const
    {
        TScene composed;
        composed.AddAction(Control(saBackColor, fDesktop.ClearColor()));
        for (const TDrawnStroke& s : Expected()) {
            composed.AddAction(Control(saStrokeColor, s.Pen.Stroke));
            composed.AddAction(Control(saFillColor, s.Pen.Fill));
            composed.AddAction(Control(saPenWidth, std::uint64_t(s.Pen.Width)));
            composed.AddAction(StrokeFor(s.Key));
        }
        return RenderedScene(composed, size);
    }

    TScene& Desktop() { return fDesktop; }
    int UndosBelowTheEnd() const { return fUndosBelowTheEnd; }
    const TScene& Plain() const { return fPlain; }
    const TScene& Alone(int sender) const { return fAlone[std::size_t(sender)]; }

private:
    TSceneAction StrokeFor(const TStrokeKey& key) const
    {
        for (const TScene& alone : fAlone)
            for (std::uint32_t i = 0; i < alone.ActionCount(); ++i)
                if (alone.Action(i).Action == saFreehand && KeyOf(alone.Action(i)) == key)
                    return alone.Action(i);
        ADD_FAILURE() << "no stroke " << std::get<0>(key);
        return {};
    }

    TScene fDesktop;
    TSceneReceiver fReceiver;
    TScene fPlain;
    std::vector<TScene> fAlone;
    std::map<TStrokeKey, int> fSentAt;
    int fSent = 0;
    int fUndosBelowTheEnd = 0;
};

bool SameActions(const TScene& a, const TScene& b)
{
    if (a.ActionCount() != b.ActionCount())
        return false;
    for (std::uint32_t i = 0; i < a.ActionCount(); ++i) {
        const TSceneAction& x = a.Action(i);
        const TSceneAction& y = b.Action(i);
        if (x.Action != y.Action || x.Data != y.Data || x.PointCount != y.PointCount ||
            !std::equal(x.Points.begin(), x.Points.begin() + x.PointCount, y.Points.begin()))
            return false;
    }
    return true;
}

struct TTogetherCase
{
    const char* Name;
    int Senders;
    std::uint32_t Seed;
};

void PrintTo(const TTogetherCase& c, std::ostream* os)
{
    *os << c.Name;
}

class SenderPens : public ::testing::TestWithParam<TTogetherCase>
{};

// Random interleavings of strokes, colour, fill and width changes, undos, backgrounds and the odd
// clear from every sender: after each step every stroke on the desktop is the stroke its sender
// drew, in the pen it drew it with, in the order they were sent; the pixels are those of the
// senders' drawings composed; and the change told as plain actions makes the same scene.
TEST_P(SenderPens, EachStrokeKeepsItsSendersPen)
{
    const TTogetherCase& c = GetParam();
    std::mt19937 random(c.Seed);
    TDrawingTogether together(c.Senders);
    std::uniform_int_distribution<int> sender(0, c.Senders - 1);
    std::uniform_int_distribution<int> pick(0, 199);
    const TAlphaColor palette[] = {0xFFFF0000, 0xFF0000FF, 0xFF00C000,
                                   0xFF000000, 0xFFFFFFFF, 0x80FF8000};
    std::uniform_int_distribution<std::size_t> colour(0, std::size(palette) - 1);
    std::uniform_int_distribution<std::uint64_t> width(1, 12);
    const QSize size(160, 120);
    for (int step = 0; step < 400; ++step) {
        const int s = sender(random);
        const int p = pick(random);
        if (p < 90)
            together.Send(s, RandomStroke(random));
        else if (p < 120)
            together.Send(s, Control(saStrokeColor, palette[colour(random)]));
        else if (p < 130)
            together.Send(s, Control(saFillColor, palette[colour(random)]));
        else if (p < 150)
            together.Send(s, Control(saPenWidth, width(random)));
        else if (p < 192)
            together.Send(s, Control(saUndo));
        else if (p < 198)
            together.Send(s, Control(saBackColor, palette[colour(random)]));
        else
            together.Send(s, Control(saClear));

        ASSERT_EQ(DrawnStrokes(together.Desktop()), together.Expected()) << "step " << step;
        ASSERT_TRUE(SameActions(together.Plain(), together.Desktop()))
            << "step " << step << ": the plain actions make another scene";
        if (c.Senders == 1) {
            ASSERT_TRUE(SameActions(together.Desktop(), together.Alone(0)))
                << "step " << step << ": a single sender's scene is what it sent";
        }
        if (step % 20 == 19) {
            ASSERT_EQ(DifferingPixels(RenderedScene(together.Desktop(), size),
                                      together.ExpectedImage(size), 0),
                      0)
                << "step " << step;
        }
    }
    if (c.Senders > 1)
        EXPECT_GT(together.UndosBelowTheEnd(), 5) << "undos below the others' actions";
    else
        EXPECT_EQ(together.UndosBelowTheEnd(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Interleavings, SenderPens,
    ::testing::Values(TTogetherCase{"OneSender", 1, 1}, TTogetherCase{"TwoSenders", 2, 2},
                      TTogetherCase{"TwoSendersAgain", 2, 3}, TTogetherCase{"FiveSenders", 5, 4},
                      TTogetherCase{"FiveSendersAgain", 5, 5}),
    [](const ::testing::TestParamInfo<TTogetherCase>& info) { return info.param.Name; });

// Two people drawing at once, red and blue: each stroke keeps its colour, and each undo takes
// back only its own sender's stroke with the pen stored for it.
TEST(SenderPens, RedAndBlueAtOnce)
{
    TDrawingTogether together(2);
    const TSceneAction redStroke = Stroke({{0.1f, 0.1f}, {0.9f, 0.1f}});
    const TSceneAction blueStroke = Stroke({{0.1f, 0.9f}, {0.9f, 0.9f}});
    const TSceneAction redAgain = Stroke({{0.1f, 0.5f}, {0.9f, 0.5f}});
    together.Send(0, Control(saStrokeColor, 0xFFFF0000));
    together.Send(1, Control(saStrokeColor, 0xFF0000FF));
    together.Send(0, redStroke);
    together.Send(1, blueStroke);
    together.Send(0, redAgain);

    const std::vector<TDrawnStroke> drawn = DrawnStrokes(together.Desktop());
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_EQ(drawn[0].Pen.Stroke, 0xFFFF0000u);
    EXPECT_EQ(drawn[1].Pen.Stroke, 0xFF0000FFu);
    EXPECT_EQ(drawn[2].Pen.Stroke, 0xFFFF0000u);

    // The red sender's undo of its stroke at the end takes the pen stored for it too.
    const std::uint32_t before = together.Desktop().ActionCount();
    together.Send(0, Control(saUndo));
    EXPECT_EQ(together.Desktop().ActionCount(), before - 4) << "the stroke and the pen before it";
    EXPECT_EQ(DrawnStrokes(together.Desktop()), std::vector<TDrawnStroke>({
                                                    {KeyOf(redStroke), {0xFFFF0000}},
                                                    {KeyOf(blueStroke), {0xFF0000FF}},
                                                }));
    // Below the blue stroke, and then the red colour at the very start: blue stays blue.
    together.Send(0, Control(saUndo));
    together.Send(0, Control(saUndo));
    const std::vector<TDrawnStroke> blueAlone{{KeyOf(blueStroke), {0xFF0000FF}}};
    EXPECT_EQ(DrawnStrokes(together.Desktop()), blueAlone);
    // An undo from someone with nothing left of their own takes nothing of anyone else's.
    together.Send(0, Control(saUndo));
    EXPECT_EQ(DrawnStrokes(together.Desktop()), blueAlone);
    EXPECT_EQ(DrawnStrokes(together.Desktop()), together.Expected());
    EXPECT_TRUE(SameActions(together.Plain(), together.Desktop()));
}

} // namespace
