#include "control/x10_device_control.h"

#include "common/fields.h"
#include "common/strconv.h"

#include <algorithm>
#include <set>

namespace x10 {
namespace {

const char* const kEnding = "The program is ending";

CommandPath pathOf(const std::string& action)
{
    return action == "sendrf" ? CommandPath::Radio : CommandPath::PowerLine;
}

bool houseWide(X10Function f)
{
    return f == X10Function::AllUnitsOff || f == X10Function::AllLightsOn || f == X10Function::AllLightsOff;
}

// The unit address a slot names, if it names one.
std::optional<X10Address> slotUnit(const DeviceSlot& slot)
{
    const auto address = ParseAddress(TrimBlanks(slot.Id));
    if (address && address->kind == X10Address::Kind::Unit)
        return address;
    return std::nullopt;
}

}  // namespace

X10DeviceControl::X10DeviceControl(LiveSettings& settings, Logger& log, Post postToMainThread,
                                   ShowErrorLater showErrorLater)
    : settings_(settings), log_(log), post_(std::move(postToMainThread)), showErrorLater_(std::move(showErrorLater))
{
    settings_.SetSlotChangeHandler([this](int) { slotChanged(); });
    worker_ = std::thread([this] { commandLoop(); });
}

X10DeviceControl::~X10DeviceControl()
{
    Stop();
    settings_.SetSlotChangeHandler(nullptr);
}

void X10DeviceControl::SetInterface(InterfaceChoice interfaceChoice, X10Interface* x10Interface)
{
    const int choice = ToInt(interfaceChoice);
    if (choice >= 0 && choice < static_cast<int>(interfaces_.size()))
        interfaces_[static_cast<size_t>(choice)] = x10Interface;
}

X10Interface* X10DeviceControl::current() const
{
    const int choice = ToInt(settings_.Interface());
    if (choice < 0 || choice >= static_cast<int>(interfaces_.size()))
        return nullptr;
    return interfaces_[static_cast<size_t>(choice)];
}

// ---- the command thread ------------------------------------------------------

void X10DeviceControl::enqueue(Job job)
{
    std::string reason;
    {
        std::lock_guard lock(jobsMutex_);
        if (!cancelled_) {
            jobs_.push_back(std::move(job));
            jobsChanged_.notify_one();
            return;
        }
        reason = cancelReason_;
    }
    job.finish(Outcome{CommandResult::Failed(reason), true});
}

CommandResult X10DeviceControl::runAndWait(std::function<Outcome()> run)
{
    struct Waiter {
        bool done = false;
        CommandResult result;
    };
    auto waiter = std::make_shared<Waiter>();
    enqueue(Job{std::move(run), [this, waiter](const Outcome& outcome) {
                    std::lock_guard lock(jobsMutex_);
                    waiter->done = true;
                    waiter->result = outcome.result;
                    resultsChanged_.notify_all();
                }});
    std::unique_lock lock(jobsMutex_);
    resultsChanged_.wait(lock, [&] { return waiter->done || cancelled_; });
    return waiter->done ? waiter->result : CommandResult::Failed(cancelReason_);
}

void X10DeviceControl::commandLoop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(jobsMutex_);
            jobsChanged_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        Outcome outcome;
        try {
            outcome = job.run();
        } catch (const std::exception& e) {
            outcome = Outcome{CommandResult::Failed(e.what()), false};
        } catch (...) {
            outcome = Outcome{CommandResult::Failed("Unknown error"), false};
        }
        job.finish(outcome);
    }
}

void X10DeviceControl::Cancel(const std::string& reason)
{
    std::deque<Job> dropped;
    std::string why;
    {
        std::lock_guard lock(jobsMutex_);
        if (!cancelled_) {
            cancelled_ = true;
            cancelReason_ = reason;
        }
        why = cancelReason_;
        dropped.swap(jobs_);
    }
    ending_ = true;
    resultsChanged_.notify_all();
    for (Job& job : dropped)
        job.finish(Outcome{CommandResult::Failed(why), true});
}

void X10DeviceControl::Stop()
{
    Cancel(kEnding);
    {
        std::lock_guard lock(jobsMutex_);
        stopping_ = true;
    }
    jobsChanged_.notify_all();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
}

CommandResult X10DeviceControl::Execute(const DeviceCommand& command, CommandOrigin origin)
{
    if (const auto error = CheckCommand(command))
        return CommandResult::Failed(*error);
    return runAndWait([this, command, origin] { return runTyped(command, origin); });
}

