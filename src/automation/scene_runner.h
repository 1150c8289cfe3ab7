// Runs scenes: each step handed to device control in order, without waiting on the main
// thread; a step's pause is a timer. A step that fails is logged and the scene goes on.
#pragma once

#include "automation/document.h"
#include "automation/engine_clock.h"
#include "automation/engine_events.h"
#include "common/logger.h"
#include "control/device_control.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace x10::automation {

inline constexpr const char* kSceneLogTitle = " SCENE";

class SceneRunner {
public:
    // More at once is refused: a runaway trigger must not flood the power line.
    static constexpr int kMaxRunning = 16;
    enum class Start { Started, Restarted, TooMany };
    using Report = std::function<void(const EngineEvent&)>;

    // Subscribes to device control's feed (for confirmations that fail after a step's
    // result) until destroyed. Main thread.
    SceneRunner(DeviceControl& control, Logger& log, EngineClock& clock, Report report);
    ~SceneRunner();
    SceneRunner(const SceneRunner&) = delete;
    SceneRunner& operator=(const SceneRunner&) = delete;

    // Starts the scene; one still running is stopped first and started again. `by` says
    // who started it, for the log and the events ("web", "schedule porch-on").
    Start Run(const Scene& scene, const std::string& by);
    // False when it is not running.
    bool Stop(const std::string& sceneId);
    // Stops every scene (at shutdown): results that come later are ignored.
    void StopAll();
    bool Running(const std::string& sceneId) const { return runs_.count(sceneId) != 0; }
    int RunningCount() const { return static_cast<int>(runs_.size()); }

private:
    struct Sent {
        int step = 0;
        std::string address, words;  // as device control's failure names them
    };
    struct SceneRun {
        Scene scene;
        std::string by;
        std::uint64_t serial = 0;  // tells this run's callbacks from a stopped one's
        std::size_t timer = 0;     // its timer in the pool
        std::size_t next = 0;      // the step to make next
        int failed = 0;
        std::vector<Sent> unconfirmed;
    };

    SceneRun* find(const std::string& id, std::uint64_t serial);
    void step(const std::string& id, std::uint64_t serial);
    void send(const std::string& id, std::uint64_t serial);
    void stepFailed(SceneRun& run, int step, const std::string& label, const std::string& reason);
    // `id` by value: callers may pass the key of the run this erases.
    void finish(std::string id, EngineEvent::SceneEnd end, const std::string& why);
    void feed(const ControlEvent& event);

    DeviceControl& control_;
    Logger& log_;
    Report report_;
    std::map<std::string, SceneRun> runs_;
    // One timer per place, made once: a run's timer is never destroyed from its own call.
    std::vector<std::unique_ptr<OneShotTimer>> timers_;
    std::vector<bool> timerInUse_;
    std::uint64_t lastSerial_ = 0;
    DeviceControl::SubscriptionId subscription_ = 0;
    // Device control's results come on the main thread later; they find this gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace x10::automation
