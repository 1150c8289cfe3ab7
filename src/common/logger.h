#pragma once

#include <string>

namespace x10 {

// Where every subsystem writes its events: a short fixed title and a description.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void AddLogEntry(const std::string& title, const std::string& description) = 0;
};

// For the paths that serve clients and interfaces: a log that cannot be written must
// not cost a command or a connection. The log keeps the entry and reports the failure.
inline void LogQuietly(Logger& log, const std::string& title, const std::string& description) noexcept
{
    try {
        log.AddLogEntry(title, description);
    } catch (...) {
    }
}

}  // namespace x10
