// The automation document in JSON: automation.json and the web API's body are the same.
// Reading checks the whole document and gives either all of it or the first fault.
#pragma once

#include "automation/document.h"

#include <QByteArray>

#include <optional>
#include <string>

namespace x10::automation {

// More than any home needs; a larger body is refused before it is parsed.
inline constexpr qsizetype kMaxDocumentBytes = 1024 * 1024;

struct DocumentReading {
    std::optional<AutomationDocument> document;
    // The first fault, naming where it is: "schedules[1].offset: must be between -360
    // and 360", or "line 3, column 7: ..." for text that is not JSON.
    std::string error;
};

// `location` is the one the settings hold, if any: sun times need it.
DocumentReading ReadAutomationDocument(const QByteArray& json, const std::optional<Location>& location);

// The document as JSON, in a stable order with a 2-space indent; reads back as it was.
QByteArray WriteAutomationDocument(const AutomationDocument& document);

// The words the document uses.
const char* CommandWord(X10Function function);  // "on", "all-lights-off", "level"
const char* SunWord(SunEvent event);            // "sunrise", "civil-dusk"
const char* DayWord(int day);                   // 0 to 6: "mon" to "sun"
const char* HeardFunctionWord(HeardFunction function);

}  // namespace x10::automation