void X10DeviceControl::Submit(const DeviceCommand& command, CommandOrigin origin,
                              std::function<void(const CommandResult&)> done)
{
    auto finish = [post = post_, done](const Outcome& outcome) {
        if (done)
            post([done, result = outcome.result] { done(result); });
    };
    if (const auto error = CheckCommand(command)) {
        finish(Outcome{CommandResult::Failed(*error), false});
        return;
    }
    enqueue(Job{[this, command, origin] { return runTyped(command, origin); }, std::move(finish)});
}

CommandResult X10DeviceControl::ExecuteText(const std::string& action, const std::string& text, CommandOrigin origin)
{
    InterfaceRequest request;
    request.text = UpperCase(TrimBlanks(text));
    const CommandPath path = pathOf(LowerCase(TrimBlanks(action)));
    return runAndWait([this, request, path, origin] { return runText(request, path, origin); });
}

void X10DeviceControl::SubmitTrayItem(int slot, const std::string& command)
{
    LogQuietly(log_, "  MENU", "Executing Menu Option " + std::to_string(slot));
    const DeviceSlot device = settings_.Slot(slot);
    // The slot's address as typed: not trimmed, not upper-cased.
    LogQuietly(log_, "  MENU", "Turning device " + device.Id + " " + command);
    InterfaceRequest request;
    request.trayWording = true;
    request.text = device.Id + " " + command;
    const CommandPath path = device.Type != DeviceType::PowerLine ? CommandPath::Radio : CommandPath::PowerLine;
    enqueue(Job{[this, request, path] { return runText(request, path, CommandOrigin::Tray); },
                [this](const Outcome& outcome) {
                    // What the interface did not show itself, the tray shows as a failed menu item.
                    if (!outcome.result.ok && !outcome.reported && showErrorLater_)
                        showErrorLater_(outcome.result.message);
                }});
}

X10DeviceControl::Outcome X10DeviceControl::runText(InterfaceRequest request, CommandPath path, CommandOrigin origin)
{
    const TextCommand parsed = ParseCommandText(request.text, path);
    if (parsed.kind == TextCommand::Kind::Empty)
        return Outcome{CommandResult::Failed(parsed.error), false};
    if (parsed.kind == TextCommand::Kind::Command && parsed.command.address.kind == X10Address::Kind::All)
        return runAll(parsed.command.function == X10Function::On, origin);
    request.addressText = parsed.addressWord;
    return runOnInterface(request, parsed);
}

X10DeviceControl::Outcome X10DeviceControl::runTyped(const DeviceCommand& command, CommandOrigin origin)
{
    if (command.address.kind == X10Address::Kind::All)
        return runAll(command.function == X10Function::On, origin);
    InterfaceRequest request;
    request.text = command.Text();
    request.addressText = command.address.Text();
    TextCommand parsed;
    parsed.kind = TextCommand::Kind::Command;
    parsed.command = command;
    parsed.addressWord = request.addressText;
    return runOnInterface(request, parsed);
}

X10DeviceControl::Outcome X10DeviceControl::runAll(bool on, CommandOrigin origin)
{
    // Every enabled slot in turn, as the network path would switch it on its own. A
    // failure the interface logged and showed does not stop the others; one it left to
    // the caller does. The result is the first failure.
    std::optional<Outcome> first;
    for (int n = 1; n <= kSlotCount && !ending_; ++n) {
        const DeviceSlot slot = settings_.Slot(n);
        if (!slot.Enabled)
            continue;
        const std::string action = slot.Type == DeviceType::Radio ? "sendrf" : "sendplc";
        // A slot that reads as the all-devices address would start this loop again.
        FieldList words;
        SplitFields(UpperCase(TrimBlanks(slot.Id)), ' ', words);
        if (slot.Id == kAllDevicesId || (words.Count() > 0 && words[0] == kAllDevicesId))
            continue;
        const std::string line = "DEVICE~" + action + "~\"" + slot.Id + (on ? " ON" : " OFF") + "\"";
        LogQuietly(log_, "   ALL", line);
        Outcome outcome;
        try {
            FieldList fields;
            SplitFields(line, '~', fields);
            InterfaceRequest request;
            request.text = UpperCase(TrimBlanks(fields[2]));
            outcome = runText(request, pathOf(LowerCase(TrimBlanks(fields[1]))), origin);
        } catch (const std::exception& e) {
            outcome = Outcome{CommandResult::Failed(e.what()), false};
        }
        if (outcome.result.ok)
            continue;
        if (!outcome.reported)
            return outcome;
        if (!first)
            first = outcome;
    }
    return first.value_or(Outcome{});
}

