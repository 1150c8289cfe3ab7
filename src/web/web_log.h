// The web remote's lines in the program's log, all under its one title. Quietly: a log
// that cannot be written must not cost a request its answer.
#pragma once

#include "common/logger.h"
#include "model/web_settings.h"

#include <string>

namespace x10::web {

class WebLog {
public:
    explicit WebLog(Logger& log) : log_(log) {}
    void Line(const std::string& text) const { LogQuietly(log_, kWebRemoteLogTitle, text); }

private:
    Logger& log_;
};

}  // namespace x10::web
