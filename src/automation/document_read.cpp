// Reading the automation document: every field is checked, in document order, and the
// first fault is reported with its path, so a user can find it in the file.

#include "automation/document_json.h"

#include "control/command_text.h"
#include "model/sensor_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <set>

namespace x10::automation {
namespace {

// Carries the first fault out of the nested readers as an exception. Only ReadAutomationDocument
// catches it, so every reader below must run inside that call.
struct Fault {
    std::string path;
    std::string message;
};

// Never returns, which lets readers such as functionAt end in a fail call without a return value.
[[noreturn]] void fail(const std::string& path, const std::string& message)
{
    throw Fault{path, message};
}

// Joins a key to its parent's path, with no leading dot at the top: field("", "revision") is
// "revision", and field("schedules[1]", "offset") is "schedules[1].offset".
std::string field(const std::string& path, const char* key)
{
    return path.empty() ? key : path + "." + key;
}

// Indexes count from 0, as in the JSON list: item("scenes", 2) is "scenes[2]".
std::string item(const std::string& path, qsizetype index)
{
    return path + "[" + std::to_string(index) + "]";
}

// Each object is checked for unknown keys before its fields are read, so a misspelt key is
// reported as unknown rather than as a missing field; the path names the first unlisted key found.
void refuseUnknown(const QJsonObject& object, const std::string& path, std::initializer_list<const char*> known)
{
    for (const QString& key : object.keys()) {
        bool found = false;
        for (const char* name : known)
            found = found || key == QLatin1String(name);
        if (!found)
            fail(field(path, key.toStdString().c_str()), "unknown field");
    }
}

QJsonObject objectAt(const QJsonValue& value, const std::string& path)
{
    if (!value.isObject())
        fail(path, "must be an object");
    return value.toObject();
}

QJsonArray listAt(const QJsonValue& value, const std::string& path)
{
    if (!value.isArray())
        fail(path, "must be a list");
    return value.toArray();
}

std::string stringAt(const QJsonValue& value, const std::string& path)
{
    // QJsonObject::value gives Undefined for an absent key, which reads as "is required"; an
    // explicit null or a number reads as "must be a text".
    if (value.isUndefined())
        fail(path, "is required");
    if (!value.isString())
        fail(path, "must be a text");
    return value.toString().toStdString();
}

double numberAt(const QJsonValue& value, const std::string& path)
{
    if (value.isUndefined())
        fail(path, "is required");
    const double number = value.toDouble();
    if (!value.isDouble() || !std::isfinite(number) || number != std::floor(number))
        fail(path, "must be a whole number");
    return number;
}

int integerAt(const QJsonValue& value, const std::string& path, int low, int high)
{
    const double number = numberAt(value, path);
    // The range is tested on the double before the cast, so a huge value fails here instead of
    // overflowing int: an offset of 361 gives "must be between -360 and 360".
    if (number < low || number > high)
        fail(path, "must be between " + std::to_string(low) + " and " + std::to_string(high));
    return static_cast<int>(number);
}

bool boolAt(const QJsonValue& value, const std::string& path)
{
    if (!value.isBool())
        fail(path, "must be true or false");
    return value.toBool();
}

std::string idAt(const QJsonValue& value, const std::string& path)
{
    const std::string id = stringAt(value, path);
    // Only ASCII letters, digits and '-' pass, so the byte count equals the character count:
    // "Porch" fails on its capital, "porch-light" passes.
    bool valid = !id.empty() && id.size() <= kMaxIdLength;
    for (const char c : id)
        valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (!valid)
        fail(path, "must be 1 to 32 lower-case letters, digits or '-'");
    return id;
}

std::string nameAt(const QJsonValue& value, const std::string& path)
{
    const std::string name = stringAt(value, path);
    // Length is counted in Unicode code points, not UTF-8 bytes, so "Küche" is 5 characters though
    // 6 bytes. Code points below 0x20 (tabs and line breaks included) and 0x7F are refused.
    const QList<uint> characters = value.toString().toUcs4();
    if (characters.size() > kMaxNameLength)
        fail(path, "must be at most 40 characters");
    for (const uint c : characters)
        if (c < 0x20 || c == 0x7F)
            fail(path, "must not hold control characters");
    return name;
}

void requireUnique(std::set<std::string>& ids, const std::string& id, const std::string& path, const char* kind)
{
    // Each kind keeps its own set, so a scene and a schedule may share an id; only a repeat within
    // one kind fails.
    if (!ids.insert(id).second)
        fail(path, "\"" + id + "\" is the id of another " + kind);
}

bool isHouseWide(X10Function function)
{
    return function == X10Function::AllUnitsOff || function == X10Function::AllLightsOn ||
           function == X10Function::AllLightsOff;
}

bool takesAmount(X10Function function)
{
    return function == X10Function::Dim || function == X10Function::Bright || function == X10Function::Level;
}

X10Function functionAt(const QJsonValue& value, const std::string& path)
{
    const std::string word = stringAt(value, path);
    // A function is accepted only under the word CommandWord gives it, such as "all-units-off".
    for (const X10Function function :
         {X10Function::On, X10Function::Off, X10Function::Dim, X10Function::Bright, X10Function::Level,
          X10Function::AllUnitsOff, X10Function::AllLightsOn, X10Function::AllLightsOff})
        if (word == CommandWord(function))
            return function;
    fail(path, "must be one of on, off, dim, bright, level, all-units-off, all-lights-on, all-lights-off");
}

// The command fields of an object that a step or an action holds.
Command commandIn(const QJsonObject& object, const std::string& path)
{
    // The function is read first because it decides which address forms are allowed and whether an
    // amount is needed.
    Command command;
    command.function = functionAt(object.value("command"), field(path, "command"));
    const char* word = CommandWord(command.function);
    const bool houseWide = isHouseWide(command.function);

    const bool hasAddress = object.contains("address");
    const bool hasSlot = object.contains("slot");
    // Exactly one of address and slot is allowed: both is reported at slot, and neither at the
    // object itself.
    if (hasAddress && hasSlot)
        fail(field(path, "slot"), "give either an address or a slot, not both");
    if (!hasAddress && !hasSlot)
        fail(path, "needs an address or a slot");
    if (hasAddress) {
        const std::string addressPath = field(path, "address");
        const std::optional<X10Address> address = ParseAddress(stringAt(object.value("address"), addressPath));
        // An All address is never accepted; the message asks for what this function needs, a house
        // letter or a unit.
        if (!address || address->kind == X10Address::Kind::All)
            fail(addressPath, houseWide ? "must be a house letter from A to P" : "must be a unit from A1 to P16");
        if (houseWide && address->kind == X10Address::Kind::Unit)
            fail(addressPath, std::string(word) + " addresses a whole house: give the house letter alone");
        // For example {"address": "A", "command": "on"} fails here, while "A" with all-lights-off
        // passes, and A1 with all-lights-off fails just above.
        if (!houseWide && address->kind == X10Address::Kind::House)
            fail(addressPath, std::string("a house letter alone takes only all-units-off, all-lights-on or "
                                          "all-lights-off, not ") + word);
        command.address = address;
    } else {
        const std::string slotPath = field(path, "slot");
        command.slot = integerAt(object.value("slot"), slotPath, 1, kSlotCount);
        // A slot names one unit, so the house-wide functions cannot take one.
        if (houseWide)
            fail(slotPath, std::string(word) + " addresses a whole house: give the house letter as address");
    }

    const std::string amountPath = field(path, "amount");
    // The amount is required (0 to 100) for dim, bright and level and refused for every other
    // function, so Command::amount is set exactly for those three.
    if (takesAmount(command.function)) {
        if (!object.contains("amount"))
            fail(amountPath, std::string("is required for ") + word);
        command.amount = integerAt(object.value("amount"), amountPath, 0, 100);
    } else if (object.contains("amount")) {
        fail(amountPath, std::string(word) + " takes no amount");
    }
    return command;
}

Action actionAt(const QJsonValue& value, const std::string& path, const std::set<std::string>& scenes)
{
    const QJsonObject object = objectAt(value, path);
    // The keys of both forms are allowed here; the scene branch then refuses any command key
    // beside a scene.
    refuseUnknown(object, path, {"scene", "address", "slot", "command", "amount"});
    Action action;
    if (object.contains("scene")) {
        for (const char* other : {"address", "slot", "command", "amount"})
            if (object.contains(other))
                fail(field(path, other), "runs either a scene or a command, not both");
        const std::string scenePath = field(path, "scene");
        action.scene = stringAt(object.value("scene"), scenePath);
        // Scenes are read before schedules and triggers, so `scenes` already holds every scene id
        // of the document when an action names one.
        if (!scenes.count(action.scene))
            fail(scenePath, "no scene has the id \"" + action.scene + "\"");
        return action;
    }
    // An empty object gets this message instead of commandIn's "command: is required"; an object
    // holding, say, only an amount still reaches commandIn and fails there.
    if (object.isEmpty())
        fail(path, "needs a scene or a command");
    action.command = commandIn(object, path);
    return action;
}

Scene sceneAt(const QJsonValue& value, const std::string& path, std::set<std::string>& ids)
{
    const QJsonObject object = objectAt(value, path);
    refuseUnknown(object, path, {"id", "name", "steps"});
    Scene scene;
    scene.id = idAt(object.value("id"), field(path, "id"));
    requireUnique(ids, scene.id, field(path, "id"), "scene");
    scene.name = nameAt(object.value("name"), field(path, "name"));
    const std::string stepsPath = field(path, "steps");
    // steps must be present but may be an empty list; more than kMaxSteps is refused before any
    // step is read.
    if (!object.contains("steps"))
        fail(stepsPath, "is required");
    const QJsonArray steps = listAt(object.value("steps"), stepsPath);
    if (steps.size() > kMaxSteps)
        fail(stepsPath, "must hold at most 64 steps");
    scene.steps.reserve(static_cast<std::size_t>(steps.size()));
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const std::string stepPath = item(stepsPath, i);
        const QJsonObject stepObject = objectAt(steps.at(i), stepPath);
        refuseUnknown(stepObject, stepPath, {"address", "slot", "command", "amount", "pause"});
        Step step;
        step.command = commandIn(stepObject, stepPath);
        // A step without a pause follows at once (0 seconds); a pause may last at most
        // kMaxPauseSeconds, one hour.
        if (stepObject.contains("pause"))
            step.pause = integerAt(stepObject.value("pause"), field(stepPath, "pause"), 0, kMaxPauseSeconds);
        scene.steps.push_back(step);
    }
    return scene;
}

std::array<bool, 7> daysAt(const QJsonValue& value, const std::string& path)
{
    if (value.isUndefined())
        fail(path, "is required");
    const QJsonArray list = listAt(value, path);
    // A schedule with no day would never run, so an empty list is refused.
    if (list.isEmpty())
        fail(path, "must name at least one day");
    std::array<bool, 7> days{};
    for (qsizetype i = 0; i < list.size(); ++i) {
        const std::string dayPath = item(path, i);
        const std::string word = stringAt(list.at(i), dayPath);
        int day = 0;
        // A word's index in DayWord is its place in the Monday-first array: ["sat", "sun"] sets
        // days[5] and days[6].
        while (day < 7 && word != DayWord(day))
            ++day;
        if (day == 7)
            fail(dayPath, "must be one of mon, tue, wed, thu, fri, sat, sun");
        if (days[static_cast<std::size_t>(day)])
            fail(dayPath, "names " + word + " a second time");
        days[static_cast<std::size_t>(day)] = true;
    }
    return days;
}

// Two numbers of two digits each around `separator` ("23:00", "12-15"); none when the
// text is anything else. Read by hand: Qt's date-format parser is large and
// locale-aware, and these forms are fixed.
std::optional<std::pair<int, int>> twoNumbers(const std::string& text, char separator)
{
    // The size test runs first and || stops at the first failure, so digit never reads past the
    // text.
    const auto digit = [&text](std::size_t at) { return text[at] >= '0' && text[at] <= '9'; };
    if (text.size() != 5 || text[2] != separator || !digit(0) || !digit(1) || !digit(3) || !digit(4))
        return std::nullopt;
    // "07:30" gives (7, 30); "7:30" has four characters and gives none, as does "07-30" when ':'
    // is asked for.
    return std::pair((text[0] - '0') * 10 + (text[1] - '0'), (text[3] - '0') * 10 + (text[4] - '0'));
}

// "MM-DD": any day of a leap year.
std::pair<int, int> monthDayAt(const QJsonValue& value, const std::string& path)
{
    const auto numbers = twoNumbers(stringAt(value, path), '-');
    // 2000 is a leap year, so "02-29" passes and a range may include it; "02-30" and "13-01" fail.
    if (!numbers || !QDate::isValid(2000, numbers->first, numbers->second))
        fail(path, "must be a day of the year as MM-DD");
    return *numbers;
}

DateRange datesAt(const QJsonValue& value, const std::string& path)
{
    const QJsonObject object = objectAt(value, path);
    refuseUnknown(object, path, {"from", "to"});
    DateRange range;
    // Both ends are required; from after to is allowed, because the range then wraps over New
    // Year.
    std::tie(range.fromMonth, range.fromDay) = monthDayAt(object.value("from"), field(path, "from"));
    std::tie(range.toMonth, range.toDay) = monthDayAt(object.value("to"), field(path, "to"));
    return range;
}

int clockTimeAt(const QJsonValue& value, const std::string& path)
{
    const auto numbers = twoNumbers(stringAt(value, path), ':');
    // Only the upper bounds need testing, since two digits cannot be negative: "23:00" becomes 23
    // * 60 + 0 = 1380 minutes.
    if (!numbers || numbers->first > 23 || numbers->second > 59)
        fail(path, "must be a time of day as HH:MM, 00:00 to 23:59");
    return numbers->first * 60 + numbers->second;
}

SunEvent sunAt(const QJsonValue& value, const std::string& path)
{
    const std::string word = stringAt(value, path);
    for (const SunEvent event : {SunEvent::Sunrise, SunEvent::Sunset, SunEvent::CivilDawn, SunEvent::CivilDusk})
        if (word == SunWord(event))
            return event;
    fail(path, "must be one of sunrise, sunset, civil-dawn, civil-dusk");
}

Schedule scheduleAt(const QJsonValue& value, const std::string& path, std::set<std::string>& ids,
                    const std::set<std::string>& scenes, const std::optional<Location>& location)
{
    const QJsonObject object = objectAt(value, path);
    refuseUnknown(object, path, {"id", "name", "enabled", "days", "dates", "at", "sun", "offset", "random", "do"});
    Schedule schedule;
    schedule.id = idAt(object.value("id"), field(path, "id"));
    requireUnique(ids, schedule.id, field(path, "id"), "schedule");
    schedule.name = nameAt(object.value("name"), field(path, "name"));
    if (object.contains("enabled"))
        schedule.enabled = boolAt(object.value("enabled"), field(path, "enabled"));
    schedule.days = daysAt(object.value("days"), field(path, "days"));
    if (object.contains("dates"))
        schedule.dates = datesAt(object.value("dates"), field(path, "dates"));

    // at and sun exclude each other and one of them is required; offset is accepted only with sun.
    if (object.contains("at") && object.contains("sun"))
        fail(field(path, "sun"), "give either at or sun, not both");
    if (object.contains("at")) {
        schedule.at = clockTimeAt(object.value("at"), field(path, "at"));
        if (object.contains("offset"))
            fail(field(path, "offset"), "only a sun time takes an offset");
    } else if (object.contains("sun")) {
        const std::string sunPath = field(path, "sun");
        schedule.sun = sunAt(object.value("sun"), sunPath);
        // Without a location the sun event cannot become a time, so the document is refused at
        // this schedule's sun field.
        if (!location)
            fail(sunPath, "sun times need the location: set Latitude and Longitude in the settings");
        if (object.contains("offset"))
            schedule.offset = integerAt(object.value("offset"), field(path, "offset"), -kMaxSunOffsetMinutes,
                                        kMaxSunOffsetMinutes);
    } else {
        fail(path, "needs at (a clock time) or sun");
    }
    // random applies to clock and sun times alike, 0 to 60 minutes; the default of 0 leaves the
    // time unvaried.
    if (object.contains("random"))
        schedule.random = integerAt(object.value("random"), field(path, "random"), 0, kMaxRandomMinutes);
    const std::string doPath = field(path, "do");
    if (!object.contains("do"))
        fail(doPath, "is required");
    schedule.action = actionAt(object.value("do"), doPath, scenes);
    return schedule;
}

HeardFunction heardFunctionAt(const QJsonValue& value, const std::string& path)
{
    const std::string word = stringAt(value, path);
    for (const HeardFunction function : {HeardFunction::On, HeardFunction::Off, HeardFunction::Any})
        if (word == HeardFunctionWord(function))
            return function;
    fail(path, "must be on, off or any");
}

Trigger triggerAt(const QJsonValue& value, const std::string& path, std::set<std::string>& ids,
                  const std::set<std::string>& scenes)
{
    const QJsonObject object = objectAt(value, path);
    refuseUnknown(object, path, {"id", "name", "enabled", "when", "do"});
    Trigger trigger;
    trigger.id = idAt(object.value("id"), field(path, "id"));
    requireUnique(ids, trigger.id, field(path, "id"), "trigger");
    trigger.name = nameAt(object.value("name"), field(path, "name"));
    if (object.contains("enabled"))
        trigger.enabled = boolAt(object.value("enabled"), field(path, "enabled"));

    const std::string whenPath = field(path, "when");
    if (!object.contains("when"))
        fail(whenPath, "is required");
    const QJsonObject when = objectAt(object.value("when"), whenPath);
    refuseUnknown(when, whenPath, {"address", "function", "sensor", "event"});
    // A when object holding sensor waits for a sensor event and refuses address and function. Any
    // other when object, an empty one included, is read as an address trigger and so needs an
    // address.
    if (when.contains("sensor")) {
        for (const char* other : {"address", "function"})
            if (when.contains(other))
                fail(field(whenPath, other), "waits either for a sensor or for an address, not both");
        trigger.sensor = integerAt(when.value("sensor"), field(whenPath, "sensor"), 1, kSensorCount);
        const std::string eventPath = field(whenPath, "event");
        trigger.sensorEvent = stringAt(when.value("event"), eventPath);
        // The event must match one of kSensorEvents exactly, case included; "any" is one of them.
        if (std::find(std::begin(kSensorEvents), std::end(kSensorEvents), trigger.sensorEvent) ==
            std::end(kSensorEvents))
            fail(eventPath, "must be open, closed, motion, clear, a remote's button (arm, disarm, lights_on, "
                            "lights_off, panic, arm_home_min, arm_away_min, arm_home_max, arm_away_max) or any");
    } else {
        const std::string addressPath = field(whenPath, "address");
        const std::optional<X10Address> address = ParseAddress(stringAt(when.value("address"), addressPath));
        // A trigger listens to one unit: a house letter alone or an All address is refused.
        if (!address || address->kind != X10Address::Kind::Unit)
            fail(addressPath, "must be a unit from A1 to P16");
        trigger.address = *address;
        // function is required here: an absent one fails in stringAt as "is required".
        trigger.function = heardFunctionAt(when.value("function"), field(whenPath, "function"));
    }

    const std::string doPath = field(path, "do");
    if (!object.contains("do"))
        fail(doPath, "is required");
    trigger.action = actionAt(object.value("do"), doPath, scenes);
    return trigger;
}

QJsonArray optionalList(const QJsonObject& object, const char* key)
{
    // An absent list reads as empty, so a document holding only its revision is valid; the
    // top-level key serves as the path.
    return object.contains(key) ? listAt(object.value(key), key) : QJsonArray();
}

AutomationDocument documentIn(const QJsonObject& root, const std::optional<Location>& location)
{
    refuseUnknown(root, "", {"revision", "scenes", "schedules", "triggers"});
    AutomationDocument document;
    // revision is required even in an otherwise empty document.
    const double revision = numberAt(root.value("revision"), "revision");
    // Beyond 2^53 a JSON number no longer holds every whole number.
    if (revision < 0 || revision > 9007199254740992.0)
        fail("revision", "must be a whole number of 0 or more");
    // The cast cannot overflow, since the value is whole and at most 2^53.
    document.revision = static_cast<std::int64_t>(revision);

    std::set<std::string> sceneIds;
    const QJsonArray scenes = optionalList(root, "scenes");
    // Scenes go first: their ids fill sceneIds, against which the schedules' and triggers' actions
    // are then checked.
    for (qsizetype i = 0; i < scenes.size(); ++i)
        document.scenes.push_back(sceneAt(scenes.at(i), item("scenes", i), sceneIds));
    std::set<std::string> scheduleIds;
    const QJsonArray schedules = optionalList(root, "schedules");
    for (qsizetype i = 0; i < schedules.size(); ++i)
        document.schedules.push_back(scheduleAt(schedules.at(i), item("schedules", i), scheduleIds, sceneIds, location));
    std::set<std::string> triggerIds;
    const QJsonArray triggers = optionalList(root, "triggers");
    for (qsizetype i = 0; i < triggers.size(); ++i)
        document.triggers.push_back(triggerAt(triggers.at(i), item("triggers", i), triggerIds, sceneIds));
    // Kept for as long as the program runs: without the room the lists grew into.
    document.scenes.shrink_to_fit();
    document.schedules.shrink_to_fit();
    document.triggers.shrink_to_fit();
    return document;
}

// Where a parse error lies, as an editor shows it: lines and columns from 1, columns
// counted in characters.
std::string placeOf(const QByteArray& json, qsizetype offset)
{
    int line = 1;
    int column = 1;
    // QJsonParseError's offset counts bytes into json; the i < json.size() test keeps the walk
    // inside the text.
    for (qsizetype i = 0; i < offset && i < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        if (byte == '\n') {
            ++line;
            column = 1;
        } else if ((byte & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

DocumentReading ReadAutomationDocument(const QByteArray& json, const std::optional<Location>& location)
{
    DocumentReading reading;
    // The size limit is tested before parsing, so an oversized body is never parsed.
    if (json.size() > kMaxDocumentBytes) {
        reading.error = "the document is larger than 1 MB";
        return reading;
    }
    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        reading.error = placeOf(json, parseError.offset) + ": " + parseError.errorString().toStdString();
        return reading;
    }
    // Valid JSON that is not an object, such as a list or a number, is refused before any field is
    // read.
    if (!parsed.isObject()) {
        reading.error = "the document must be a JSON object";
        return reading;
    }
    try {
        // document stays empty whenever a Fault is thrown, so a reading holds either a document or
        // an error, never both.
        reading.document = documentIn(parsed.object(), location);
    } catch (const Fault& fault) {
        // Path and message join as "scenes[0].steps[2].amount: is required for dim"; a fault with
        // an empty path shows its message alone.
        reading.error = fault.path.empty() ? fault.message : fault.path + ": " + fault.message;
    }
    return reading;
}

}  // namespace x10::automation