X10DeviceControl::Outcome X10DeviceControl::runOnInterface(InterfaceRequest request, const TextCommand& parsed)
{
    X10Interface* const x10Interface = current();
    // No interface chosen, or the USB one without a driver: nothing happens, as ever.
    if (x10Interface == nullptr || !x10Interface->Available())
        return Outcome{};
    // The interface is made ready first, so a port that cannot be opened is what a
    // client hears about, whatever else is wrong with the command.
    try {
        x10Interface->Prepare(request);
    } catch (const std::exception& e) {
        return fail(x10Interface, request, e.what());
    }
    switch (parsed.kind) {
    case TextCommand::Kind::Invalid:
    case TextCommand::Kind::Empty:
        return fail(x10Interface, request, parsed.error);
    case TextCommand::Kind::NoFunction:
        return Outcome{};
    case TextCommand::Kind::Command:
        break;
    }
    for (const DeviceCommand& step : steps(parsed.command)) {
        try {
            x10Interface->Send(request, step);
        } catch (const std::exception& e) {
            return fail(x10Interface, request, e.what());
        }
        record(step, StateSource::Sent, {});
    }
    return Outcome{};
}

X10DeviceControl::Outcome X10DeviceControl::fail(X10Interface* x10Interface, const InterfaceRequest& request,
                                                 const std::string& message)
{
    if (const auto report = x10Interface->Report(request, message)) {
        LogQuietly(log_, report->logTitle, report->logText);
        if (showErrorLater_)
            showErrorLater_(report->boxText);
        return Outcome{CommandResult::Failed(message), true};
    }
    return Outcome{CommandResult::Failed(message), false};
}

std::vector<DeviceCommand> X10DeviceControl::steps(const DeviceCommand& command) const
{
    if (command.function != X10Function::Level)
        return {command};
    // X10 modules only step: from a known level by the difference, else on (full) and down.
    const DeviceState state = StateOf(command.address);
    std::vector<DeviceCommand> steps;
    DeviceCommand step = command;
    if (state.power == PowerState::On && state.level) {
        const int difference = command.amount - *state.level;
        if (difference != 0) {
            step.function = difference < 0 ? X10Function::Dim : X10Function::Bright;
            step.amount = std::abs(difference);
            steps.push_back(step);
        }
        return steps;
    }
    step.function = X10Function::On;
    step.amount = 0;
    steps.push_back(step);
    if (command.amount < 100) {
        step.function = X10Function::Dim;
        step.amount = 100 - command.amount;
        steps.push_back(step);
    }
    return steps;
}

// ---- state and the event feed ---------------------------------------------------

std::vector<DeviceInfo> X10DeviceControl::Devices() const
{
    const std::vector<DeviceSlot> slots = settings_.Slots();
    std::vector<DeviceInfo> devices;
    devices.reserve(slots.size());
    std::lock_guard lock(stateMutex_);
    for (size_t i = 0; i < slots.size(); ++i) {
        DeviceInfo info{static_cast<int>(i) + 1, slots[i], {}};
        if (const auto address = slotUnit(slots[i]))
            if (const auto it = states_.find(address->Text()); it != states_.end())
                info.state = it->second;
        devices.push_back(std::move(info));
    }
    return devices;
}

DeviceState X10DeviceControl::StateOf(const X10Address& address) const
{
    if (address.kind != X10Address::Kind::Unit)
        return {};
    std::lock_guard lock(stateMutex_);
    const auto it = states_.find(address.Text());
    return it == states_.end() ? DeviceState{} : it->second;
}

void X10DeviceControl::record(const DeviceCommand& command, StateSource source, const std::string& interfaceName)
{
    const std::vector<DeviceSlot> slots = settings_.Slots();
    bool post = false;
    {
        std::lock_guard lock(stateMutex_);
        applyLocked(command.address, command.function, command.amount, source, interfaceName, slots, post);
    }
    if (post)
        postDelivery();
}

void X10DeviceControl::applyLocked(const X10Address& address, X10Function function, int amount, StateSource source,
                                   const std::string& interfaceName, const std::vector<DeviceSlot>& slots, bool& post)
{
    const auto now = std::chrono::system_clock::now();
    auto change = [&](const std::string& key, X10Function f) {
        DeviceState state;
        if (const auto it = states_.find(key); it != states_.end())
            state = it->second;
        // A lamp module that is off, or in an unknown state, comes on full before it steps.
        const int base = state.power == PowerState::On && state.level ? *state.level : 100;
        switch (f) {
        case X10Function::On:
            state.power = PowerState::On;
            state.level = 100;
            break;
        case X10Function::Off:
            state.power = PowerState::Off;  // the level stays for the next On
            break;
        case X10Function::Dim:
            state.power = PowerState::On;
            state.level = std::max(0, base - amount);
            break;
        case X10Function::Bright:
            state.power = PowerState::On;
            state.level = std::min(100, base + amount);
            break;
        default:
            return;
        }
        state.changed = now;
        state.source = source;
        state.interfaceName = interfaceName;
        setStateLocked(key, std::move(state), post);
    };

    if (!houseWide(function)) {
        if (address.kind == X10Address::Kind::Unit)
            change(address.Text(), function);
        return;
    }
    if (function == X10Function::AllUnitsOff) {
        for (int unit = 1; unit <= 16; ++unit)
            change(X10Address::Unit(address.house, unit).Text(), X10Function::Off);
        return;
    }
    // All lights on or off: the lamps among the enabled slots of that house.
    std::set<std::string> lamps;
    for (const DeviceSlot& slot : slots)
        if (const auto unit = slotUnit(slot);
            unit && slot.Enabled && slot.Module == DeviceModule::Lamp && unit->house == address.house)
            lamps.insert(unit->Text());
    for (const std::string& lamp : lamps)
        change(lamp, function == X10Function::AllLightsOn ? X10Function::On : X10Function::Off);
}

