// The engine whole: automation.json read at start (missing, damaged, breaking a rule),
// replaced with its revision checked and written owner-only, and what the document holds
// run: a trigger's scene, a schedule's command, scenes asked for by name.

#include "automation/automation_file.h"
#include "automation/document_json.h"
#include "automation/engine.h"
#include "automation/engine_fakes.h"
#include "automation/location_text.h"
#include "support/recording_logger.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace x10::automation {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::RecordingControl;
using Strings = std::vector<std::string>;

// Revision 7 with one scene, one daily schedule and one trigger. The fixture clock starts at
// 18:00Z in UTC, so the schedule's 18:01 comes one minute after start. Several tests compare the
// file with these exact bytes to show it was left untouched.
const char* const kDocument = R"({"revision": 7,
 "scenes": [{"id": "evening", "name": "Evening", "steps": [
     {"address": "A2", "command": "on"},
     {"slot": 3, "command": "level", "amount": 40, "pause": 2}]}],
 "schedules": [
   {"id": "porch-off", "name": "Porch off", "enabled": true, "days": ["mon","tue","wed","thu","fri","sat","sun"],
    "at": "18:01", "do": {"address": "A2", "command": "off"}}],
 "triggers": [{"id": "hall", "name": "Hall motion", "enabled": true,
    "when": {"address": "A5", "function": "on"}, "do": {"scene": "evening"}}]})";

// Reads the file in binary so that byte-for-byte comparisons see exactly what is on disk; a file
// that cannot be opened yields an empty string.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The temporary stream is flushed and closed at the end of this statement, so the file is complete
// before the engine reads it.
void write(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Slot 3 is set in the constructor so the scene's slot step resolves to C3 when it runs. The
// members are declared before engine_ because it is built from references to them, and members are
// initialised in declaration order.
class EngineTest : public ::testing::Test {
protected:
    EngineTest() { control_.SetSlot(3, DeviceSlot{"Lamp", "C3", DeviceType::PowerLine, true, DeviceModule::Lamp}); }
    std::string path() const { return dir_.filePath("automation.json").toStdString(); }
    // UTC makes the document's 18:01 line up with 18:01Z on the fake clock. Tests may call this
    // more than once on the same engine, stopping it in between.
    void load()
    {
        EngineSettings settings;
        settings.zone = TimeZone::Utc();
        settings.seed = 7;
        engine_.Load(path(), settings);
        engine_.Start();
    }

    QTemporaryDir dir_;
    // 18:00:00Z, one minute before porch-off's time and two seconds before the evening scene's
    // pause ends.
    FakeClock clock_{std::chrono::system_clock::time_point(test::Instant("2027-05-03T18:00:00Z"))};
    RecordingControl control_;
    x10test::RecordingLogger log_;
    AutomationEngine engine_{control_, log_, clock_};
};

TEST_F(EngineTest, AMissingFileIsAnEmptyDocument)
{
    load();
    // With no file the engine holds the default document and still takes saves.
    EXPECT_EQ(engine_.Document(), AutomationDocument{});
    EXPECT_FALSE(engine_.RefusingSaves());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path()))) << "nothing is written until something changes";
    // The empty document has no scenes, so running one by name reports it as unknown rather than
    // failing.
    EXPECT_EQ(engine_.RunScene("evening", "web").status, SceneCommandResult::Status::UnknownScene);
}

