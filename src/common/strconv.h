#pragma once

#include <cstdint>
#include <string>

namespace x10 {

// Whole-number conversion used wherever a text names a unit or an amount:
// decimal digits with an optional leading sign, nothing else, within 32 bits.
// Anything else raises EConvertError "'<text>' is not a valid integer value".
int32_t StrToInt(const std::string& text);

// Case changes touch the ASCII letters only; every other byte stays as it is.
char UpCaseChar(char c);
std::string UpperCase(std::string text);
std::string LowerCase(std::string text);

// Bytes below 0x20 and 0x7F written as "\xNN" (two upper-case hex digits), so that text
// a client or a device sent cannot break a line of the log or forge one; so are the bytes
// of the Unicode C1 controls, line and paragraph separators and direction marks, and a
// bare C1 byte (0x80 to 0x9F outside UTF-8). Other text, UTF-8 or not, stays as it is.
std::string EscapeControlBytes(const std::string& text);

// Whether a character is one EscapeControlBytes writes as "\xNN": below U+0020, DEL, a C1
// control, a line or paragraph separator or a direction mark. Names a client reads hold none.
bool IsControlCharacter(char32_t c);

// Trims bytes 0 to 32 from both ends.
std::string TrimBlanks(const std::string& text);

// Whether `word` occurs anywhere in `text` (the protocol's command-word tests).
bool Contains(const std::string& text, const std::string& word);
bool StartsWith(const std::string& text, const std::string& word);

}  // namespace x10