void X10DeviceControl::setStateLocked(const std::string& address, DeviceState state, bool& post)
{
    states_[address] = state;
    ControlEvent event;
    event.kind = ControlEvent::Kind::State;
    event.address = address;
    event.state = std::move(state);
    emitLocked(std::move(event), post);
}

void X10DeviceControl::emitLocked(ControlEvent event, bool& post)
{
    events_.push_back(PendingEvent{++lastSequence_, std::move(event)});
    if (!deliveryPosted_) {
        deliveryPosted_ = true;
        post = true;
    }
}

void X10DeviceControl::Heard(const HeardEvent& heard)
{
    const std::vector<DeviceSlot> slots = settings_.Slots();
    bool post = false;
    {
        std::lock_guard lock(stateMutex_);
        ControlEvent event;
        event.kind = ControlEvent::Kind::Heard;
        event.address = heard.address.Text();
        event.heard = heard;
        emitLocked(std::move(event), post);

        const X10Address& address = heard.address;
        const auto function = EffectOf(heard.function);
        if (function && address.kind != X10Address::Kind::All) {
            const bool stepping = *function == X10Function::Dim || *function == X10Function::Bright;
            if (houseWide(*function))
                applyLocked(X10Address::House(address.house), *function, 0, StateSource::Heard, heard.interfaceName,
                            slots, post);
            else if (!stepping || heard.amount)
                applyLocked(address, *function, heard.amount.value_or(0), StateSource::Heard, heard.interfaceName,
                            slots, post);
        }
    }
    if (post)
        postDelivery();
}

void X10DeviceControl::LateFailure(const std::string& message)
{
    bool post = false;
    {
        std::lock_guard lock(stateMutex_);
        ControlEvent event;
        event.kind = ControlEvent::Kind::Failure;
        event.message = message;
        emitLocked(std::move(event), post);
    }
    if (post)
        postDelivery();
}

void X10DeviceControl::slotChanged()
{
    bool post = false;
    {
        std::lock_guard lock(stateMutex_);
        // One undelivered Slots event already says "re-read the slots".
        if (!events_.empty() && events_.back().event.kind == ControlEvent::Kind::Slots)
            return;
        ControlEvent event;
        event.kind = ControlEvent::Kind::Slots;
        emitLocked(std::move(event), post);
    }
    if (post)
        postDelivery();
}

void X10DeviceControl::postDelivery()
{
    post_([alive = std::weak_ptr<int>(alive_), this] {
        if (alive.lock())
            deliver();
    });
}

void X10DeviceControl::deliver()
{
    for (;;) {
        PendingEvent next;
        std::vector<SubscriptionId> ids;
        {
            std::lock_guard lock(stateMutex_);
            if (events_.empty()) {
                deliveryPosted_ = false;
                return;
            }
            next = std::move(events_.front());
            events_.pop_front();
            for (const auto& [id, listening] : listeners_)
                if (listening.after < next.sequence)
                    ids.push_back(id);
        }
        for (const SubscriptionId id : ids) {
            std::lock_guard delivery(deliveryMutex_);
            Listener listener;
            {
                std::lock_guard lock(stateMutex_);
                const auto it = listeners_.find(id);
                if (it == listeners_.end())
                    continue;
                listener = it->second.listener;
            }
            try {
                listener(next.event);
            } catch (...) {
                // A listener's failure is its own; the others still hear the event.
            }
        }
    }
}

DeviceControl::SubscriptionId X10DeviceControl::Subscribe(Listener listener)
{
    std::lock_guard lock(stateMutex_);
    const SubscriptionId id = ++lastId_;
    listeners_[id] = Listening{std::move(listener), lastSequence_};
    return id;
}

void X10DeviceControl::Unsubscribe(SubscriptionId id)
{
    std::lock_guard delivery(deliveryMutex_);
    std::lock_guard lock(stateMutex_);
    listeners_.erase(id);
}

}  // namespace x10
