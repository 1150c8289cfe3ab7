#pragma once

#include <string>

namespace x10 {

// Where every subsystem writes its events: a short fixed title and a description.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void AddLogEntry(const std::string& title, const std::string& description) = 0;
};

}  // namespace x10
