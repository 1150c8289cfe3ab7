// The program's device control: checks commands, hands them to the interface the settings
// choose (the main one, or the radio one for radio slots; control/interface_routing.h) on
// its command thread (control/command_worker.h), turns a Level into its steps
// (control/level_steps.h), and keeps the state of every address with the event feed
// (control/device_states.h).
//
// Threads: both Executes block their caller (a connection thread) until the command
// thread has handed the command over; Submit and the tray do not wait. Neither the main
// thread nor any way in ever waits on serial or USB I/O: only the command thread talks
// to the interfaces (for the Firecracker it is the sending thread too). Commands run one
// at a time in the order they came, whichever way in sent them.
//
// The feed: every state change, heard command and late failure is one event, delivered
// to each listener on the main thread in the order they happened; a listener hears only
// what happened after it subscribed. Slot changes made before the feed is next delivered
// are one Slots event.
#pragma once

#include "common/logger.h"
#include "control/command_text.h"
#include "control/command_worker.h"
#include "control/device_control.h"
#include "control/device_states.h"
#include "control/waiting_shares.h"
#include "interfaces/x10_interface.h"
#include "model/live_settings.h"

#include <chrono>
#include <map>
#include <optional>

namespace x10 {

class X10DeviceControl : public DeviceControl, public InterfaceObserver {
public:
    // Runs a call on the main thread later, without waiting; safe from any thread.
    using Post = DeviceStates::Post;
    // Shows an error box on the PC without waiting for anybody to close it.
    using ShowErrorLater = std::function<void(const std::string& text)>;

    X10DeviceControl(LiveSettings& settings, Logger& log, Post postToMainThread, ShowErrorLater showErrorLater);
    ~X10DeviceControl() override;
    X10DeviceControl(const X10DeviceControl&) = delete;
    X10DeviceControl& operator=(const X10DeviceControl&) = delete;

    // The interface for a choice of the settings; set them before the first command.
    void SetInterface(InterfaceChoice choice, X10Interface* x10Interface);

    // Fails every command still waiting, and every later one, with `reason`; a command
    // being handed over ends normally, but nobody waits for it any more.
    void Cancel(const std::string& reason);
    // Cancels, then waits for the command thread to end. Harmless twice.
    void Stop();

    // A tray item: slot n with On, Off, Dim or Bright (these two by kDefaultDimAmount).
    // Main thread; returns at once. A failure is shown on the PC. Raises X10Error for a
    // function the tray does not offer.
    void SubmitTrayItem(int slot, X10Function function);

    // DeviceControl
    std::vector<DeviceInfo> Devices() const override;
    DeviceState StateOf(const X10Address& address) const override;
    CommandResult Execute(const DeviceCommand& command, CommandOrigin origin) override;
    CommandResult Execute(const CommandRequest& request, CommandOrigin origin) override;
    void Submit(const DeviceCommand& command, CommandOrigin origin,
                std::function<void(const CommandResult&)> done) override;
    SubscriptionId Subscribe(Listener listener) override;
    void Unsubscribe(SubscriptionId id) override;

    // InterfaceObserver
    void Heard(const HeardEvent& heard) override;
    void HeardSecurity(const SecurityHeard& heard) override;
    void LateFailure(const std::string& interfaceName, const std::string& message) override;
    void HealthChanged(const InterfaceHealth& health) override;
    std::vector<InterfaceStatus> Interfaces() const override;

    // What the interfaces confirmed or heard, per address, and the same read back at
    // start (before the first command): the states a restart keeps.
    std::map<std::string, DeviceState> KnownStates() const { return states_.Known(); }
    void RestoreStates(const std::map<std::string, DeviceState>& states) { states_.Restore(states); }
    // The same for the sensors: the state each last reported, and when.
    std::map<std::string, KeptSensor> KnownSensors() const { return states_.KnownSensors(); }
    void RestoreSensors(const std::map<std::string, KeptSensor>& kept) { states_.RestoreSensors(kept); }

    // The wall clock sensors are stamped and supervised by (the system's unless set).
    // Read on the main thread only; set it before the first frame.
    void SetWallClock(std::function<std::chrono::system_clock::time_point()> clock);
    // Finds the sensors silent for longer than their supervision time: a " EVENT" line
    // and a Sensor event each, once. Returns when to look again (none: no sensor is
    // watched). Main thread.
    std::optional<std::chrono::system_clock::time_point> SuperviseSensors();
    std::vector<SensorStatus> Sensors() const override { return states_.Sensors(); }
    std::vector<UnlistedSecurityAddress> UnlistedSecurity() const override;

private:
    // --- on the command thread ---
    CommandOutcome runRequest(const CommandRequest& request, bool trayWording, CommandOrigin origin);
    CommandOutcome runTyped(const DeviceCommand& command, CommandOrigin origin);
    CommandOutcome runAll(bool on, CommandOrigin origin);
    CommandOutcome runOnInterface(const InterfaceRequest& request, const DeviceCommand& command, CommandOrigin origin);
    CommandOutcome fail(X10Interface* x10Interface, const InterfaceRequest& request, const std::string& message);
    // A failed command, told to the feed and the hub (and logged for the ways in that do
    // not log their own); returns it unchanged.
    CommandOutcome told(CommandOutcome outcome, const DeviceCommand& command, CommandOrigin origin);
    // Any thread: an interface's word on one step of a change.
    void confirmed(std::uint64_t change, const DeviceCommand& command, const std::optional<std::string>& failure,
                   const X10Interface& x10Interface);
    // The interface a command goes to (main or radio), with the path it takes there.
    X10Interface* route(DeviceCommand& command) const;
    // --- on the main thread ---
    SensorStates::Time wallNow() const;
    void hearSensor(const SecurityReading& reading);

    LiveSettings& settings_;
    Logger& log_;
    ShowErrorLater showErrorLater_;
    Post post_;
    std::function<std::chrono::system_clock::time_point()> wallClock_;
    std::map<InterfaceChoice, X10Interface*> interfaces_;
    DeviceStates states_;
    // What the interfaces' confirmations reach: cleared, under its lock, as this goes, so
    // that a link still winding down never calls into a destroyed object.
    struct ConfirmationTarget {
        std::mutex mutex;
        X10DeviceControl* control = nullptr;
    };
    std::shared_ptr<ConfirmationTarget> confirmationTarget_ = std::make_shared<ConfirmationTarget>();
    WaitingShares waiting_;
    // Posted calls check it, so that none runs into a destroyed object.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    CommandWorker worker_;  // last: its thread runs commands that use everything above
};

}  // namespace x10
