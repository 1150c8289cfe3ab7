// The program's device control: reads and checks commands, hands them to the interface
// the settings choose on a command thread of its own, keeps the state of every address
// and delivers the event feed on the main thread.
//
// Threads: Execute and ExecuteText block their caller (a connection thread) until the
// command thread has handed the command over; Submit and the tray do not wait. Neither
// the main thread nor any way in ever waits on serial or USB I/O: only the command
// thread talks to the interfaces (for the Firecracker it is the sending thread too).
// Commands run one at a time in the order they came, whichever way in sent them.
//
// The feed: every state change, heard command and late failure is one event, delivered
// to each listener on the main thread in the order they happened; a listener hears only
// what happened after it subscribed. Slot changes made before the feed is next delivered
// are one Slots event.
#pragma once

#include "common/logger.h"
#include "control/command_text.h"
#include "control/device_control.h"
#include "interfaces/x10_interface.h"
#include "model/live_settings.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace x10 {

class X10DeviceControl : public DeviceControl, public InterfaceObserver {
public:
    // Runs a call on the main thread later, without waiting; safe from any thread.
    using Post = std::function<void(std::function<void()>)>;
    // Shows an error box on the PC without waiting for anybody to close it.
    using ShowErrorLater = std::function<void(const std::string& text)>;

    X10DeviceControl(LiveSettings& settings, Logger& log, Post postToMainThread, ShowErrorLater showErrorLater);
    ~X10DeviceControl() override;
    X10DeviceControl(const X10DeviceControl&) = delete;
    X10DeviceControl& operator=(const X10DeviceControl&) = delete;

    // The interface for a choice of the settings (InterfaceChoice::Cm11, InterfaceChoice::Cm15,
    // InterfaceChoice::Cm17); set them before the first command.
    void SetInterface(InterfaceChoice choice, X10Interface* x10Interface);

    // Fails every command still waiting, and every later one, with `reason`; a command
    // being handed over ends normally, but nobody waits for it any more.
    void Cancel(const std::string& reason);
    // Cancels, then waits for the command thread to end. Harmless twice.
    void Stop();

    // A tray item: slot n with its command ("ON", "OFF", "DIM 10", "BRIGHT 10"). Main
    // thread; returns at once. A failure is shown on the PC.
    void SubmitTrayItem(int slot, const std::string& command);

    // DeviceControl
    std::vector<DeviceInfo> Devices() const override;
    DeviceState StateOf(const X10Address& address) const override;
    CommandResult Execute(const DeviceCommand& command, CommandOrigin origin) override;
    void Submit(const DeviceCommand& command, CommandOrigin origin,
                std::function<void(const CommandResult&)> done) override;
    CommandResult ExecuteText(const std::string& action, const std::string& text, CommandOrigin origin) override;
    SubscriptionId Subscribe(Listener listener) override;
    void Unsubscribe(SubscriptionId id) override;

    // InterfaceObserver
    void Heard(const HeardEvent& heard) override;
    void LateFailure(const std::string& message) override;

private:
    // A result, and whether the interface has logged and shown the failure already.
    struct Outcome {
        CommandResult result;
        bool reported = false;
    };
    struct Job {
        std::function<Outcome()> run;
        std::function<void(const Outcome&)> finish;
    };
    struct Listening {
        Listener listener;
        std::uint64_t after = 0;  // events up to this one happened before it subscribed
    };
    struct PendingEvent {
        std::uint64_t sequence = 0;
        ControlEvent event;
    };

    // --- command thread ---
    void enqueue(Job job);
    CommandResult runAndWait(std::function<Outcome()> run);
    void commandLoop();
    Outcome runText(InterfaceRequest request, CommandPath path, CommandOrigin origin);
    Outcome runTyped(const DeviceCommand& command, CommandOrigin origin);
    Outcome runAll(bool on, CommandOrigin origin);
    Outcome runOnInterface(InterfaceRequest request, const TextCommand& parsed);
    Outcome fail(X10Interface* x10Interface, const InterfaceRequest& request, const std::string& message);
    std::vector<DeviceCommand> steps(const DeviceCommand& command) const;
    X10Interface* current() const;

    // --- state and events ---
    void record(const DeviceCommand& command, StateSource source, const std::string& interfaceName);
    // With stateMutex_ held; `slots` read before it was taken.
    void applyLocked(const X10Address& address, X10Function function, int amount, StateSource source,
                     const std::string& interfaceName, const std::vector<DeviceSlot>& slots, bool& post);
    void setStateLocked(const std::string& address, DeviceState state, bool& post);
    void emitLocked(ControlEvent event, bool& post);
    void postDelivery();
    void deliver();
    void slotChanged();

    LiveSettings& settings_;
    Logger& log_;
    Post post_;
    ShowErrorLater showErrorLater_;
    std::array<X10Interface*, 3> interfaces_{};

    std::mutex jobsMutex_;
    std::condition_variable jobsChanged_;
    std::condition_variable resultsChanged_;
    std::deque<Job> jobs_;
    bool cancelled_ = false;
    bool stopping_ = false;
    std::string cancelReason_;
    std::atomic<bool> ending_{false};  // read between the slots of an all-devices command
    std::thread worker_;

    mutable std::mutex stateMutex_;
    std::map<std::string, DeviceState> states_;
    std::deque<PendingEvent> events_;
    std::uint64_t lastSequence_ = 0;
    bool deliveryPosted_ = false;
    std::map<SubscriptionId, Listening> listeners_;
    SubscriptionId lastId_ = 0;
    // Held while a listener runs: Unsubscribe waits for a call in progress on another thread.
    std::recursive_mutex deliveryMutex_;
    // Posted deliveries check it, so that none runs into a destroyed object.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace x10
