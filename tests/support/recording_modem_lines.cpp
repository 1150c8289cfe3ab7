/*
 * Keeps a log of DTR and RTS changes, each with its time and the state of both lines after it,
 * guarded by one mutex so a sender's thread and the test can use it together. FailAfter arms Set
 * to refuse changes, and Bits turns a recorded log back into the bits it carried.
 */
#include "support/recording_modem_lines.h"

namespace x10 {

int RecordingModemLines::Set(ModemLine line, bool raised)
{
    // The time is read before taking the lock, so waiting on another thread does not delay the
    // recorded moment.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // -1 never fails. 0 fails now and stays 0, so every later Set fails too. 2 lets two changes
    // through and fails the third.
    if (failAfter_ == 0)
        return failCode_;
    if (failAfter_ > 0)
        --failAfter_;
    (line == ModemLine::DTR ? dtr_ : rts_) = raised;
    changes_.push_back(Change{now, line, raised, dtr_, rts_});
    return 0;
}

std::vector<RecordingModemLines::Change> RecordingModemLines::Changes() const
{
    std::lock_guard lock(mutex_);
    return changes_;
}

void RecordingModemLines::Clear()
{
    std::lock_guard lock(mutex_);
    changes_.clear();
}

void RecordingModemLines::FailAfter(int afterChanges, int code)
{
    std::lock_guard lock(mutex_);
    failAfter_ = afterChanges;
    failCode_ = code;
}

std::string RecordingModemLines::Bits(const std::vector<Change>& changes)
{
    std::string bits;
    for (const Change& c : changes) {
        if (c.raised)
            continue;
        if (c.line == ModemLine::DTR && c.rts)
            bits += '1';
        else if (c.line == ModemLine::RTS && c.dtr)
            bits += '0';
    }
    return bits;
}

}  // namespace x10
