// How the link's log lines show names: plainly, as one line, never what the link calls things.
#include "linklog.h"
#include "tetheringtypes.h"

#include <gtest/gtest.h>

namespace {

// One row of the table below: DisplayName and Text go to LinkLog::NameOf, and Shown is the whole
// result, outer quotes included.
struct TNameCase
{
    // Ends the test's name, so it must be unique among the rows and hold only letters, digits and
    // underscores.
    const char* Case;
    QString DisplayName;
    QString Text;
    QString Shown;
};

class LinkLogName : public ::testing::TestWithParam<TNameCase>
{};

TEST_P(LinkLogName, ReadsPlainlyAndCannotEndItsQuotes)
{
    // QString compares null and empty as equal, so rows with {} for Shown accept either.
    EXPECT_EQ(LinkLog::NameOf(GetParam().DisplayName, GetParam().Text), GetParam().Shown);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LinkLogName,
    ::testing::Values(
        TNameCase{"Text", {}, "quendel-peer", QString::fromUtf16(u"\u201Cquendel-peer\u201D")},
        TNameCase{"Apostrophe", {}, "Bob's pad", QString::fromUtf16(u"\u201CBob's pad\u201D")},
        TNameCase{"DoubleQuotes", {}, "a \"b\"", QString::fromUtf16(u"\u201Ca \"b\"\u201D")},
        TNameCase{"OwnQuotes",
                  {},
                  QString::fromUtf16(u"a\u201D b \u201Cc"),
                  QString::fromUtf16(u"\u201Ca\\u{201d} b \\u{201c}c\u201D")},
        TNameCase{"LineBreak", {}, "a\nb", QString::fromUtf16(u"\u201Ca\\u{a}b\u201D")},
        TNameCase{"DisplayNameFirst", "Studio", "quendel-pad",
                  QString::fromUtf16(u"\u201CStudio\u201D")},
        TNameCase{"DefaultManagerText", {}, TetheringDefaults::ManagerText, {}},
        TNameCase{"DefaultProfileText", {}, TetheringDefaults::ProfileText, {}},
        TNameCase{"DefaultTextWithDisplayName", "Studio", TetheringDefaults::ManagerText,
                  QString::fromUtf16(u"\u201CStudio\u201D")},
        TNameCase{"None", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.Case); });

} // namespace
