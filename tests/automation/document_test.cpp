// The automation document: what is refused (with where), and what reads back as written.

#include "automation/document_json.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace x10::automation {
namespace {

// The default location for readings; schedules on sun times are refused when none is given, as
// SunTimesNeedTheLocation shows.
const Location kHome{52.52, 13.40};

// Uses each kind of entry: steps by address, by slot with a level and a pause, and for a whole
// house; a sun schedule with an offset and a date range that runs over the new year, and a clock
// schedule with random set; triggers on a heard address and on a sensor event. The round-trip test
// needs writing it back to give the same JSON.
const char* const kExample = R"({"revision": 7,
 "scenes": [{"id": "evening", "name": "Evening", "steps": [
     {"address": "A2", "command": "on"},
     {"slot": 3, "command": "level", "amount": 40, "pause": 2},
     {"address": "B", "command": "all-lights-off", "pause": 60}]}],
 "schedules": [
   {"id": "porch-on", "name": "Porch on", "enabled": true, "days": ["mon","tue","wed","thu","fri","sat","sun"],
    "dates": {"from": "12-15", "to": "01-02"}, "sun": "sunset", "offset": -30, "random": 0,
    "do": {"scene": "evening"}},
   {"id": "porch-off", "name": "Porch off", "enabled": true, "days": ["mon","tue","wed","thu","fri"],
    "at": "23:00", "random": 20, "do": {"address": "A2", "command": "off"}}],
 "triggers": [{"id": "hall", "name": "Hall motion", "enabled": true,
    "when": {"address": "A5", "function": "on"}, "do": {"scene": "evening"}},
   {"id": "door", "name": "Front door", "enabled": true,
    "when": {"sensor": 1, "event": "open"}, "do": {"address": "A2", "command": "on"}}]})";

// A document with one scene ("evening") and the schedules and triggers given.
std::string document(const std::string& schedules, const std::string& triggers = "")
{
    // The schedules and triggers are pasted in as text, so several must come already joined by
    // commas; the one scene gives actions an id to refer to.
    return R"({"revision": 1, "scenes": [{"id": "evening", "name": "Evening", "steps": [{"address": "A2", "command": "on"}]}],)"
           R"( "schedules": [)" + schedules + R"(], "triggers": [)" + triggers + "]}";
}

// A schedule on Mondays with the fields and action given.
std::string schedule(const std::string& fields, const std::string& action = R"({"scene": "evening"})",
                     const std::string& id = "wake")
{
    // Every call has the id "wake" unless another is passed, so two default calls make the
    // duplicate-id case; fields must be one or more JSON members with no trailing comma.
    return R"({"id": ")" + id + R"(", "name": "Wake", "days": ["mon"], )" + fields + R"(, "do": )" + action + "}";
}

std::string step(const std::string& fields)
{
    // Wraps the given step objects in the scene "evening", with no schedules or triggers.
    return R"({"revision": 1, "scenes": [{"id": "evening", "name": "Evening", "steps": [)" + fields + "]}]}";
}

// Reads the text with the given location, kHome unless told otherwise, and returns only the error.
std::string errorOf(const std::string& json, std::optional<Location> location = kHome)
{
    const DocumentReading reading = ReadAutomationDocument(QByteArray::fromStdString(json), location);
    // A reading holds a document exactly when its error is empty, so "" from errorOf means the
    // text was accepted.
    EXPECT_EQ(reading.document.has_value(), reading.error.empty());
    return reading.error;
}

