// Modem lines that note every change and the state of both lines after it, for
// the tests and benchmarks of the CM17A senders; can be told to fail.
#pragma once

#include "serial/modem_lines.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace x10 {

class RecordingModemLines : public ModemLines {
public:
    struct Change {
        std::chrono::steady_clock::time_point time;
        ModemLine line;
        bool raised;
        bool dtr;  // both lines after the change
        bool rts;
    };

    explicit RecordingModemLines(bool dtr = false, bool rts = false) : dtr_(dtr), rts_(rts) {}
    int Set(ModemLine line, bool raised) override;

    std::vector<Change> Changes() const;
    void Clear();
    // From the `afterChanges`-th change on (0: the next), Set fails with `code`.
    void FailAfter(int afterChanges, int code);

    // The bits sent by the given changes: every lowering of a line while the other
    // is high starts a bit, '1' for DTR and '0' for RTS. Both low (a reset) is no bit.
    static std::string Bits(const std::vector<Change>& changes);

private:
    mutable std::mutex mutex_;
    std::vector<Change> changes_;
    bool dtr_;
    bool rts_;
    int failAfter_ = -1;
    int failCode_ = 0;
};

}  // namespace x10
