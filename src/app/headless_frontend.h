#pragma once

#include "app/frontend.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>

namespace x10 {

// No window and no tray: a message box becomes a line on standard error (the service's
// journal). Held to the log's limit per second, whatever floods it; what is left out is
// counted and said with the next line that goes out.
class HeadlessFrontEnd : public FrontEnd {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::uint64_t kMaxBytesPerSecond = 64 * 1024;

    explicit HeadlessFrontEnd(std::ostream& out, Clock clock = {});
    void ShowMessage(const std::string& text, const std::string& caption, Icon icon) override;

private:
    std::ostream& out_;
    const Clock clock_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point windowStart_{};
    std::uint64_t windowBytes_ = 0;
    std::uint64_t leftOut_ = 0;
};

// Call before the application object is made, for a run without a window: nothing then
// needs GLib's main loop (a desktop's plugins do), and Qt's own event loop touches less
// memory and wakes sooner.
void ChooseHeadlessEventLoop();

}  // namespace x10