// Each case holds one fault, and the whole message must match: the path of the field at fault,
// such as scenes[0].steps[0].amount, then what is wrong with it.
TEST(AutomationDocument, RefusesEachFaultNamingWhereItIs)
{
    // 65 steps, one more than the 64 a scene may hold.
    std::string manySteps;
    for (int i = 0; i < 65; ++i)
        manySteps += std::string(i ? "," : "") + R"({"address": "A1", "command": "on"})";
    // A valid clock time, so cases about other fields of a schedule fail only on those fields.
    const std::string at7 = R"("at": "07:00")";
    const struct {
        // A std::string, since many cases are built by concatenation.
        std::string json;
        const char* error;
    } cases[] = {
        {"[]", "the document must be a JSON object"},
        {R"({"scenes": []})", "revision: is required"},
        {R"({"revision": -1})", "revision: must be a whole number of 0 or more"},
        {R"({"revision": 1.5})", "revision: must be a whole number"},
        {R"({"revision": "7"})", "revision: must be a whole number"},
        {R"({"revision": 1, "colour": "red"})", "colour: unknown field"},
        {R"({"revision": 1, "scenes": {}})", "scenes: must be a list"},
        // Scenes and steps.
        {R"({"revision": 1, "scenes": [{"id": "Evening", "name": "", "steps": []}]})",
         "scenes[0].id: must be 1 to 32 lower-case letters, digits or '-'"},
        {R"({"revision": 1, "scenes": [{"id": ")" + std::string(33, 'a') + R"(", "name": "", "steps": []}]})",
         "scenes[0].id: must be 1 to 32 lower-case letters, digits or '-'"},
        {R"({"revision": 1, "scenes": [{"id": "a", "name": "", "steps": []}, {"id": "a", "name": "", "steps": []}]})",
         "scenes[1].id: \"a\" is the id of another scene"},
        {R"({"revision": 1, "scenes": [{"id": "a", "name": ")" + std::string(41, 'n') + R"(", "steps": []}]})",
         "scenes[0].name: must be at most 40 characters"},
        {R"({"revision": 1, "scenes": [{"id": "a", "name": "two\nlines", "steps": []}]})",
         "scenes[0].name: must not hold control characters"},
        {R"({"revision": 1, "scenes": [{"id": "a", "steps": []}]})", "scenes[0].name: is required"},
        {step(manySteps), "scenes[0].steps: must hold at most 64 steps"},
        {step(R"({"address": "Q1", "command": "on"})"), "scenes[0].steps[0].address: must be a unit from A1 to P16"},
        {step(R"({"address": "Z99", "command": "on"})"), "scenes[0].steps[0].address: must be a unit from A1 to P16"},
        {step(R"({"address": "A", "command": "on"})"),
         "scenes[0].steps[0].address: a house letter alone takes only all-units-off, all-lights-on or all-lights-off, not on"},
        {step(R"({"address": "A2", "command": "all-lights-off"})"),
         "scenes[0].steps[0].address: all-lights-off addresses a whole house: give the house letter alone"},
        {step(R"({"slot": 4, "command": "all-units-off"})"),
         "scenes[0].steps[0].slot: all-units-off addresses a whole house: give the house letter as address"},
        {step(R"({"slot": 61, "command": "on"})"), "scenes[0].steps[0].slot: must be between 1 and 60"},
        {step(R"({"address": "A1", "slot": 1, "command": "on"})"),
         "scenes[0].steps[0].slot: give either an address or a slot, not both"},
        {step(R"({"command": "on"})"), "scenes[0].steps[0]: needs an address or a slot"},
        {step(R"({"address": "A1", "command": "toggle"})"),
         "scenes[0].steps[0].command: must be one of on, off, dim, bright, level, all-units-off, all-lights-on, "
         "all-lights-off"},
        {step(R"({"address": "A1"})"), "scenes[0].steps[0].command: is required"},
        {step(R"({"address": "A1", "command": "dim"})"), "scenes[0].steps[0].amount: is required for dim"},
        {step(R"({"address": "A1", "command": "on", "amount": 5})"), "scenes[0].steps[0].amount: on takes no amount"},
        {step(R"({"address": "A1", "command": "level", "amount": 101})"),
         "scenes[0].steps[0].amount: must be between 0 and 100"},
        {step(R"({"address": "A1", "command": "on", "pause": 3601})"),
         "scenes[0].steps[0].pause: must be between 0 and 3600"},
        {step(R"({"address": "A1", "command": "on", "wait": 1})"), "scenes[0].steps[0].wait: unknown field"},
        // Schedules.
        {document(schedule(at7) + "," + schedule(R"("sun": "sunset", "offset": 361)", R"({"scene": "evening"})", "late")),
         "schedules[1].offset: must be between -360 and 360"},
        {document(schedule(at7) + "," + schedule(at7)), "schedules[1].id: \"wake\" is the id of another schedule"},
        {document(schedule(R"("at": "07:00", "sun": "sunrise")")), "schedules[0].sun: give either at or sun, not both"},
        {document(schedule(R"("random": 5)")), "schedules[0]: needs at (a clock time) or sun"},
        {document(schedule(R"("at": "24:00")")), "schedules[0].at: must be a time of day as HH:MM, 00:00 to 23:59"},
        {document(schedule(R"("at": "7:00")")), "schedules[0].at: must be a time of day as HH:MM, 00:00 to 23:59"},
        {document(schedule(R"("at": "07:60")")), "schedules[0].at: must be a time of day as HH:MM, 00:00 to 23:59"},
        {document(schedule(R"("at": "07-00")")), "schedules[0].at: must be a time of day as HH:MM, 00:00 to 23:59"},
        {document(schedule(R"("at": "+7:00")")), "schedules[0].at: must be a time of day as HH:MM, 00:00 to 23:59"},
        {document(schedule(R"("at": "07:00", "offset": 5)")), "schedules[0].offset: only a sun time takes an offset"},
        {document(schedule(R"("sun": "noon")")),
         "schedules[0].sun: must be one of sunrise, sunset, civil-dawn, civil-dusk"},
        {document(schedule(R"("at": "07:00", "random": 61)")), "schedules[0].random: must be between 0 and 60"},
        {document(schedule(R"("at": "07:00", "enabled": "yes")")), "schedules[0].enabled: must be true or false"},
        {document(schedule(R"("at": "07:00", "dates": {"from": "13-01", "to": "01-02"})")),
         "schedules[0].dates.from: must be a day of the year as MM-DD"},
        {document(schedule(R"("at": "07:00", "dates": {"from": "01-01", "to": "02-30"})")),
         "schedules[0].dates.to: must be a day of the year as MM-DD"},
        {document(schedule(R"("at": "07:00", "dates": {"from": "00-10", "to": "01-02"})")),
         "schedules[0].dates.from: must be a day of the year as MM-DD"},
        {document(schedule(R"("at": "07:00", "dates": {"from": "12/15", "to": "01-02"})")),
         "schedules[0].dates.from: must be a day of the year as MM-DD"},
        {document(schedule(R"("at": "07:00", "dates": {"from": "01-01"})")), "schedules[0].dates.to: is required"},
        {document(R"({"id": "wake", "name": "Wake", "days": [], "at": "07:00", "do": {"scene": "evening"}})"),
         "schedules[0].days: must name at least one day"},
        {document(R"({"id": "wake", "name": "Wake", "days": ["mon", "monday"], "at": "07:00", "do": {"scene": "evening"}})"),
         "schedules[0].days[1]: must be one of mon, tue, wed, thu, fri, sat, sun"},
        {document(R"({"id": "wake", "name": "Wake", "days": ["sun", "sun"], "at": "07:00", "do": {"scene": "evening"}})"),
         "schedules[0].days[1]: names sun a second time"},
        {document(R"({"id": "wake", "name": "Wake", "days": ["sun"], "at": "07:00"})"), "schedules[0].do: is required"},
        {document(schedule(at7, R"({"scene": "night"})")), "schedules[0].do.scene: no scene has the id \"night\""},
        {document(schedule(at7, R"({"scene": "evening", "address": "A1"})")),
         "schedules[0].do.address: runs either a scene or a command, not both"},
        {document(schedule(at7, R"({"address": "A1", "command": "on", "pause": 5})")),
         "schedules[0].do.pause: unknown field"},
        {document(schedule(at7, "{}")), "schedules[0].do: needs a scene or a command"},
        // Triggers, after the schedules they follow.
        {document(schedule(at7), R"({"id": "hall", "name": "Hall", "when": {"address": "A5", "function": "toggle"}, "do": {"scene": "evening"}})"),
         "triggers[0].when.function: must be on, off or any"},
        {document(schedule(at7), R"({"id": "hall", "name": "Hall", "when": {"address": "A", "function": "on"}, "do": {"scene": "evening"}})"),
         "triggers[0].when.address: must be a unit from A1 to P16"},
        {document(schedule(at7), R"({"id": "hall", "name": "Hall", "do": {"scene": "evening"}})"),
         "triggers[0].when: is required"},
        {document(schedule(at7), R"({"id": "door", "name": "Door", "when": {"sensor": 61, "event": "open"}, "do": {"scene": "evening"}})"),
         "triggers[0].when.sensor: must be between 1 and 60"},
        {document(schedule(at7), R"({"id": "door", "name": "Door", "when": {"sensor": 1, "event": "opened"}, "do": {"scene": "evening"}})"),
         "triggers[0].when.event: must be open, closed, motion, clear, a remote's button (arm, disarm, lights_on, "
         "lights_off, panic, arm_home_min, arm_away_min, arm_home_max, arm_away_max) or any"},
        {document(schedule(at7), R"({"id": "door", "name": "Door", "when": {"sensor": 1, "event": "open", "address": "A5"}, "do": {"scene": "evening"}})"),
         "triggers[0].when.address: waits either for a sensor or for an address, not both"},
        {document(schedule(at7), R"({"id": "door", "name": "Door", "when": {"sensor": 1}, "do": {"scene": "evening"}})"),
         "triggers[0].when.event: is required"},
        {document(schedule(R"("at": "99:00")"), R"({"id": "Hall"})"),
         "schedules[0].at: must be a time of day as HH:MM, 00:00 to 23:59"},
    };
    // The last case has both a bad schedule time and a malformed trigger yet expects only the
    // schedule's message: one error is reported, and schedules come before triggers.
    for (const auto& c : cases) {
        // Many cases share a message, so the trace names the JSON of the case that failed.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(errorOf(c.json), c.error);
    }
}

