// automation.json, and the body of PUT /api/automation, fed any bytes: reading never
// raises and a refusal names where it is; a document read is written and read again to
// the same document, with and without a place for the sun times.

#include "automation/document_json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "automation document fuzz: %s\n", what);
        std::abort();
    }
}

void check(const QByteArray& bytes, const std::optional<x10::automation::Location>& location)
{
    using namespace x10::automation;
    const DocumentReading reading = ReadAutomationDocument(bytes, location);
    if (!reading.document) {
        require(!reading.error.empty(), "a document refused without a reason");
        return;
    }
    require(reading.error.empty(), "a document read with a fault");
    const QByteArray written = WriteAutomationDocument(*reading.document);
    const DocumentReading again = ReadAutomationDocument(written, location);
    require(again.document.has_value(), "a document written is refused when read again");
    require(*again.document == *reading.document, "a document written reads back to another");
    require(WriteAutomationDocument(*again.document) == written, "a document written twice differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    check(bytes, std::nullopt);
    check(bytes, x10::automation::Location{60.17, 24.94});
    return 0;
}
