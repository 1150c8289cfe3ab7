#include "common/strconv.h"

#include "common/errors.h"

#include <limits>

namespace x10 {

int32_t StrToInt(const std::string& text)
{
    auto fail = [&text]() { return EConvertError("'" + text + "' is not a valid integer value"); };

    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        throw fail();

    // Accumulate as a negative number so INT32_MIN is reachable.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            throw fail();
        value = value * 10 - (c - '0');
        if (value < std::numeric_limits<int32_t>::min())
            throw fail();
    }
    if (!negative) {
        value = -value;
        if (value > std::numeric_limits<int32_t>::max())
            throw fail();
    }
    return static_cast<int32_t>(value);
}

char UpCaseChar(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperCase(std::string text)
{
    for (char& c : text)
        c = UpCaseChar(c);
    return text;
}

std::string LowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

namespace {

// The length of the valid UTF-8 sequence at `at` and its code point; 0 when none starts there.
size_t utf8Sequence(const std::string& text, size_t at, char32_t& codePoint)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        codePoint = codePoint << 6 | (next & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < least[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}


}  // namespace

// Besides the ASCII controls, the characters that end a line or turn the text's direction
// where a log or a list is read: the C1 controls, the line and paragraph separators, and
// the direction marks and embeddings.
bool IsControlCharacter(char32_t c)
{
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x200E ||
           c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string EscapeControlBytes(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    auto escape = [&](unsigned char b) {
        escaped += "\\x";
        escaped += kHex[b >> 4];
        escaped += kHex[b & 0x0F];
    };
    for (size_t at = 0; at < text.size();) {
        const auto b = static_cast<unsigned char>(text[at]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F)
                escape(b);
            else
                escaped += text[at];
            ++at;
            continue;
        }
        char32_t codePoint = 0;
        if (const size_t length = utf8Sequence(text, at, codePoint)) {
            for (size_t i = 0; i < length; ++i) {
                if (IsControlCharacter(codePoint))
                    escape(static_cast<unsigned char>(text[at + i]));
                else
                    escaped += text[at + i];
            }
            at += length;
            continue;
        }
        // Not UTF-8: a bare C1 byte is a control to an 8-bit terminal (0x9B starts an
        // escape sequence); other bytes stay as they are.
        if (b <= 0x9F)
            escape(b);
        else
            escaped += text[at];
        ++at;
    }
    return escaped;
}

std::string TrimBlanks(const std::string& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32)
        --end;
    return text.substr(begin, end - begin);
}

bool Contains(const std::string& text, const std::string& word)
{
    return text.find(word) != std::string::npos;
}

bool StartsWith(const std::string& text, const std::string& word)
{
    return text.rfind(word, 0) == 0;
}

}  // namespace x10