TEST(AutomationDocument, SunTimesNeedTheLocation)
{
    // A sunset schedule with offset -30; the same text is refused without a location and accepted
    // with one.
    const std::string json = document(schedule(R"("sun": "sunset", "offset": -30)"));
    EXPECT_EQ(errorOf(json, std::nullopt),
              "schedules[0].sun: sun times need the location: set Latitude and Longitude in the settings");
    EXPECT_EQ(errorOf(json, kHome), "");
    // A clock-time schedule needs no location.
    EXPECT_EQ(errorOf(document(schedule(R"("at": "07:00")")), std::nullopt), "");
}

// "é" is two bytes in UTF-8, so a byte count would put the x of the second case at column 23, not
// 22.
TEST(AutomationDocument, TextThatIsNotJsonNamesTheLineAndColumn)
{
    // Where Qt's parser stopped: here just past the brace.
    EXPECT_EQ(errorOf("{\n  \"revision\": 1,\n  \"scenes\": [}\n"), "line 3, column 15: object is missing after a comma");
    // Columns count characters, not bytes: the x is the 22nd.
    EXPECT_EQ(errorOf("{\"revision\": 1, \"é\": x}"), "line 1, column 22: illegal number");
    // kMaxDocumentBytes + 1 spaces are not valid JSON, yet the size message comes back, so the
    // size is checked before the text is parsed.
    EXPECT_EQ(errorOf(std::string(kMaxDocumentBytes + 1, ' ')), "the document is larger than 1 MB");
}

