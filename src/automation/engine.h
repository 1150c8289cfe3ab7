// The automation engine: holds the document (automation.json), runs its scenes, its
// schedules at their times and its triggers when their addresses are heard, and tells
// its listeners. The ways in (the web API, the MQTT bridge) reach automation through it.
// Main thread only.
#pragma once

#include "automation/local_time.h"
#include "automation/document.h"
#include "automation/engine_clock.h"
#include "automation/engine_events.h"
#include "automation/scene_runner.h"
#include "automation/schedule_times.h"
#include "automation/scheduler.h"
#include "automation/trigger_watch.h"
#include "common/logger.h"
#include "control/device_control.h"


#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace x10::automation {

inline constexpr const char* kAutomationLogTitle = "  AUTO";

// What the engine takes from the settings.
struct EngineSettings {
    std::optional<Location> location;
    TimeZone zone = TimeZone::System();
    std::uint64_t seed = 0;  // the installation's, for the random minutes
};

struct ReplaceResult {
    enum class Status {
        Replaced,
        Stale,        // `expectedRevision` is not the present one (HTTP 409)
        Invalid,      // the document breaks a rule (400): `message` names where
        Refused,      // the file at start could not be used: no save until a reload (409)
        WriteFailed,  // the file could not be written; the document is unchanged (500)
    };
    Status status = Status::Replaced;
    std::string message;
    std::int64_t revision = 0;  // the present revision afterwards
};

struct ScheduleSwitchResult {
    enum class Status {
        Switched,
        Unchanged,        // it was so already: nothing saved
        UnknownSchedule,  // HTTP 404
        Refused,          // as ReplaceResult's
        WriteFailed,      // as ReplaceResult's
    };
    Status status = Status::Switched;
    std::string message;
    std::int64_t revision = 0;  // the present revision afterwards
};

struct SceneCommandResult {
    enum class Status {
        Started,
        Restarted,   // it was running: that run stopped and this one started
        Stopped,
        UnknownScene,  // HTTP 404
        TooMany,       // 16 running already (409)
        NotRunning,    // to stop (409)
        NotStarted,    // the engine is not running (409)
    };
    Status status = Status::Started;
    std::string message;
};

class AutomationEngine {
public:
    AutomationEngine(DeviceControl& control, Logger& log, EngineClock& clock);
    ~AutomationEngine();
    AutomationEngine(const AutomationEngine&) = delete;
    AutomationEngine& operator=(const AutomationEngine&) = delete;

    // Reads the file at `path` (a missing one is an empty document). A file that cannot
    // be read or breaks a rule leaves the engine without automation, refusing saves until
    // a reload: logged (" ERROR") and said on standard error. Never throws.
    void Load(const std::string& path, const EngineSettings& settings);
    // Reads the file again (after its owner fixed it): true when it could be used. One that
    // cannot be used leaves the engine without automation, as at start.
    bool Reload();
    // Plans the schedules and watches the triggers; Stop ends every running scene and
    // plans nothing more (at shutdown, before device control stops).
    void Start();
    void Stop();

    const AutomationDocument& Document() const { return document_; }
    const std::string& FilePath() const { return path_; }
    bool RefusingSaves() const { return !refusal_.empty(); }
    // Why, naming the file and the place in it; empty when saves are taken.
    const std::string& RefusalReason() const { return refusal_; }

    // Checks the revision and the document, stores it with the revision one higher,
    // then plans the schedules and watches the triggers it holds. Every change of the
    // document (here, SetScheduleEnabled, Reload) is told as DocumentChanged.
    ReplaceResult Replace(AutomationDocument document, std::int64_t expectedRevision);
    // Switches one schedule on or off (a hub pausing it), saved as Replace saves, without
    // a revision to match: the change is to that one field. `by` names who, for the log.
    ScheduleSwitchResult SetScheduleEnabled(const std::string& id, bool enabled, const std::string& by);

    // `by` names who asked, for the log and the events ("web", "MQTT").
    SceneCommandResult RunScene(const std::string& id, const std::string& by);
    SceneCommandResult StopScene(const std::string& id);
    bool SceneRunning(const std::string& id) const { return runner_.Running(id); }

    // A schedule's next runs from `from` (none: no such schedule).
    std::optional<ScheduleRuns> Runs(const std::string& scheduleId, std::chrono::sys_seconds from, int count) const;
    // When the scheduler wakes next (for the page and the tests).
    std::optional<std::chrono::system_clock::time_point> NextWake() const { return scheduler_.ArmedDeadline(); }

    using Listener = EngineListeners::Listener;
    using SubscriptionId = EngineListeners::SubscriptionId;
    SubscriptionId Subscribe(Listener listener) { return listeners_.Subscribe(std::move(listener)); }
    void Unsubscribe(SubscriptionId id) { listeners_.Unsubscribe(id); }

private:
    // The settings' time zone: the system's unless a test says otherwise.
    const TimeZone& zone() const;
    bool readFile();
    void apply();
    // Checks `document` (its revision set), writes the file and takes it: Replaced,
    // Invalid or WriteFailed.
    ReplaceResult save(AutomationDocument document, const std::string& by);
    void changed(const std::string& by);
    void runAction(const Action& action, const std::string& by, const char* title);
    const Scene* scene(const std::string& id) const;

    DeviceControl& control_;
    Logger& log_;
    EngineListeners listeners_;
    SceneRunner runner_;
    Scheduler scheduler_;
    TriggerWatch triggers_;
    EngineSettings settings_;
    std::string path_;
    AutomationDocument document_;
    std::string refusal_;
    bool started_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace x10::automation
