// The CM11A/CM12A behind device control's seam: while in use its link is kept open (a
// keeper opens it at once and again after the line failed or the port came back), so what
// the power line carries is heard from the start; it queues typed commands on the link and
// writes the log lines and error boxes of the power-line interface.
#pragma once

#include "common/logger.h"
#include "interfaces/cm11/cm11_link.h"
#include "interfaces/link_keeper.h"
#include "interfaces/x10_interface.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace x10 {

class Cm11Interface : public X10Interface, public SharedLines {
public:
    // The log's title for the interface's events, and what the feed says of a comms error
    // (the box keeps its old short text).
    static constexpr const char* kLogTitle = "X10 CM11";
    static constexpr const char* kCommsErrorMessage =
        "CM11A comms error: the interface did not confirm a command after three tries";
    static constexpr const char* kCommsErrorBox = "X10 CM11 Error Reported";

    // Shows an error box without waiting for anybody to close it.
    using ShowErrorLater = std::function<void(const std::string& text)>;

    Cm11Interface(Logger& log, InterfaceObserver& observer, ShowErrorLater showErrorLater,
                  std::chrono::milliseconds readTimeout = std::chrono::milliseconds(5000),
                  RetryBackoff backoff = {});
    ~Cm11Interface() override;

    std::string Name() const override { return "CM11A"; }
    void Prepare(const InterfaceRequest& request) override;
    void Send(const InterfaceRequest& request, const DeviceCommand& command, Confirmation confirmed) override;
    std::optional<FailureReport> Report(const InterfaceRequest& request, const std::string& message) const override;
    InterfaceHealth Health() const override { return keeper_.Health(); }
    void SetInUse(bool inUse) override;

    // Main thread: logs "Using COM CM11/CM12" and points the interface at `port`.
    void Chosen(const SerialPortChoice& port, bool startUp) override;
    void PortChanged(const SerialPortChoice& port) override { UsePort(port); }
    // Logs "Closing CM11" (while in use) and closes.
    void Shutdown() override;
    // Main thread: closes the link if it is open and points it at `port`.
    void UsePort(const SerialPortChoice& port);
    // The port's name ("COM2") and the device it names.
    std::string PortName();
    std::string PortPath();
    // Lets go of the port for good: nothing is tried again.
    void Close() override;
    // True while a link runs; one that ended on an error is cleared away here, so the
    // next command opens the port again.
    bool IsOpen();

    // SharedLines: a CM17A on this port has its frames pulsed by the link, in turn with
    // the power-line commands. Device control's command thread.
    void LendLines(Job job, Done done) override;
    // Main thread: whether a CM17A sits on this port (the lines are then held high, its
    // standby). A change takes effect when the link opens next; an open link is closed.
    void HoldLinesForRadio(bool radio);
    // Tests: where the link's line changes go instead of the port.
    void SetModemLines(std::shared_ptr<ModemLines> lines);

    // Tests: the clock the interface is given after a power failure.
    void SetLocalTime(std::function<std::tm()> localTime) { localTime_ = std::move(localTime); }

private:
    Cm11Handlers handlers();
    // Under mutex_: opens the link when it is not open (or ended on an error). Raises.
    void openLink();
    // The keeper's try: opens the link when it is not open, and says how it stands.
    InterfaceHealth tryOpen();
    void closeLink();
    void log(const std::string& title, const std::string& text) noexcept { LogQuietly(log_, title, text); }

    Logger& log_;
    InterfaceObserver& observer_;
    ShowErrorLater showErrorLater_;
    const std::chrono::milliseconds readTimeout_;
    std::function<std::tm()> localTime_;
    // Held while the link is opened, handed a command or closed: never across a wait on
    // the line, which happens on the link's own thread.
    std::mutex mutex_;
    SerialPortChoice port_;
    Cm11Lines lines_;
    std::unique_ptr<Cm11Link> link_;
    std::atomic<bool> passFailed_{false};  // a command of the link's current pass failed
    // Last: its thread opens the link, using everything above.
    LinkKeeper keeper_;
};

}  // namespace x10