// A file that cannot be used is left as it is: the program runs without automation, says
// why, and takes no save until the file is read again.
TEST_F(EngineTest, AFileThatCannotBeUsedIsNeverOverwritten)
{
    // Each case writes unusable bytes; `named` is a piece of text the refusal reason must contain.
    const struct {
        const char* what;
        std::string bytes;
        const char* named;  // in the reason
    } cases[] = {
        {"not JSON", "{\"revision\": 3,\n \"scenes\": [}", "line 2, column"},
        {"a rule broken", R"({"revision": 1, "scenes": [], "schedules": [{"id": "x", "name": "X", "days": ["mon"], "at": "25:00",
                               "do": {"address": "A1", "command": "on"}}], "triggers": []})",
         "schedules[0].at"},
        {"a sun time without the location", R"({"revision": 1, "scenes": [], "schedules": [{"id": "x", "name": "X", "days": ["mon"],
                               "sun": "sunset", "do": {"address": "A1", "command": "on"}}], "triggers": []})",
         "sun times need the location"},
        {"larger than allowed", std::string(kMaxDocumentBytes + 1, ' '), "is larger than 1048576 bytes"},
    };
    // The same engine is loaded again for each case, so the log is cleared first, and the engine
    // is stopped at the end; otherwise the error count would include earlier cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_.Clear();
        write(path(), c.bytes);
        load();
        EXPECT_TRUE(engine_.RefusingSaves());
        // find returns npos when the piece is missing; the reason is printed to show what was said
        // instead.
        EXPECT_NE(engine_.RefusalReason().find(c.named), std::string::npos) << engine_.RefusalReason();
        EXPECT_EQ(engine_.Document(), AutomationDocument{});
        const Strings errors = log_.Descriptions(" ERROR");
        // Exactly one error is logged per refused file, and it is the refusal reason, naming the
        // path.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], engine_.RefusalReason());
        EXPECT_NE(errors[0].find(path()), std::string::npos);

        // Even an empty document with revision 0 is refused while the file is unusable, and the
        // bytes stay as they were written.
        const ReplaceResult result = engine_.Replace(AutomationDocument{}, 0);
        EXPECT_EQ(result.status, ReplaceResult::Status::Refused);
        EXPECT_EQ(contents(path()), c.bytes) << "byte for byte";
        engine_.Stop();
    }
    // Fixed by hand: a reload takes it, and saves are taken again.
    write(path(), kDocument);
    // Reload returns true once the file is usable again; the refusal is lifted and the document's
    // own revision, 7, is taken.
    EXPECT_TRUE(engine_.Reload());
    EXPECT_FALSE(engine_.RefusingSaves());
    EXPECT_EQ(engine_.Document().revision, 7);
}

TEST_F(EngineTest, ReplaceChecksTheRevisionAndWritesTheFileOwnerOnly)
{
    write(path(), kDocument);
    load();
    AutomationDocument changed = engine_.Document();
    changed.scenes[0].name = "Late evening";

    // Expecting revision 6 when the engine holds 7 is stale: the current revision is reported back
    // and nothing is written.
    const ReplaceResult stale = engine_.Replace(changed, 6);
    EXPECT_EQ(stale.status, ReplaceResult::Status::Stale);
    EXPECT_EQ(stale.revision, 7);
    EXPECT_EQ(contents(path()), kDocument);

    AutomationDocument broken = changed;
    // A trigger naming a scene that does not exist breaks a rule; the message points at the
    // trigger's place in the document.
    broken.triggers[0].action.scene = "nowhere";
    const ReplaceResult invalid = engine_.Replace(broken, 7);
    EXPECT_EQ(invalid.status, ReplaceResult::Status::Invalid);
    EXPECT_NE(invalid.message.find("triggers[0]"), std::string::npos) << invalid.message;
    EXPECT_EQ(contents(path()), kDocument);

    // With the right revision the save goes through and the revision goes from 7 to 8, both in the
    // result and in the engine.
    const ReplaceResult replaced = engine_.Replace(changed, 7);
    ASSERT_EQ(replaced.status, ReplaceResult::Status::Replaced) << replaced.message;
    EXPECT_EQ(replaced.revision, 8);
    EXPECT_EQ(engine_.Document().revision, 8);
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    // Only the permission bits are compared: 0600, read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Reading the file back with no location must give the engine's document, so what is saved
    // round-trips.
    const AutomationFileReading reading = ReadAutomationFile(path(), std::nullopt);
    ASSERT_TRUE(reading.document) << reading.problem;
    EXPECT_EQ(*reading.document, engine_.Document());
    EXPECT_EQ(reading.document->scenes[0].name, "Late evening");
    // QDir::Files lists only regular files, so any temporary file left beside automation.json
    // would show up here.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{"automation.json"}) << "no temporary file left";

    // A file that cannot be replaced (a folder in its place): the document stays as it was.
    ASSERT_TRUE(QFile::remove(QString::fromStdString(path())));
    // A directory now stands where the file was, so replacing it must fail.
    ASSERT_TRUE(QDir(dir_.path()).mkpath("automation.json/inside"));
    const ReplaceResult failed = engine_.Replace(AutomationDocument{}, 8);
    EXPECT_EQ(failed.status, ReplaceResult::Status::WriteFailed);
    // On a failed write the revision stays 8 and the engine keeps its one-scene document rather
    // than the empty one it was given.
    EXPECT_EQ(failed.revision, 8);
    EXPECT_EQ(engine_.Document().scenes.size(), 1u);
    EXPECT_TRUE(log_.Has(" ERROR", failed.message)) << failed.message;
    // The directory named automation.json is not a file, so the listing is empty unless a
    // temporary file was left behind.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{}) << "no temporary file left";
}

