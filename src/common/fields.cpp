/*
 * Cuts a line of text into a FieldList, and writes one value as a field that comes back whole.
 * SplitFields walks the text once with a shared index. It skips blanks, reads a field up to its
 * closing quote mark or up to a blank or the delimiter, and then consumes at most one delimiter.
 */
#include "common/fields.h"

#include "common/errors.h"

namespace x10 {
namespace {

// Byte 0 is not a blank here, so a NUL stays inside an unquoted field.
bool isBlank(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return b >= 1 && b <= 32;
}

}  // namespace

const std::string& FieldList::operator[](int index) const
{
    if (index < 0 || index >= Count())
        throw EListError::indexOutOfBounds(index);
    return fields_[static_cast<size_t>(index)];
}

bool FieldList::Quoted(int index) const
{
    if (index < 0 || index >= Count())
        throw EListError::indexOutOfBounds(index);
    return quoted_[static_cast<size_t>(index)];
}

void SplitFields(const std::string& text, char delimiter, FieldList& fields)
{
    fields.Clear();
    const size_t n = text.size();
    size_t i = 0;
    auto skipBlanks = [&]() {
        while (i < n && isBlank(text[i]))
            ++i;
    };

    skipBlanks();
    while (i < n) {
        std::string field;
        const bool quoted = text[i] == '"';
        if (quoted) {
            ++i;
            while (i < n) {
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;  // the closing quote mark
                    break;
                }
                field += text[i++];
            }
        } else {
            // Two delimiters in a row give an empty field between them: "a,,b" gives a, an empty
            // field, then b.
            const size_t start = i;
            while (i < n && !isBlank(text[i]) && text[i] != delimiter)
                ++i;
            field.assign(text, start, i - start);
        }
        fields.Add(std::move(field), quoted);
        // Text right after a closing quote mark starts a new field: "ab"cd gives ab (quoted), then
        // cd.
        skipBlanks();
        if (i < n && text[i] == delimiter) {
            // A delimiter as the very last byte adds a trailing empty field: "a," gives a and an
            // empty field.
            if (i == n - 1)
                fields.Add(std::string());
            ++i;
            skipBlanks();
        }
    }
}

std::string QuoteField(const std::string& text, char delimiter)
{
    bool needsQuotes = text.empty();
    for (char c : text)
        needsQuotes = needsQuotes || isBlank(c) || c == delimiter || c == '"';
    if (!needsQuotes)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace x10
