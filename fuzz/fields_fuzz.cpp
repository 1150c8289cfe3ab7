// The field rule on arbitrary bytes: it never fails, an unquoted split leaves no
// blank or delimiter inside a field, and any text written with QuoteField comes back whole.

#include "common/fields.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool isBlank(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return b >= 1 && b <= 32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const char delimiter = static_cast<char>(data[0]);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    x10::FieldList fields;
    x10::SplitFields(text, delimiter, fields);
    if (text.find('"') == std::string::npos && !isBlank(delimiter) && delimiter != '"') {
        for (const std::string& field : fields.items())
            for (char c : field)
                if (isBlank(c) || c == delimiter)
                    std::abort();
    }

    if (!isBlank(delimiter) && delimiter != '"' && delimiter != '\0') {
        const std::string word = delimiter == 'W' ? "V" : "W";  // a word without the delimiter
        x10::SplitFields(word + delimiter + x10::QuoteField(text, delimiter), delimiter, fields);
        if (fields.Count() != 2 || fields[0] != word || fields[1] != text)
            std::abort();
    }
    return 0;
}