// automation.json as a link to a file kept elsewhere: read through the link at start,
// but a save neither replaces the link with a plain file nor leaves the target behind
// without saying so; it fails in words, and link and target stay as they were.
TEST_F(EngineTest, ASaveThroughASymbolicLinkIsRefused)
{
    const std::string target = dir_.filePath("kept.json").toStdString();
    write(target, kDocument);
    // automation.json is made a symbolic link to kept.json before loading, so the start reads
    // through the link.
    ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
    load();
    ASSERT_EQ(engine_.Document().revision, 7);

    AutomationDocument changed = engine_.Document();
    changed.scenes[0].name = "Late evening";
    const ReplaceResult refused = engine_.Replace(changed, 7);
    EXPECT_EQ(refused.status, ReplaceResult::Status::WriteFailed);
    // The refused save keeps revision 7, and the in-memory scene name stays "Evening".
    EXPECT_EQ(refused.revision, 7);
    EXPECT_EQ(refused.message,
              "Cannot write " + path() + ": It is a symbolic link, which the automation file does not follow.");
    EXPECT_TRUE(log_.Has(" ERROR", refused.message));
    EXPECT_EQ(engine_.Document().scenes[0].name, "Evening");

    struct stat info {};
    // lstat looks at the link itself, not its target, so this checks that the link was not
    // replaced with a plain file.
    ASSERT_EQ(::lstat(path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link stays a link";
    EXPECT_EQ(contents(target), kDocument);
    // The listing holds the two names and nothing else, so no temporary file was left.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::System),
              (QStringList{"automation.json", "kept.json"}))
        << "no temporary file left";
}

// A hub pausing a schedule: one flag saved as a whole save is, with the revision one
// higher; the schedule stops running, and the ways in are told the document changed.
TEST_F(EngineTest, AScheduleIsSwitchedOffAndOnAndSaved)
{
    using Status = ScheduleSwitchResult::Status;
    write(path(), kDocument);
    load();
    std::vector<EngineEvent> changes;
    // Only DocumentChanged events are kept, so the counts below ignore scene and schedule events.
    engine_.Subscribe([&](const EngineEvent& e) {
        if (e.kind == EngineEvent::Kind::DocumentChanged)
            changes.push_back(e);
    });

    // An unknown id is reported by name, and nothing is saved.
    const ScheduleSwitchResult unknown = engine_.SetScheduleEnabled("nowhere", false, "MQTT");
    EXPECT_EQ(unknown.status, Status::UnknownSchedule);
    EXPECT_EQ(unknown.message, "There is no schedule \"nowhere\"");
    // Asking for the state the schedule already has is Unchanged: the revision stays 7, the file
    // keeps its bytes and no change is told.
    const ScheduleSwitchResult same = engine_.SetScheduleEnabled("porch-off", true, "MQTT");
    EXPECT_EQ(same.status, Status::Unchanged);
    EXPECT_EQ(same.revision, 7);
    EXPECT_EQ(contents(path()), kDocument) << "nothing saved for no change";
    EXPECT_TRUE(changes.empty());

    // Switching off is a full save: revision 8, the file rewritten, one change event carrying the
    // caller's name, and a line in the automation log.
    const ScheduleSwitchResult off = engine_.SetScheduleEnabled("porch-off", false, "MQTT");
    ASSERT_EQ(off.status, Status::Switched) << off.message;
    EXPECT_EQ(off.revision, 8);
    EXPECT_FALSE(engine_.Document().schedules[0].enabled);
    const AutomationFileReading reading = ReadAutomationFile(path(), std::nullopt);
    ASSERT_TRUE(reading.document) << reading.problem;
    EXPECT_EQ(*reading.document, engine_.Document());
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{"automation.json"});
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].revision, 8);
    EXPECT_EQ(changes[0].by, "MQTT");
    EXPECT_TRUE(log_.Has(kAutomationLogTitle, "Schedule porch-off switched off by MQTT (revision 8)"));

    // 18:01 passes: the schedule is off. On again after its time, it does not run late
    // that day but the next.
    clock_.Advance(2min);
    // The clock is now 18:02 and the switched-off schedule sent nothing at 18:01.
    EXPECT_TRUE(control_.sent.empty());
    ASSERT_EQ(engine_.SetScheduleEnabled("porch-off", true, "MQTT").status, Status::Switched);
    EXPECT_EQ(engine_.Document().revision, 9);
    // A day on, the next 18:01 sends exactly one A2 OFF, so the run missed while off was not made
    // on switching on.
    clock_.Advance(24h);
    EXPECT_EQ(control_.sent, Strings{"A2 OFF"});

    // The file cannot be replaced: nothing changes, and the failure is said.
    ASSERT_TRUE(QFile::remove(QString::fromStdString(path())));
    // As before, a directory in the file's place makes the write fail.
    ASSERT_TRUE(QDir(dir_.path()).mkpath("automation.json/inside"));
    const ScheduleSwitchResult failed = engine_.SetScheduleEnabled("porch-off", false, "MQTT");
    EXPECT_EQ(failed.status, Status::WriteFailed);
    // A failed switch keeps revision 9 and the schedule stays on; no change event is told, so the
    // count stays at two.
    EXPECT_EQ(failed.revision, 9);
    EXPECT_TRUE(engine_.Document().schedules[0].enabled);
    EXPECT_TRUE(log_.Has(" ERROR", failed.message)) << failed.message;
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(EngineTest, NoScheduleIsSwitchedInAFileThatCannotBeUsed)
{
    // The same unparseable text as the first refused case above.
    const std::string broken = "{\"revision\": 3,\n \"scenes\": [}";
    write(path(), broken);
    load();
    const ScheduleSwitchResult refused = engine_.SetScheduleEnabled("porch-off", false, "MQTT");
    EXPECT_EQ(refused.status, ScheduleSwitchResult::Status::Refused);
    // The refusal names the same reason the load gave, and the broken file is left byte for byte.
    EXPECT_EQ(refused.message, engine_.RefusalReason());
    EXPECT_EQ(contents(path()), broken) << "byte for byte";
}

