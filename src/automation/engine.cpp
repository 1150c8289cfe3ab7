/*
 * Holds the automation document and ties it to a scene runner, a scheduler and a trigger watch,
 * whose callbacks end in runAction and whose events go to the shared listener list. Load only
 * reads the file; Start marks the engine running and applies the document by planning its
 * schedules and watching its triggers. Replace and SetScheduleEnabled both go through save, which
 * writes the document to JSON and reads it back for checking, writes the file, and only then takes
 * the document and applies it again. A file that could not be used leaves a refusal text that
 * blocks every save until a Reload succeeds.
 */
#include "automation/engine.h"

#include "automation/automation_file.h"
#include "automation/command_target.h"
#include "automation/document_json.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <malloc.h>

namespace x10::automation {
namespace {

const char* const kError = " ERROR";

// The JSON of a document read or written, and the plans made from it, are freed in many
// small pieces, which the C library keeps for later (a third of a megabyte for a few
// hundred schedules): handed back, since the program runs for months and reads or saves
// the document rarely.
void releaseFreedMemory()
{
    // Asks the C library to hand freed heap back to the system, keeping no extra padding.
    malloc_trim(0);
}

std::string counted(std::size_t count, const char* one, const char* many)
{
    // Example: counted(1, "scene", "scenes") gives "1 scene"; a count of 0 gives "0 scenes".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

AutomationEngine::AutomationEngine(DeviceControl& control, Logger& log, EngineClock& clock)
    : control_(control),
      log_(log),
      runner_(control, log, clock, [this](const EngineEvent& event) { listeners_.Deliver(event); }),
      scheduler_(
          clock, log,
          [this](const Schedule& schedule) {
              // A due schedule and a heard trigger both end in runAction, labelled with their id
              // and log title.
              runAction(schedule.action, "schedule " + schedule.id, kScheduleLogTitle);
          },
          [this](const EngineEvent& event) { listeners_.Deliver(event); }),
      triggers_(control, log, clock,
                [this](const Trigger& trigger) { runAction(trigger.action, "trigger " + trigger.id, kTriggerLogTitle); })
{
}

// Command callbacks that arrive after the engine is destroyed hold their own copy of alive_ and
// read it before touching log_.
AutomationEngine::~AutomationEngine()
{
    *alive_ = false;
}

void AutomationEngine::Load(const std::string& path, const EngineSettings& settings)
{
    path_ = path;
    settings_ = settings;
    // Nothing is planned here; Start applies what was read.
    readFile();
}

bool AutomationEngine::Reload()
{
    // A file broken meanwhile empties the document: what it planned stops with it.
    const bool used = readFile();
    // Before Start the new document is only stored; Start applies it later.
    if (started_)
        apply();
    changed({});
    return used;
}

void AutomationEngine::changed(const std::string& by)
{
    EngineEvent event;
    event.kind = EngineEvent::Kind::DocumentChanged;
    event.by = by;
    event.revision = document_.revision;
    listeners_.Deliver(event);
}

bool AutomationEngine::readFile()
{
    AutomationFileReading reading;
    try {
        reading = ReadAutomationFile(path_, settings_.location);
    } catch (const std::exception& e) {
        // A thrown error becomes the problem text, so it takes the same path as a rule broken.
        reading.problem = e.what();
    }
    if (!reading.document) {
        refusal_ = "The automation file " + path_ + " is not used: " + reading.problem +
                   ". The program runs without automation and leaves the file as it is until it is fixed";
        // Emptied so that, after a failed Reload, nothing from the earlier document stays planned
        // once apply runs.
        document_ = AutomationDocument{};
        LogQuietly(log_, kError, refusal_);
        std::fprintf(stderr, "x10halvorine: %s\n", refusal_.c_str());
        return false;
    }
    refusal_.clear();
    document_ = std::move(*reading.document);
    if (reading.missing)
        LogQuietly(log_, kAutomationLogTitle, "No automation file " + path_ + ": no scenes, schedules or triggers yet");
    else
        LogQuietly(log_, kAutomationLogTitle,
                   "Automation read from " + path_ + " (revision " + std::to_string(document_.revision) +
                       "): " + counted(document_.scenes.size(), "scene", "scenes") + ", " +
                       counted(document_.schedules.size(), "schedule", "schedules") + ", " +
                       counted(document_.triggers.size(), "trigger", "triggers"));
    return true;
}

void AutomationEngine::Start()
{
    started_ = true;
    apply();
}

void AutomationEngine::Stop()
{
    if (!started_)
        return;
    started_ = false;
    scheduler_.Stop();
    triggers_.Watch({});
    runner_.StopAll();
}

const TimeZone& AutomationEngine::zone() const
{
    return settings_.zone;
}

void AutomationEngine::apply()
{
    // With no schedules the scheduler is stopped rather than planned with an empty list.
    if (document_.schedules.empty())
        scheduler_.Stop();
    else
        scheduler_.Plan(document_.schedules, settings_.location, zone(), settings_.seed);
    triggers_.Watch(document_.triggers);
    releaseFreedMemory();
}

ReplaceResult AutomationEngine::Replace(AutomationDocument document, std::int64_t expectedRevision)
{
    ReplaceResult result;
    result.revision = document_.revision;
    // The refusal is checked before the revision, so while the file is refused every Replace
    // answers Refused.
    if (RefusingSaves()) {
        result.status = ReplaceResult::Status::Refused;
        result.message = refusal_;
        return result;
    }
    if (expectedRevision != document_.revision) {
        result.status = ReplaceResult::Status::Stale;
        result.message = "The automation changed meanwhile: revision " + std::to_string(document_.revision) +
                         ", not " + std::to_string(expectedRevision);
        return result;
    }
    // Example: present revision 7 and expected 7 saves the new document as 8; expected 6 gives
    // Stale with revision 7 and saves nothing.
    document.revision = document_.revision + 1;
    return save(std::move(document), {});
}

ReplaceResult AutomationEngine::save(AutomationDocument document, const std::string& by)
{
    ReplaceResult result;
    result.revision = document_.revision;
    // Every rule the file's reader checks, once more on the document as it will be read back.
    DocumentReading check = ReadAutomationDocument(WriteAutomationDocument(document), settings_.location);
    if (!check.document) {
        result.status = ReplaceResult::Status::Invalid;
        result.message = check.error;
        return result;
    }
    try {
        // The file is written before document_ changes, so a failed write leaves the engine on the
        // old document and revision.
        WriteAutomationFile(path_, *check.document);
    } catch (const std::exception& e) {
        result.status = ReplaceResult::Status::WriteFailed;
        result.message = e.what();
        LogQuietly(log_, kError, result.message);
        return result;
    }
    document_ = std::move(*check.document);
    result.revision = document_.revision;
    releaseFreedMemory();
    LogQuietly(log_, kAutomationLogTitle,
               "Automation saved to " + path_ + " (revision " + std::to_string(document_.revision) + ")");
    // Scenes running go on with the steps they started with.
    if (started_)
        apply();
    changed(by);
    return result;
}

ScheduleSwitchResult AutomationEngine::SetScheduleEnabled(const std::string& id, bool enabled, const std::string& by)
{
    using Status = ScheduleSwitchResult::Status;
    if (RefusingSaves())
        return {Status::Refused, refusal_, document_.revision};
    // A copy is changed, so document_ stays as it is unless save succeeds.
    AutomationDocument document = document_;
    const auto found = std::find_if(document.schedules.begin(), document.schedules.end(),
                                    [&](const Schedule& schedule) { return schedule.id == id; });
    if (found == document.schedules.end())
        return {Status::UnknownSchedule, "There is no schedule \"" + id + "\"", document_.revision};
    // Nothing is saved, the revision stays and no DocumentChanged is sent.
    if (found->enabled == enabled)
        return {Status::Unchanged, {}, document_.revision};
    found->enabled = enabled;
    document.revision = document_.revision + 1;
    const ReplaceResult saved = save(std::move(document), by);
    if (saved.status != ReplaceResult::Status::Replaced)
        // Only the file can fail here: the document was valid and one flag changed.
        return {Status::WriteFailed, saved.message, saved.revision};
    LogQuietly(log_, kAutomationLogTitle,
               "Schedule " + id + (enabled ? " switched on" : " switched off") + " by " + by + " (revision " +
                   std::to_string(saved.revision) + ")");
    return {Status::Switched, {}, saved.revision};
}

const Scene* AutomationEngine::scene(const std::string& id) const
{
    for (const Scene& scene : document_.scenes)
        if (scene.id == id)
            return &scene;
    return nullptr;
}

SceneCommandResult AutomationEngine::RunScene(const std::string& id, const std::string& by)
{
    const Scene* found = scene(id);
    if (found == nullptr)
        return {SceneCommandResult::Status::UnknownScene, "There is no scene \"" + id + "\""};
    // An unknown scene is reported even when the engine is not started.
    if (!started_)
        return {SceneCommandResult::Status::NotStarted, "Automation is not running"};
    switch (runner_.Run(*found, by)) {
    case SceneRunner::Start::Started: return {SceneCommandResult::Status::Started, {}};
    case SceneRunner::Start::Restarted: return {SceneCommandResult::Status::Restarted, {}};
    // TooMany leaves the switch to share the message built below.
    case SceneRunner::Start::TooMany: break;
    }
    return {SceneCommandResult::Status::TooMany,
            std::to_string(SceneRunner::kMaxRunning) + " scenes are running already: stop one first"};
}

SceneCommandResult AutomationEngine::StopScene(const std::string& id)
{
    // A scene taken out of the document but still running can still be stopped by its id.
    if (scene(id) == nullptr && !runner_.Running(id))
        return {SceneCommandResult::Status::UnknownScene, "There is no scene \"" + id + "\""};
    if (!runner_.Stop(id))
        return {SceneCommandResult::Status::NotRunning, "The scene \"" + id + "\" is not running"};
    return {SceneCommandResult::Status::Stopped, {}};
}

std::optional<ScheduleRuns> AutomationEngine::Runs(const std::string& scheduleId, std::chrono::sys_seconds from,
                                                   int count) const
{
    for (const Schedule& schedule : document_.schedules)
        if (schedule.id == scheduleId)
            return NextRuns(schedule, from, count, settings_.location, zone(), settings_.seed);
    return std::nullopt;
}

void AutomationEngine::runAction(const Action& action, const std::string& by, const char* title)
{
    // A schedule or trigger that fires after Stop does nothing.
    if (!started_)
        return;
    if (!action.scene.empty()) {
        // Scene actions go through RunScene, so its refusals (unknown scene, too many running) are
        // logged under the source's title.
        const SceneCommandResult result = RunScene(action.scene, by);
        if (result.status != SceneCommandResult::Status::Started &&
            result.status != SceneCommandResult::Status::Restarted)
            LogQuietly(log_, title, "Scene " + action.scene + " not started by " + by + ": " + result.message);
        return;
    }
    const std::string label = CommandLabel(action.command);
    const CommandTarget target = ResolveCommand(action.command, control_.Devices());
    // Skip and Fail are only logged; nothing is submitted to device control.
    if (target.kind == CommandTarget::Kind::Skip) {
        LogQuietly(log_, title, label + " by " + by + " skipped: " + target.reason);
        return;
    }
    if (target.kind == CommandTarget::Kind::Fail) {
        LogQuietly(log_, title, label + " by " + by + " failed: " + target.reason);
        return;
    }
    control_.Submit(target.command, CommandOrigin::Automation,
                    [this, alive = alive_, label, by, title = std::string(title)](const CommandResult& result) {
                        if (*alive && !result.ok)
                            LogQuietly(log_, title, label + " by " + by + " failed: " + result.message);
                    });
}

}  // namespace x10::automation
