/*
 * Serves the web remote's device calls: it lists enabled devices and sensor readings, turns a slot
 * or all-devices POST into a DeviceCommand, and opens the live event stream. A command request is
 * checked in layers (slot number, JSON body, module kind, address) and then passed to submit.
 * Submit logs the command and, when asked to wait, registers a ConfirmationWait before handing the
 * command to DeviceControl. The answer comes from whichever callback settles it. The shared
 * running_ flag is set by Start and cleared by Stop, and the callbacks read it through a weak
 * pointer, so a result that arrives after Stop, or after this object is gone, does not answer
 * normally.
 */
#include "web/device_api.h"

#include "web/api_json.h"
#include "web/device_json.h"
#include "web/sensor_json.h"

#include <cctype>
#include <map>

namespace x10::web {
namespace {

// What clients and the log read.
constexpr const char* kCommandBodyExpected = "command: expected {\"command\":\"on\"}";
constexpr const char* kUnknownCommand = "command: must be \"on\", \"off\", \"dim\", \"bright\" or \"level\"";
constexpr const char* kOnOrOffOnly = "command: must be \"on\" or \"off\"";
constexpr const char* kStopping = "The web remote is stopping";
constexpr const char* kCommandFrom = "Command from ";
constexpr const char* kWaitExpected = "wait: must be true or false";
constexpr const char* kNothingSent = "Nothing was sent: no X10 interface is in use (see Settings)";
// Longer than any interface takes to confirm or give up on a command it was handed.
constexpr std::chrono::seconds kWaitLimit{60};
// The 60 in this text repeats kWaitLimit, so changing one means changing the other.
constexpr const char* kNoConfirmation = "No confirmation from the interface within 60 s";

// The message helpers below quote the slot text exactly as the client sent it, so "07" stays "07"
// rather than becoming the parsed number.
std::string noEnabledDevice(const std::string& slot)
{
    return "No enabled device in slot " + slot;
}
std::string sensorOnlyHeard(const std::string& slot)
{
    return "command: slot " + slot + " is a sensor, which is only heard";
}
std::string applianceOnlySwitches(const std::string& slot)
{
    return "command: slot " + slot + " is an appliance, which only switches on and off";
}
std::string noValidAddress(const std::string& slot)
{
    return "Slot " + slot + " has no valid address (A1 to P16 or Z99)";
}

// Upper bound for the amount of dim, bright and level; the lower bound is 1 for dim and bright and
// 0 for level (see ReadSlotCommandBody).
constexpr int kMaxAmount = 100;

// The lookup is case-sensitive, so "On" or "OFF" is refused with kUnknownCommand.
const std::map<QString, X10Function> kCommands = {{"on", X10Function::On},
                                                   {"off", X10Function::Off},
                                                   {"dim", X10Function::Dim},
                                                   {"bright", X10Function::Bright},
                                                   {"level", X10Function::Level}};

// "1" to "60" (or "01"); 0 for anything else.
int slotNumber(const std::string& text)
{
    // The text may have at most two characters, all digits: "07" gives 7, while "600" or "7a" give
    // 0. Anything up to 99 passes here; CommandSlot checks the range against kSlotCount, and 0
    // counts as invalid because slots start at 1.
    bool digits = !text.empty() && text.size() <= 2;
    for (char c : text)
        digits = digits && std::isdigit(static_cast<unsigned char>(c));
    return digits ? std::stoi(text) : 0;
}

}  // namespace

// The order of the checks decides which error a bad body gets: first a body that is not an object,
// then the command word, then "wait", then "amount". For example, {"command":"dim"} gets
// kDefaultDimAmount. {"command":"level","amount":0} is accepted, but {"command":"dim","amount":0}
// is refused because dim and bright need at least 1. The command comes back without an address;
// CommandSlot fills it in from the slot.
SlotCommandBody ReadSlotCommandBody(const HttpRequest& request)
{
    const std::optional<QJsonObject> body = RequestObject(request);
    if (!body)
        return {std::nullopt, kCommandBodyExpected};
    const auto named = kCommands.find(body->value("command").toString());
    if (!body->value("command").isString() || named == kCommands.end())
        return {std::nullopt, kUnknownCommand};
    const QJsonValue wait = body->value("wait");
    if (!wait.isUndefined() && !wait.isBool())
        return {std::nullopt, kWaitExpected};
    DeviceCommand command;
    command.function = named->second;
    const bool stepping = command.function == X10Function::Dim || command.function == X10Function::Bright;
    if (stepping || command.function == X10Function::Level) {
        const QJsonValue amount = body->value("amount");
        const int low = stepping ? 1 : 0;
        if (amount.isUndefined() && stepping)
            command.amount = kDefaultDimAmount;
        else if (!WholeNumber(amount, low, kMaxAmount, command.amount))
            return {std::nullopt, "amount: " + WholeNumberRule(low, kMaxAmount)};
    }
    // An absent "wait" is undefined, and toBool on it gives false, so waiting happens only when
    // the client asks for it.
    return {command, {}, wait.toBool()};
}

DeviceApi::DeviceApi(DeviceControl& control, const LiveSettings& settings, LiveFeed& feed, WebLog log,
                     std::function<void(const std::string&)> commandFailed)
    : control_(control), settings_(settings), feed_(feed), log_(log), commandFailed_(std::move(commandFailed))
{
}

// Keeps the order DeviceControl gives and skips disabled slots, so the array can be shorter than
// the slot count.
QJsonArray DeviceApi::enabledDevices() const
{
    QJsonArray list;
    for (const DeviceInfo& device : control_.Devices())
        if (device.settings.Enabled)
            list.append(DeviceJson(device));
    return list;
}

void DeviceApi::List(HttpExchange& exchange, const HttpHeaders& cookie) const
{
    exchange.Respond(JsonReply(200, QJsonObject{{"devices", enabledDevices()}}, cookie));
}

void DeviceApi::Sensors(HttpExchange& exchange, const HttpHeaders& cookie) const
{
    QJsonArray sensors;
    for (const SensorStatus& sensor : control_.Sensors())
        sensors.append(SensorJson(sensor));
    QJsonArray unlisted;
    for (const UnlistedSecurityAddress& heard : control_.UnlistedSecurity())
        unlisted.append(UnlistedSecurityJson(heard));
    exchange.Respond(JsonReply(
        200, QJsonObject{{"sensors", sensors}, {"unlisted", unlisted}, {"supervision", settings_.Sensors().supervisionMinutes}},
        cookie));
}

// running_ is cleared first, so Submit callbacks that arrive later answer 503 or return without
// answering. The loop runs over a copy so that it does not depend on waits_ staying unchanged
// while each wait is stopped.
void DeviceApi::Stop()
{
    *running_ = false;
    for (const auto& wait : std::vector(waits_))
        wait->Stop();
    waits_.clear();
}

// A waiting all-devices command listens on these addresses. Only unit addresses count: sensors,
// disabled slots, slots with an invalid id and a slot holding the all-devices id are all skipped.
std::vector<X10Address> DeviceApi::allUnits() const
{
    std::vector<X10Address> units;
    for (const DeviceSlot& slot : settings_.Slots())
        if (slot.Enabled && slot.Module != DeviceModule::Sensor)
            if (const auto address = SlotAddress(slot.Id); address && address->kind == X10Address::Kind::Unit)
                units.push_back(*address);
    return units;
}

// slot 0 means the command targeted every device, so the answer is the full enabled list, the same
// as List gives. Otherwise the answer is one device object built from the slot's settings and the
// state at the command's address.
void DeviceApi::answer(HttpExchange& exchange, const DeviceCommand& command, int slot, const HttpHeaders& cookie) const
{
    if (slot == 0) {
        List(exchange, cookie);
        return;
    }
    // The one slot, not all 60: its settings and its address's state.
    const DeviceInfo device{slot, settings_.Slot(slot), control_.StateOf(command.address)};
    exchange.Respond(JsonReply(200, QJsonObject{{"device", DeviceJson(device)}}, cookie));
}

// The interface's failure is answered with 502, "error" and, when it is non-empty, "hint"; no
// cookie headers are added here.
void DeviceApi::answerFailure(HttpExchange& exchange, const std::string& message, const std::string& hint) const
{
    QJsonObject failure{{"error", QString::fromStdString(message)}};
    if (!hint.empty())
        failure["hint"] = QString::fromStdString(hint);
    exchange.Respond(JsonReply(502, failure));
}

void DeviceApi::submit(const std::shared_ptr<HttpExchange>& exchange, const DeviceCommand& command, int slot,
                       const HttpHeaders& cookie, bool wait)
{
    log_.Line(kCommandFrom + exchange->Request().peer + ": " + command.Text());
    std::shared_ptr<ConfirmationWait> confirmation;
    if (wait) {
        // Finished waits are pruned each time a new waiting command arrives, which keeps waits_
        // from growing with every command.
        std::erase_if(waits_, [](const auto& each) { return each->Finished(); });
        using Kind = ConfirmationWait::Outcome::Kind;
        // Listening before the command goes, so that nothing told before its result is missed.
        confirmation = ConfirmationWait::Listen(
            control_, slot == 0 ? allUnits() : std::vector<X10Address>{command.address}, kWaitLimit,
            [this, exchange, command, slot, cookie](const ConfirmationWait::Outcome& outcome) {
                switch (outcome.kind) {
                case Kind::Confirmed: answer(*exchange, command, slot, cookie); break;
                case Kind::Failed: answerFailure(*exchange, outcome.message, outcome.hint); break;
                case Kind::NothingSent: exchange->Respond(ErrorReply(502, kNothingSent)); break;
                case Kind::TimedOut: exchange->Respond(ErrorReply(504, kNoConfirmation)); break;
                case Kind::Stopped: exchange->Respond(ErrorReply(503, kStopping)); break;
                }
            });
        waits_.push_back(confirmation);
    }
    // A weak pointer tells the callback both whether Stop has run and whether this DeviceApi still
    // exists: when running_ is gone, lock gives null and the callback returns before it uses this.
    std::weak_ptr<bool> running = running_;
    control_.Submit(command, CommandOrigin::Web,
                    [this, running, exchange, command, slot, cookie, confirmation](const CommandResult& result) {
                        const std::shared_ptr<bool> stillRunning = running.lock();
                        if (!stillRunning || !*stillRunning) {
                            // A wait was answered when the web remote stopped.
                            if (!confirmation)
                                exchange->Respond(ErrorReply(503, kStopping));
                            return;
                        }
                        // commandFailed_ hears every failure from the interface, whether or not
                        // the caller waits, and it hears it before the exchange is answered.
                        if (!result.ok && commandFailed_)
                            commandFailed_(result.message);
                        // With a wait, the result is handed to the wait, whose outcome callback
                        // answers later. The second argument tells Handed whether the command
                        // targeted one slot (slot != 0).
                        if (confirmation)
                            confirmation->Handed(result, slot != 0);
                        else if (!result.ok)
                            answerFailure(*exchange, result.message, result.hint);
                        else
                            answer(*exchange, command, slot, cookie);
                    });
}

// Each check answers at once when it fails: an unknown or disabled slot gets 404; a bad body, a
// sensor slot, an appliance asked to dim, brighten or set a level, and an address that does not
// parse each get 400.
void DeviceApi::CommandSlot(const std::shared_ptr<HttpExchange>& exchange, const std::string& slotText,
                            const HttpHeaders& cookie)
{
    const int slot = slotNumber(slotText);
    // Bad slot text falls under slot < 1, because slotNumber returns 0 for it.
    if (slot < 1 || slot > kSlotCount || !settings_.Slot(slot).Enabled) {
        exchange->Respond(ErrorReply(404, noEnabledDevice(slotText)));
        return;
    }
    // A copy of the slot's settings, so every later step works from the same values.
    const DeviceSlot device = settings_.Slot(slot);

    const SlotCommandBody body = ReadSlotCommandBody(exchange->Request());
    if (!body.command) {
        exchange->Respond(ErrorReply(400, body.error));
        return;
    }
    DeviceCommand command = *body.command;
    if (device.Module == DeviceModule::Sensor) {
        // Said in the log too: a hub that keeps switching a sensor is worth noticing.
        log_.Line(kCommandFrom + exchange->Request().peer + " refused: " + sensorOnlyHeard(slotText));
        exchange->Respond(ErrorReply(400, sensorOnlyHeard(slotText)));
        return;
    }
    if (device.Module == DeviceModule::Appliance && command.function != X10Function::On &&
        command.function != X10Function::Off) {
        exchange->Respond(ErrorReply(400, applianceOnlySwitches(slotText)));
        return;
    }
    const std::optional<X10Address> address = SlotAddress(device.Id);
    if (!address) {
        exchange->Respond(ErrorReply(400, noValidAddress(slotText)));
        return;
    }
    command.address = *address;
    // Radio devices are sent by radio; every other type goes over the power line.
    command.path = device.Type == DeviceType::Radio ? CommandPath::Radio : CommandPath::PowerLine;
    // A slot whose id is the all-devices address is sent with slot 0, as CommandAll does: submit
    // then listens on every unit and answers with the whole list.
    submit(exchange, command, address->kind == X10Address::Kind::All ? 0 : slot, cookie, body.wait);
}

// Only "on" and "off" are accepted, with no amount. A body that is not an object gives an empty
// word and the same 400.
void DeviceApi::CommandAll(const std::shared_ptr<HttpExchange>& exchange, const HttpHeaders& cookie)
{
    const std::optional<QJsonObject> body = RequestObject(exchange->Request());
    const QString word = body ? body->value("command").toString() : QString();
    if (word != "on" && word != "off") {
        exchange->Respond(ErrorReply(400, kOnOrOffOnly));
        return;
    }
    // body is set by this point, because an empty word was already refused above.
    const QJsonValue wait = body->value("wait");
    if (!wait.isUndefined() && !wait.isBool()) {
        exchange->Respond(ErrorReply(400, kWaitExpected));
        return;
    }
    DeviceCommand command;
    command.address = X10Address::All();
    command.function = word == "on" ? X10Function::On : X10Function::Off;
    submit(exchange, command, 0, cookie, wait.toBool());
}

// The caller's cookie headers come after the stream headers. The opened stream is handed to the
// feed together with the caller's FeedOwner.
void DeviceApi::OpenFeed(HttpExchange& exchange, const Caller& caller, const HttpHeaders& cookie)
{
    HttpHeaders headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}};
    headers.insert(headers.end(), cookie.begin(), cookie.end());
    feed_.Add(exchange.OpenStream(200, headers), caller.FeedOwner());
}

}  // namespace x10::web
