// A text from the network shown as one line: nothing in it breaks the line, reorders what is
// printed around it or hides itself, and what it carries stays readable.
#include "networktext.h"

#include <gtest/gtest.h>

namespace {

struct TCase
{
    // Used as the test's name, so letters and digits without spaces.
    const char* Case;
    QString Text;
    QString Shown;
};

class NetworkTextLine : public ::testing::TestWithParam<TCase>
{};

TEST_P(NetworkTextLine, ShowsEveryCharacterThatCouldMisleadAsAnEscape)
{
    // Compared as UTF-8 strings, so that a failure prints both texts.
    EXPECT_EQ(NetworkText::OneLine(GetParam().Text).toStdString(), GetParam().Shown.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NetworkTextLine,
    ::testing::Values(
        TCase{"Plain", "Pad 2", "Pad 2"},
        TCase{"Letters", QString::fromUtf8("Café Ωμέγα 描画 🎨"),
              QString::fromUtf8("Café Ωμέγα 描画 🎨")},
        TCase{"Newlines", "Pad paired\n\r\n", "Pad paired\\u{a}\\u{d}\\u{a}"},
        TCase{"TerminalEscape", "\x1b[2J\x1b]0;x\x07", "\\u{1b}[2J\\u{1b}]0;x\\u{7}"},
        TCase{"DeleteAndC1", QString::fromUtf8("a\x7f\xc2\x85\xc2\x9b"), "a\\u{7f}\\u{85}\\u{9b}"},
        TCase{"Separators", QString::fromUtf16(u"a\u2028b\u2029c"), "a\\u{2028}b\\u{2029}c"},
        TCase{"DirectionOverrides", QString::fromUtf16(u"\u202a\u202b\u202c\u202d\u202e"),
              "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
        TCase{"DirectionIsolates", QString::fromUtf16(u"\u2066\u2067\u2068\u2069"),
              "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        TCase{"DirectionMarks", QString::fromUtf16(u"\u200e\u200f\u061c"),
              "\\u{200e}\\u{200f}\\u{61c}"},
        TCase{"ZeroWidth", QString::fromUtf16(u"a\u200bb\u200dc\ufeff"),
              "a\\u{200b}b\\u{200d}c\\u{feff}"},
        TCase{"TagCharacter", QString::fromUtf16(u"a\U000e0041"), "a\\u{e0041}"},
        TCase{"LoneSurrogates", QString::fromUtf16(u"a") + QChar(0xd800) + "b" + QChar(0xdc00),
              "a\\u{d800}b\\u{dc00}"},
        TCase{"Backslash", "a\\u{202e}", "a\\\\u{202e}"}),
    [](const auto& info) { return std::string(info.param.Case); });

} // namespace
