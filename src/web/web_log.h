// The web remote's lines in the program's log, all under its one title. Quietly: a log
// that cannot be written must not cost a request its answer.
#pragma once

#include "common/flood_limited_log.h"
#include "common/logger.h"
#include "model/web_settings.h"

#include <memory>
#include <string>

namespace x10::web {

class WebLog {
public:
    // Copies share one limit for the lines outsiders cause, so that it holds across the
    // parts of one web remote.
    explicit WebLog(Logger& log, FloodLimitedLog::Clock clock = {})
        : log_(log), limited_(std::make_shared<FloodLimitedLog>(log, std::move(clock)))
    {
    }

    void Line(const std::string& text) const { LogQuietly(log_, kWebRemoteLogTitle, text); }
    // A line anyone can cause without the password (a refused sign-in or connection, a
    // throttled request): at most one a second from `address`, the rest counted.
    void Limited(const std::string& address, const std::string& text) const
    {
        limited_->Add(address, kWebRemoteLogTitle, text);
    }
    // Says how many limited lines were left out, for the addresses whose second is over.
    void Flush() const { limited_->Flush(); }

private:
    Logger& log_;
    std::shared_ptr<FloodLimitedLog> limited_;
};

}  // namespace x10::web
