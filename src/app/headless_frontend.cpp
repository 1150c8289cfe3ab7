/*
 * Turns each message box into one line on the given stream, under a mutex so any thread may call
 * it. Output is held to kMaxBytesPerSecond in fixed one-second windows timed by the clock, which
 * can be injected.
 */
#include "app/headless_frontend.h"

#include <QtGlobal>

#include <ostream>

namespace x10 {

// An empty clock falls back to steady_clock, so only tests need to supply one.
HeadlessFrontEnd::HeadlessFrontEnd(std::ostream& out, Clock clock)
    : out_(out), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

void HeadlessFrontEnd::ShowMessage(const std::string& text, const std::string& caption, Icon)
{
    // Example: caption "Error" and text "Port busy" give "x10halvorine: Error: Port busy"; an
    // empty caption drops the middle part.
    std::string line = "x10halvorine: " + (caption.empty() ? "" : caption + ": ") + text;
    // Line breaks become spaces, so one message stays one log line.
    for (char& c : line)
        if (c == '\r' || c == '\n')
            c = ' ';
    line += '\n';
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (now - windowStart_ >= std::chrono::seconds(1)) {
        windowStart_ = now;
        windowBytes_ = 0;
        if (leftOut_ > 0) {
            const std::string counted = "x10halvorine: " + std::to_string(leftOut_) +
                                        " messages left out (more than " + std::to_string(kMaxBytesPerSecond / 1024) +
                                        " kB a second)\n";
            // The notice about dropped messages goes out before the new line and uses up part of
            // the new window's budget.
            out_ << counted;
            windowBytes_ += counted.size();
            leftOut_ = 0;
        }
    }
    // Example: with 65,500 bytes used, a 100-byte line would reach 65,600, above 65,536, so it is
    // dropped and only counted.
    if (windowBytes_ + line.size() > kMaxBytesPerSecond) {
        ++leftOut_;
        return;
    }
    windowBytes_ += line.size();
    out_ << line << std::flush;
}

void ChooseHeadlessEventLoop()
{
    qputenv("QT_NO_GLIB", "1");
}

}  // namespace x10