// Reads kExample and checks the typed value each field becomes.
TEST(AutomationDocument, ReadsTheExampleIntoTypedValues)
{
    const DocumentReading reading = ReadAutomationDocument(kExample, kHome);
    ASSERT_TRUE(reading.document) << reading.error;
    const AutomationDocument& d = *reading.document;
    EXPECT_EQ(d.revision, 7);
    ASSERT_EQ(d.scenes.size(), 1u);
    ASSERT_EQ(d.scenes[0].steps.size(), 3u);
    // A Command is the address, the slot (0 when the step names an address), the function and the
    // amount, which stays empty for commands that take none; only the command is compared as this
    // step gives no pause.
    EXPECT_EQ(d.scenes[0].steps[0].command, (Command{X10Address::Unit('A', 2), 0, X10Function::On, std::nullopt}));
    // By slot: no address, slot 3, level 40, and 2 as the step's pause.
    EXPECT_EQ(d.scenes[0].steps[1], (Step{{std::nullopt, 3, X10Function::Level, 40}, 2}));
    // "B" alone reads as the house address, with pause 60.
    EXPECT_EQ(d.scenes[0].steps[2], (Step{{X10Address::House('B'), 0, X10Function::AllLightsOff, std::nullopt}, 60}));

    ASSERT_EQ(d.schedules.size(), 2u);
    const Schedule& on = d.schedules[0];
    EXPECT_EQ(on.sun, SunEvent::Sunset);
    EXPECT_EQ(on.offset, -30);
    // From month and day, then to month and day, kept as written although the range runs from
    // December into January.
    EXPECT_EQ(on.dates, (DateRange{12, 15, 1, 2}));
    EXPECT_EQ(on.action.scene, "evening");
    const Schedule& off = d.schedules[1];
    // Clock times are minutes after midnight: 23:00 is 1380.
    EXPECT_EQ(off.at, 23 * 60);
    EXPECT_EQ(off.random, 20);
    // Days run Monday first, so mon to fri set the first five entries.
    EXPECT_EQ(off.days, (std::array<bool, 7>{true, true, true, true, true, false, false}));
    EXPECT_EQ(off.action.command.function, X10Function::Off);
    // The ends of the day and of a leap year.
    const DocumentReading ends =
        ReadAutomationDocument(QByteArray::fromStdString(document(schedule(
                                   R"("at": "23:59", "dates": {"from": "02-29", "to": "00-00"})"))),
                               kHome);
    // "00-00" is no day of the year, so this reading fails on the to date.
    EXPECT_EQ(ends.error, "schedules[0].dates.to: must be a day of the year as MM-DD");
    const DocumentReading late = ReadAutomationDocument(
        QByteArray::fromStdString(document(schedule(R"("at": "23:59", "dates": {"from": "02-29", "to": "12-31"})"))),
        kHome);
    // 02-29 is accepted as a from date, and 12-31 as a to date.
    ASSERT_TRUE(late.document) << late.error;
    // 23:59 is 1439 minutes, the latest time the reader takes.
    EXPECT_EQ(late.document->schedules[0].at, 23 * 60 + 59);
    EXPECT_EQ(late.document->schedules[0].dates, (DateRange{2, 29, 12, 31}));

    ASSERT_EQ(d.triggers.size(), 2u);
    // A trigger on an address keeps sensor at 0; one on a sensor keeps its event as the word
    // written.
    EXPECT_EQ(d.triggers[0].address, X10Address::Unit('A', 5));
    EXPECT_EQ(d.triggers[0].function, HeardFunction::On);
    EXPECT_EQ(d.triggers[0].sensor, 0);
    EXPECT_EQ(d.triggers[1].sensor, 1);
    EXPECT_EQ(d.triggers[1].sensorEvent, "open");
}

