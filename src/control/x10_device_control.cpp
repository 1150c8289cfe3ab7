#include "control/x10_device_control.h"

#include "control/interface_routing.h"
#include "control/level_steps.h"

#include <QDateTime>

#include <variant>

namespace x10 {

X10DeviceControl::X10DeviceControl(LiveSettings& settings, Logger& log, Post postToMainThread,
                                   ShowErrorLater showErrorLater)
    : settings_(settings),
      log_(log),
      showErrorLater_(std::move(showErrorLater)),
      post_(std::move(postToMainThread)),
      states_(post_)
{
    settings_.SetSlotChangeHandler([this](int) { states_.SlotsChanged(); });
    states_.SetSensors(settings_.Sensors(), wallNow());
    settings_.SetSensorChangeHandler([this] { states_.SetSensors(settings_.Sensors(), wallNow()); });
    confirmationTarget_->control = this;
}

X10DeviceControl::~X10DeviceControl()
{
    {
        std::lock_guard lock(confirmationTarget_->mutex);
        confirmationTarget_->control = nullptr;
    }
    Stop();
    settings_.SetSlotChangeHandler(nullptr);
    settings_.SetSensorChangeHandler(nullptr);
}

void X10DeviceControl::SetInterface(InterfaceChoice interfaceChoice, X10Interface* x10Interface)
{
    if (interfaceChoice != InterfaceChoice::None)
        interfaces_[interfaceChoice] = x10Interface;
}

X10Interface* X10DeviceControl::route(DeviceCommand& command) const
{
    const InterfaceChoice main = settings_.Interface();
    const InterfaceChoice radio = settings_.RadioInterface();
    InterfaceRoute chosen{main, command.path};
    // Only a second interface makes the slot table matter here.
    if (radio != InterfaceChoice::None && radio != main)
        chosen = RouteCommand(command, main, radio, [this](const auto& visit) { settings_.VisitSlots(visit); });
    command.path = chosen.path;
    const auto found = interfaces_.find(chosen.choice);
    return found == interfaces_.end() ? nullptr : found->second;
}

void X10DeviceControl::Cancel(const std::string& reason)
{
    worker_.Cancel(reason);
}

void X10DeviceControl::Stop()
{
    worker_.Stop();
}

// ---- the ways in -------------------------------------------------------------------

CommandResult X10DeviceControl::Execute(const DeviceCommand& command, CommandOrigin origin)
{
    if (const auto error = CheckCommand(command))
        return told(CommandOutcome{CommandResult::Failed(*error), false}, command, origin).result;
    return worker_.RunAndWait([this, command, origin] { return told(runTyped(command, origin), command, origin); });
}

CommandResult X10DeviceControl::Execute(const CommandRequest& request, CommandOrigin origin)
{
    return worker_.RunAndWait([this, request, origin] {
        CommandOutcome outcome = runRequest(request, false, origin);
        // What does not read as a command names no device: the way in answers it.
        if (request.command.kind == TextCommand::Kind::Command)
            return told(std::move(outcome), request.command.command, origin);
        return outcome;
    });
}

CommandOutcome X10DeviceControl::told(CommandOutcome outcome, const DeviceCommand& command, CommandOrigin origin)
{
    if (outcome.result.ok)
        return outcome;
    // The TCP protocol, the tray and automation log their failures themselves, and the
    // interface its own; the web remote and the hub do not.
    if (!outcome.reported && (origin == CommandOrigin::Web || origin == CommandOrigin::Mqtt))
        LogQuietly(log_, " ERROR", command.Text() + ": " + outcome.result.message);
    // The feed and the hub hear of it whichever way it came in.
    states_.CommandFailed(command, outcome.result.message, outcome.result.hint);
    return outcome;
}

void X10DeviceControl::Submit(const DeviceCommand& command, CommandOrigin origin,
                              std::function<void(const CommandResult&)> done)
{
    auto finish = [post = post_, done](const CommandOutcome& outcome) {
        if (done)
            post([done, result = outcome.result] { done(result); });
    };
    if (const auto error = CheckCommand(command)) {
        finish(told(CommandOutcome{CommandResult::Failed(*error), false}, command, origin));
        return;
    }
    worker_.Enqueue([this, command, origin] { return told(runTyped(command, origin), command, origin); },
                    std::move(finish));
}

void X10DeviceControl::SubmitTrayItem(int slot, X10Function function)
{
    if (TrayWords(function).empty())
        throw X10Error(std::string("The tray has no item for ") + FunctionWord(function));
    LogQuietly(log_, "  MENU", "Executing Menu Option " + std::to_string(slot));
    const DeviceSlot device = settings_.Slot(slot);
    const CommandPath path = device.Type != DeviceType::PowerLine ? CommandPath::Radio : CommandPath::PowerLine;
    const CommandRequest request = ReadTrayItem(device.Id, function, path);
    // The slot's address as typed: not trimmed, not upper-cased.
    LogQuietly(log_, "  MENU", "Turning device " + request.text);
    worker_.Enqueue([this, request] {
                        CommandOutcome outcome = runRequest(request, true, CommandOrigin::Tray);
                        if (request.command.kind == TextCommand::Kind::Command)
                            return told(std::move(outcome), request.command.command, CommandOrigin::Tray);
                        return outcome;
                    },
                    [this](const CommandOutcome& outcome) {
                        // What the interface did not show itself, the tray shows as a failed menu item.
                        if (!outcome.result.ok && !outcome.reported && showErrorLater_)
                            showErrorLater_(outcome.result.message);
                    });
}

// ---- the command thread ------------------------------------------------------------

CommandOutcome X10DeviceControl::runRequest(const CommandRequest& request, bool trayWording, CommandOrigin origin)
{
    // What does not read as a command is refused before the interface is touched.
    const TextCommand& parsed = request.command;
    if (parsed.kind != TextCommand::Kind::Command)
        return CommandOutcome{CommandResult::Failed(parsed.error), false};
    // A request made by hand passes the checks a read one passed.
    if (const auto error = CheckCommand(parsed.command))
        return CommandOutcome{CommandResult::Failed(*error), false};
    if (parsed.command.address.kind == X10Address::Kind::All)
        return runAll(parsed.command.function == X10Function::On, origin);
    return runOnInterface(InterfaceRequest{trayWording, request.text, parsed.addressWord}, parsed.command, origin);
}

CommandOutcome X10DeviceControl::runTyped(const DeviceCommand& command, CommandOrigin origin)
{
    CommandRequest request;
    request.command.kind = TextCommand::Kind::Command;
    request.command.command = command;
    request.command.addressWord = command.address.Text();
    request.text = command.Text();
    return runRequest(request, false, origin);
}

CommandOutcome X10DeviceControl::runAll(bool on, CommandOrigin origin)
{
    // Every enabled slot in turn, as the network path would switch it on its own. A
    // failure the interface logged and showed does not stop the others; one it left to
    // the caller does. The result is the first failure, a slot that does not read included.
    std::optional<CommandOutcome> first;
    for (int n = 1; n <= kSlotCount && !worker_.Ending(); ++n) {
        const DeviceSlot slot = settings_.Slot(n);
        // A sensor is heard, never switched.
        if (!slot.Enabled || slot.Module == DeviceModule::Sensor)
            continue;
        // A slot that reads as the all-devices address would start this loop again.
        if (ReadsAsAllDevices(slot.Id))
            continue;
        const CommandPath path = slot.Type == DeviceType::Radio ? CommandPath::Radio : CommandPath::PowerLine;
        LogQuietly(log_, "   ALL",
                   std::string("DEVICE~") + PathAction(path) + "~\"" + slot.Id + (on ? " ON" : " OFF") + "\"");
        const CommandRequest reading = ReadSlotSwitch(slot.Id, on, path);
        if (reading.command.kind != TextCommand::Kind::Command) {
            // A slot whose address does not read is left out; the others still switch.
            if (!first)
                first = CommandOutcome{CommandResult::Failed(reading.command.error), false};
            continue;
        }
        CommandOutcome outcome;
        try {
            outcome = runRequest(reading, false, origin);
        } catch (const std::exception& e) {
            outcome = CommandOutcome{CommandResult::Failed(e.what()), false};
        }
        if (outcome.result.ok)
            continue;
        if (!outcome.reported)
            return outcome;
        if (!first)
            first = outcome;
    }
    return first.value_or(CommandOutcome{});
}

CommandOutcome X10DeviceControl::runOnInterface(const InterfaceRequest& request, const DeviceCommand& asked,
                                                CommandOrigin origin)
{
    DeviceCommand command = asked;
    X10Interface* const x10Interface = route(command);
    // No interface chosen, or the USB one without a driver: nothing happens, as ever.
    if (x10Interface == nullptr || !x10Interface->Available())
        return CommandOutcome{};
    // Refused before the interface is touched, so that the others' places stay free.
    if (!waiting_.Take(origin))
        return CommandOutcome{CommandResult::Failed(std::string("Too many commands from ") +
                                                    WaitingShares::WayIn(origin) + " wait for the " +
                                                    x10Interface->Name() + ": try again in a moment"),
                              false};
    try {
        x10Interface->Prepare(request);
    } catch (const std::exception& e) {
        waiting_.Give(origin);
        return fail(x10Interface, request, e.what());
    }
    const std::vector<DeviceCommand> steps = LevelSteps(command, states_.ExpectedOf(command.address));
    const std::string name = x10Interface->Name();
    const std::uint64_t change = states_.Sending(command, steps, settings_.Slots(), name, command.path);
    if (steps.empty())
        waiting_.Give(origin);  // nothing to wait for
    else
        waiting_.Hold(change, origin, static_cast<int>(steps.size()));
    for (const DeviceCommand& step : steps) {
        try {
            x10Interface->Send(request, step,
                               [target = confirmationTarget_, change, command,
                                x10Interface](const std::optional<std::string>& failure) {
                                   std::lock_guard lock(target->mutex);
                                   if (target->control != nullptr)
                                       target->control->confirmed(change, command, failure, *x10Interface);
                               });
        } catch (const std::exception& e) {
            states_.Abandon(change);
            waiting_.Ended(change);
            return fail(x10Interface, request, e.what());
        }
    }
    states_.Handed(change);
    CommandOutcome outcome;
    outcome.result.interfaceName = name;
    outcome.result.path = command.path;
    return outcome;
}

namespace {

// What a person can do about a failure, when the interface's device is the reason.
std::string hintOf(const X10Interface& x10Interface)
{
    const InterfaceHealth health = x10Interface.Health();
    return health.state != LinkState::Open && health.state != LinkState::Closed ? HealthHint(health) : std::string();
}

}  // namespace

void X10DeviceControl::confirmed(std::uint64_t change, const DeviceCommand& command,
                                 const std::optional<std::string>& failure, const X10Interface& x10Interface)
{
    // Called by the interface that took the command, on its own thread: it is there.
    if (failure) {
        waiting_.Ended(change);
    } else if (waiting_.Confirmed(change)) {
        // The way it really went, which the routing may have chosen: said once it went,
        // off the path of the request's reply.
        LogQuietly(log_, "  SENT",
                   command.Text() + " by " + PathWord(command.path) + " through the " + x10Interface.Name());
    }
    if (states_.StepConfirmed(change, failure, failure ? hintOf(x10Interface) : std::string()))
        LogQuietly(log_, " ERROR", command.Text() + " was not confirmed: " + *failure);
}

CommandOutcome X10DeviceControl::fail(X10Interface* x10Interface, const InterfaceRequest& request,
                                      const std::string& message)
{
    CommandResult result = CommandResult::Failed(message);
    // The interface's device as it stands: why, in words a person can act on.
    result.hint = hintOf(*x10Interface);
    if (const auto report = x10Interface->Report(request, message)) {
        LogQuietly(log_, report->logTitle, report->logText);
        if (showErrorLater_)
            showErrorLater_(report->boxText);
        return CommandOutcome{result, true};
    }
    return CommandOutcome{result, false};
}

// ---- state and the event feed -----------------------------------------------------

std::vector<DeviceInfo> X10DeviceControl::Devices() const
{
    return states_.Devices(settings_.Slots());
}

DeviceState X10DeviceControl::StateOf(const X10Address& address) const
{
    return states_.StateOf(address);
}

void X10DeviceControl::Heard(const HeardEvent& heard)
{
    states_.Heard(heard, settings_.Slots());
}

void X10DeviceControl::HeardSecurity(const SecurityHeard& heard)
{
    states_.HeardSecurity(heard);
    // The sensor's state counts from the main thread's clock (which tests set).
    if (const auto* reading = std::get_if<SecurityReading>(&heard.frame))
        post_([this, alive = std::weak_ptr<int>(alive_), reading = *reading] {
            if (alive.lock())
                hearSensor(reading);
        });
}

void X10DeviceControl::SetWallClock(std::function<std::chrono::system_clock::time_point()> clock)
{
    wallClock_ = std::move(clock);
}

SensorStates::Time X10DeviceControl::wallNow() const
{
    return std::chrono::floor<std::chrono::seconds>(wallClock_ ? wallClock_() : std::chrono::system_clock::now());
}

namespace {

std::string sensorName(const SensorStatus& sensor)
{
    return sensor.entry.name + " (" + sensor.entry.address + ", sensor " + std::to_string(sensor.sensor) + ")";
}

std::string localMinute(SensorStates::Time time)
{
    return QDateTime::fromSecsSinceEpoch(time.time_since_epoch().count()).toString("yyyy-MM-dd HH:mm").toStdString();
}

}  // namespace

void X10DeviceControl::hearSensor(const SecurityReading& reading)
{
    for (const SensorStatus& sensor : states_.HearSensor(reading, wallNow()))
        LogQuietly(log_, " EVENT", sensorName(sensor) + " heard again");
}

std::optional<std::chrono::system_clock::time_point> X10DeviceControl::SuperviseSensors()
{
    for (const SensorStatus& sensor : states_.SuperviseSensors(wallNow()))
        LogQuietly(log_, " EVENT", sensorName(sensor) + " not heard since " + localMinute(sensor.silentSince));
    return states_.NextSensorSupervision();
}

std::vector<UnlistedSecurityAddress> X10DeviceControl::UnlistedSecurity() const
{
    return states_.UnlistedSecurity(wallNow());
}

void X10DeviceControl::LateFailure(const std::string& interfaceName, const std::string& message)
{
    states_.LateFailure(message, interfaceName);
}

void X10DeviceControl::HealthChanged(const InterfaceHealth& health)
{
    states_.InterfaceChanged(health);
}

std::vector<InterfaceStatus> X10DeviceControl::Interfaces() const
{
    std::vector<InterfaceStatus> used;
    const InterfaceChoice main = settings_.Interface();
    const InterfaceChoice radio = settings_.RadioInterface();
    const auto add = [&](InterfaceChoice choice, const char* role) {
        if (const auto found = interfaces_.find(choice); found != interfaces_.end() && found->second)
            used.push_back(InterfaceStatus{role, found->second->Health()});
    };
    add(main, "main");
    if (radio != main)
        add(radio, "radio");
    return used;
}

DeviceControl::SubscriptionId X10DeviceControl::Subscribe(Listener listener)
{
    return states_.Subscribe(std::move(listener));
}

void X10DeviceControl::Unsubscribe(SubscriptionId id)
{
    states_.Unsubscribe(id);
}

}  // namespace x10
