/*
 * Checks SplitFields, which breaks protocol text into a FieldList at a delimiter and at blanks,
 * with double quotes keeping blanks and delimiters inside one field and a doubled quote standing
 * for one quote mark. Also checks the list's out-of-range error, and that QuoteField's output
 * splits back to the same text.
 */
#include "common/errors.h"
#include "common/fields.h"

#include <gtest/gtest.h>

#include <vector>

namespace x10 {
namespace {

using Fields = std::vector<std::string>;

// The stale entry checks that SplitFields replaces the list's contents instead of adding to them.
Fields split(const std::string& text, char delimiter = '~')
{
    FieldList list;
    list.Add("left over from before");
    SplitFields(text, delimiter, list);
    return list.items();
}

TEST(SplitFields, FollowsTheProtocolRule)
{
    const struct {
        const char* text;
        Fields fields;
    } cases[] = {
        {R"(DEVICE~sendplc~"A1 ON")", {"DEVICE", "sendplc", "A1 ON"}},
        {"DEVICE~sendplc~A1 ON", {"DEVICE", "sendplc", "A1", "ON"}},
        {R"(DEVICE sendplc "A1 ON")", {"DEVICE", "sendplc", "A1 ON"}},
        {"A~~B", {"A", "", "B"}},
        {"A~", {"A", ""}},
        {"~A", {"", "A"}},
        {"  A  ~  B  ", {"A", "B"}},
        {"\tA\r\n", {"A"}},
        {R"(PASS~"say ""hi"" ~ now")", {"PASS", R"(say "hi" ~ now)"}},
        {R"("a"b)", {"a", "b"}},                 // text after the closing quote starts a field
        {R"(ab"cd~e)", {R"(ab"cd)", "e"}},       // a quote mark inside a field is ordinary
        {R"(PASS~"")", {"PASS", ""}},
        {"A~ ", {"A"}},                          // the delimiter is not the last byte here
        {"A~~", {"A", "", ""}},
        {R"(X~"unclosed field ~ to end)", {"X", "unclosed field ~ to end"}},
        {R"(X~"ends on """)", {"X", R"(ends on ")"}},
        {"", {}},
        {" \t\x01 ", {}},
    };
    // Bytes up to the blank are trimmed from each field, and text made only of them gives no
    // field, so "A~" ends in an empty field while "A~ " does not.
    for (const auto& c : cases)
        EXPECT_EQ(split(c.text), c.fields) << c.text;
}

TEST(SplitFields, BlankDelimiterSplitsCommandTexts)
{
    EXPECT_EQ(split("B1 DIM 5", ' '), (Fields{"B1", "DIM", "5"}));
    EXPECT_EQ(split("  A1   ON ", ' '), (Fields{"A1", "ON"}));
}

TEST(FieldList, OutOfRangeReadNamesTheIndex)
{
    FieldList list;
    SplitFields("   ", '~', list);
    // The blank text leaves the list empty, so 0, 2 and -1 all fail, and the message shows the
    // index as given, sign included.
    for (int index : {0, 2, -1}) {
        try {
            (void)list[index];
            ADD_FAILURE() << index;
        } catch (const EListError& e) {
            EXPECT_EQ(e.message(), "List index out of bounds (" + std::to_string(index) + ")");
        }
    }
    SplitFields("DEVICE~sendplc", '~', list);
    EXPECT_EQ(list[1], "sendplc");
    EXPECT_THROW((void)list[2], EListError);
}

TEST(QuoteField, AnyTextSurvivesARoundTrip)
{
    for (const std::string text : {"plain", "", "A1 ON", "a~b", R"(say "hi")", "\"", " lead", "tab\there"}) {
        FieldList list;
        // The quoted field sits between two others, so a quote that swallowed the next delimiter
        // or lost text would change the count or the last field.
        SplitFields("PASS~" + QuoteField(text, '~') + "~end", '~', list);
        ASSERT_EQ(list.Count(), 3) << text;
        EXPECT_EQ(list[1], text);
        EXPECT_EQ(list[2], "end");
    }
    EXPECT_EQ(QuoteField("plain", '~'), "plain");
}

}  // namespace
}  // namespace x10
