#include "common/errors.h"
#include "common/strconv.h"

#include <gtest/gtest.h>

namespace x10 {
namespace {

TEST(StrToInt, AcceptsDecimalWithOptionalSign)
{
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"0", 0}, {"16", 16}, {"+7", 7}, {"-3", -3}, {"007", 7},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
}

TEST(StrToInt, RejectsEverythingElseWithTheText)
{
    for (const char* text : {"", "+", "-", " 1", "1 ", "1a", "0x10", "$10", "1.5", "2147483648",
                             "-2147483649", "99999999999999999999", "--1"}) {
        try {
            StrToInt(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.message(), std::string("'") + text + "' is not a valid integer value");
        }
    }
}

TEST(CaseChanges, TouchOnlyAsciiLetters)
{
    EXPECT_EQ(UpperCase("sendplc a1 on~\xe9z"), "SENDPLC A1 ON~\xe9Z");
    EXPECT_EQ(LowerCase("SendRF B2\xc9"), "sendrf b2\xc9");
    EXPECT_EQ(UpCaseChar('q'), 'Q');
    EXPECT_EQ(UpCaseChar('\0'), '\0');
}

TEST(EscapeControlBytes, WritesControlBytesAsHexAndKeepsTheRest)
{
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"PASS~********", "PASS~********"},
        {"LIST\r\n[01/01/26]FINISH >X10Halvorine [EXIT]", "LIST\\x0D\\x0A[01/01/26]FINISH >X10Halvorine [EXIT]"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[2J\x7f\x1f", "\\x1B[2J\\x7F\\x1F"},
        {" ~\\x41 \xe9\xff", " ~\\x41 \xe9\xff"},  // blanks, backslashes and bytes above 0x9F stay
        {"K\xc3\xbc" "che \xe2\x82\xac 5", "K\xc3\xbc" "che \xe2\x82\xac 5"},  // UTF-8 text stays ("Küche €")
        // Unicode's line ends and direction controls, as their bytes: U+0085, U+2028,
        // U+2029, U+202E (right to left), U+2066 and U+200F.
        {"a\xc2\x85" "b", "a\\xC2\\x85" "b"},
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\xE2\\x80\\xA8" "b\\xE2\\x80\\xA9"},
        {"\xe2\x80\xae" "gpj.exe", "\\xE2\\x80\\xAE" "gpj.exe"},
        {"\xe2\x81\xa6" "x\xe2\x80\x8f", "\\xE2\\x81\\xA6" "x\\xE2\\x80\\x8F"},
        // A bare C1 byte (0x9B starts an escape sequence on an 8-bit terminal), and one
        // that only looks like a continuation.
        {"\x9b" "2J \x85", "\\x9B" "2J \\x85"},
        {"\xe2\x80", "\xe2\\x80"},  // a cut sequence: its C1-range byte is shown
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EscapeControlBytes(c.text), c.escaped) << c.escaped;
}

TEST(TrimBlanks, TrimsBytesUpTo32FromBothEndsOnly)
{
    EXPECT_EQ(TrimBlanks(std::string("\0\t \r\nA1  ON\x1f ", 13)), "A1  ON");
    EXPECT_EQ(TrimBlanks(" \x21 "), "\x21");
    EXPECT_EQ(TrimBlanks("\xa0x\xa0"), "\xa0x\xa0");  // bytes above 127 are not blanks
    EXPECT_EQ(TrimBlanks("   "), "");
    EXPECT_EQ(TrimBlanks(""), "");
}

}  // namespace
}  // namespace x10