// Every change of the document is told, so that the ways in announce it again: a save,
// a reload, and a reload of a file broken meanwhile, which also stops what it planned.
TEST_F(EngineTest, EveryChangeOfTheDocumentIsTold)
{
    write(path(), kDocument);
    load();
    std::vector<std::int64_t> revisions;
    engine_.Subscribe([&](const EngineEvent& e) {
        if (e.kind == EngineEvent::Kind::DocumentChanged)
            revisions.push_back(e.revision);
    });
    AutomationDocument changed = engine_.Document();
    changed.scenes[0].name = "Late evening";
    // The first save gives revision 8; the same call again expects 7 and is stale, so only one
    // change is told.
    ASSERT_EQ(engine_.Replace(changed, 7).status, ReplaceResult::Status::Replaced);
    EXPECT_EQ(engine_.Replace(changed, 7).status, ReplaceResult::Status::Stale);
    EXPECT_EQ(revisions, std::vector<std::int64_t>{8});

    write(path(), kDocument);
    // Reloading the original file takes its revision 7, lower than the 8 just saved, and that is
    // told too.
    EXPECT_TRUE(engine_.Reload());
    EXPECT_EQ(revisions, (std::vector<std::int64_t>{8, 7}));

    write(path(), "{");
    // A broken file on reload returns false, tells a change with revision 0 and leaves the empty
    // document.
    EXPECT_FALSE(engine_.Reload());
    EXPECT_EQ(revisions, (std::vector<std::int64_t>{8, 7, 0}));
    EXPECT_EQ(engine_.Document(), AutomationDocument{});
    // Both 18:01 and the hall's press now pass, and nothing is sent, because the schedule and
    // trigger read before were dropped with the document.
    clock_.Advance(2min);
    control_.HearUnit('A', 5, FunctionCode::On);
    EXPECT_TRUE(control_.sent.empty()) << "neither the schedule nor the trigger of the file read before";
}

