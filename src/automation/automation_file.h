// automation.json beside the settings file: read at start, replaced whole when the
// document changes. A file that cannot be read or breaks a rule is never overwritten:
// its owner fixes it by hand.
#pragma once

#include "automation/document.h"
#include "automation/sun.h"

#include <optional>
#include <string>

namespace x10::automation {

struct AutomationFileReading {
    // The document; an empty one (revision 0) when the file is missing. None when `problem`.
    std::optional<AutomationDocument> document;
    bool missing = false;
    // Why the file was not used, naming the place: "line 3, column 7: ...",
    // "schedules[1].offset: ...", "cannot be read: Permission denied".
    std::string problem;
};

AutomationFileReading ReadAutomationFile(const std::string& path, const std::optional<Location>& location);

// Owner-only, written atomically (common/atomic_file.h). Raises Exception when it cannot be
// written, or when `path` is a symbolic link (never followed nor replaced).
void WriteAutomationFile(const std::string& path, const AutomationDocument& document);

// The file beside a settings file: ".../Brastovel/X10Halvorine.conf" -> ".../Brastovel/automation.json".
std::string AutomationFileBeside(const std::string& settingsFile);

}  // namespace x10::automation