// Writing the example and reading it back: the JSON matches kExample, the reread document equals
// the first, and writing it again gives the same bytes, so the output depends only on the
// document.
TEST(AutomationDocument, WritesWhatItReadsAndReadsWhatItWrites)
{
    const DocumentReading reading = ReadAutomationDocument(kExample, kHome);
    ASSERT_TRUE(reading.document) << reading.error;
    const QByteArray written = WriteAutomationDocument(*reading.document);
    // The same JSON as the example, in a stable text.
    EXPECT_EQ(QJsonDocument::fromJson(written), QJsonDocument::fromJson(kExample)) << written.toStdString();
    const DocumentReading again = ReadAutomationDocument(written, kHome);
    ASSERT_TRUE(again.document) << again.error;
    EXPECT_EQ(*again.document, *reading.document);
    EXPECT_EQ(WriteAutomationDocument(*again.document), written);

    // Names are counted in characters: forty of them in two bytes each fit.
    QString name;
    // kMaxNameLength copies of U+00E9; a byte count would see twice as many.
    for (int i = 0; i < kMaxNameLength; ++i)
        name += QChar(0xE9);
    // A default document plus one scene with no steps; std::nullopt is enough as the reading meets
    // no sun schedule.
    AutomationDocument document;
    // The scene as id, name and steps.
    document.scenes.push_back({"a", name.toStdString(), {}});
    const DocumentReading accented = ReadAutomationDocument(WriteAutomationDocument(document), std::nullopt);
    ASSERT_TRUE(accented.document) << accented.error;
    EXPECT_EQ(*accented.document, document);
}

// Checks the exact text: two-space indents, fields in the order they are read, each schedule's
// fields on lines of their own but days and do each on one line, and a final newline.
TEST(AutomationDocument, WrittenInReadingOrderWithTwoSpaces)
{
    AutomationDocument document;
    document.revision = 3;
    Schedule schedule;
    schedule.id = "night";
    // The quotes in the name must come out escaped.
    schedule.name = "Night \"owl\"";
    // Only the last two entries set, written as "sat" and "sun".
    schedule.days = {false, false, false, false, false, true, true};
    // 1325 minutes, written as "22:05".
    schedule.at = 22 * 60 + 5;
    // No address and slot 12: the output holds slot, command and amount and no address key.
    schedule.action.command = {std::nullopt, 12, X10Function::Dim, 30};
    document.schedules.push_back(schedule);
    // enabled and random were never set here yet appear as true and 0, so the writer puts them out
    // even when left at their defaults, while unset dates and sun are left out.
    EXPECT_EQ(WriteAutomationDocument(document).toStdString(), R"({
  "revision": 3,
  "scenes": [],
  "schedules": [
    {
      "id": "night",
      "name": "Night \"owl\"",
      "enabled": true,
      "days": ["sat", "sun"],
      "at": "22:05",
      "random": 0,
      "do": {"slot": 12, "command": "dim", "amount": 30}
    }
  ],
  "triggers": []
}
)");
}

}  // namespace
}  // namespace x10::automation