TEST(LocationText, ReadsDegreesOrSaysWhy)
{
    // Pairs of latitude and longitude text with the location or the problem expected.
    const struct {
        const char* latitude;
        const char* longitude;
        std::optional<Location> location;
        const char* problem;
    } cases[] = {
        {"", " ", std::nullopt, ""},
        {" 52.37", "-4.9 ", Location{52.37, -4.9}, ""},
        {"-90", "180", Location{-90, 180}, ""},
        {"91", "0", std::nullopt, "Latitude \"91\" is no number of degrees from -90 to 90"},
        {"52,37", "4", std::nullopt, "Latitude \"52,37\" is no number of degrees from -90 to 90"},
        {"52", "", std::nullopt, "Longitude \"\" is no number of degrees from -180 to 180"},
        {"52", "nan", std::nullopt, "Longitude \"nan\" is no number of degrees from -180 to 180"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.latitude) + " " + c.longitude);
        const LocationReading reading = ReadLocationText(c.latitude, c.longitude);
        EXPECT_EQ(reading.location, c.location);
        EXPECT_EQ(reading.problem, c.problem);
    }
}

TEST_F(EngineTest, TheDocumentRuns)
{
    write(path(), kDocument);
    load();
    std::vector<EngineEvent> events;
    // Every event kind is kept, to check the order in which they are told.
    engine_.Subscribe([&](const EngineEvent& e) { events.push_back(e); });

    // The hall's motion sensor is heard: its trigger runs the evening scene.
    control_.HearUnit('A', 5, FunctionCode::On);
    // The first step goes out at once because the control answers immediately; the second waits
    // out its 2-second pause, so the scene is still running.
    EXPECT_EQ(control_.sent, Strings{"A2 ON"});
    EXPECT_TRUE(engine_.SceneRunning("evening"));
    // Stopping works once; the second stop finds nothing running, and an unknown id is reported as
    // such.
    EXPECT_EQ(engine_.StopScene("evening").status, SceneCommandResult::Status::Stopped);
    EXPECT_EQ(engine_.StopScene("evening").status, SceneCommandResult::Status::NotRunning);
    EXPECT_EQ(engine_.StopScene("nowhere").status, SceneCommandResult::Status::UnknownScene);
    EXPECT_EQ(engine_.RunScene("evening", "web").status, SceneCommandResult::Status::Started);
    clock_.Advance(2s);
    // Two seconds after the restart at 18:00:00 the second run's first step and its slot step have
    // gone out; slot 3 was looked up as C3.
    EXPECT_EQ(control_.sent, (Strings{"A2 ON", "A2 ON", "C3 LEVEL 40"}));

    // 18:01: the porch light goes off.
    clock_.Advance(58s);
    // 58 seconds more reaches 18:01:00 exactly, and the schedule's command is the last one sent.
    EXPECT_EQ(control_.sent.back(), "A2 OFF");
    std::vector<EngineEvent::Kind> kinds;
    for (const EngineEvent& e : events)
        kinds.push_back(e.kind);
    using K = EngineEvent::Kind;
    // The trigger's run ended on the stop, the web run ended on its own, then the schedule ran.
    EXPECT_EQ(kinds, (std::vector{K::SceneStarted, K::SceneEnded, K::SceneStarted, K::SceneEnded, K::ScheduleRan}));
    EXPECT_EQ(events[0].by, "trigger hall");

    // Asks for two runs after 18:01:01; the first is the next day's 18:01, shown with the UTC
    // offset of the engine's zone.
    const auto runs = engine_.Runs("porch-off", test::Instant("2027-05-03T18:01:01Z"), 2);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->runs.size(), 2u);
    EXPECT_EQ(runs->runs[0].local, "2027-05-04T18:01:00+00:00");
    // An unknown schedule gives no answer rather than an empty list.
    EXPECT_FALSE(engine_.Runs("nowhere", test::Instant("2027-05-03T18:01:01Z"), 2));

    // Stopped (at shutdown): heard presses and the clock run nothing more.
    engine_.Stop();
    // Counts what was sent before the stop, so that nothing heard, planned or asked for after it
    // adds to it.
    const std::size_t sent = control_.sent.size();
    control_.HearUnit('A', 5, FunctionCode::On);
    clock_.Advance(48h);
    EXPECT_EQ(control_.sent.size(), sent);
    // After Stop a scene asked for by name is not started.
    EXPECT_EQ(engine_.RunScene("evening", "web").status, SceneCommandResult::Status::NotStarted);
}

}  // namespace
}  // namespace x10::automation
