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

std::string EscapeControlBytes(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            escaped += "\\x";
            escaped += kHex[b >> 4];
            escaped += kHex[b & 0x0F];
        } else {
            escaped += c;
        }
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
