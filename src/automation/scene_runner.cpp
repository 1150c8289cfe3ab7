/*
 * Runs scenes as a chain of callbacks. Run records a SceneRun by scene id, takes a free timer from
 * a fixed pool and calls step. step waits out the step's pause on that timer, then send resolves
 * the command and submits it. The submission's result advances next and calls step again. Each
 * callback carries the run's id and serial and looks the run up again, so a stopped or restarted
 * run is left alone. finish removes the run, frees its timer and reports SceneEnded, and feed
 * charges later confirmation failures to running scenes.
 */
#include "automation/scene_runner.h"

#include "automation/command_target.h"

#include <algorithm>

namespace x10::automation {
namespace {

std::string commandWords(const DeviceCommand& command)
{
    const std::string text = command.Text();
    const auto blank = text.find(' ');
    return blank == std::string::npos ? text : text.substr(blank + 1);
}

std::string steps(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " step" : " steps");
}

}  // namespace

SceneRunner::SceneRunner(DeviceControl& control, Logger& log, EngineClock& clock, Report report)
    : control_(control), log_(log), report_(std::move(report))
{
    // There are kMaxRunning timers, one per possible running scene, made once for the runner's
    // life.
    for (int i = 0; i < kMaxRunning; ++i) {
        timers_.push_back(clock.MakeTimer());
        timerInUse_.push_back(false);
    }
    subscription_ = control_.Subscribe([this](const ControlEvent& event) { feed(event); });
}

SceneRunner::~SceneRunner()
{
    *alive_ = false;
    control_.Unsubscribe(subscription_);
}

SceneRunner::SceneRun* SceneRunner::find(const std::string& id, std::uint64_t serial)
{
    const auto found = runs_.find(id);
    // The same id with another serial is a later start of the scene: callbacks of the earlier run
    // get nullptr and stop.
    return found == runs_.end() || found->second.serial != serial ? nullptr : &found->second;
}

SceneRunner::Start SceneRunner::Run(const Scene& scene, const std::string& by)
{
    const bool restart = Running(scene.id);
    // A restart frees the old run's place and timer first, so it is never refused by the limit.
    if (restart)
        finish(scene.id, EngineEvent::SceneEnd::Stopped, "to start again");
    else if (RunningCount() >= kMaxRunning) {
        LogQuietly(log_, kSceneLogTitle,
                   "Scene " + scene.id + " not started (by " + by + "): " + std::to_string(kMaxRunning) +
                       " scenes are running already");
        return Start::TooMany;
    }
    std::size_t timer = 0;
    // Ends on a free slot: past this point fewer than kMaxRunning runs hold timers, since a full
    // runner either freed one by restarting or returned TooMany.
    while (timerInUse_[timer])
        ++timer;
    timerInUse_[timer] = true;
    const std::uint64_t serial = ++lastSerial_;
    runs_[scene.id] = SceneRun{scene, by, serial, timer, 0, 0, {}};
    LogQuietly(log_, kSceneLogTitle, "Scene " + scene.id + " started by " + by + ": " + steps(scene.steps.size()));
    EngineEvent event;
    event.kind = EngineEvent::Kind::SceneStarted;
    event.id = scene.id;
    event.by = by;
    report_(event);
    // This may finish the run before Run returns: a scene with no steps completes at once,
    // reporting SceneEnded right after SceneStarted.
    step(scene.id, serial);
    return restart ? Start::Restarted : Start::Started;
}

bool SceneRunner::Stop(const std::string& sceneId)
{
    if (!Running(sceneId))
        return false;
    finish(sceneId, EngineEvent::SceneEnd::Stopped, "");
    return true;
}

void SceneRunner::StopAll()
{
    while (!runs_.empty())
        finish(runs_.begin()->first, EngineEvent::SceneEnd::Stopped, "");
}

void SceneRunner::step(const std::string& id, std::uint64_t serial)
{
    SceneRun* run = find(id, serial);
    if (run == nullptr)
        return;
    if (run->next >= run->scene.steps.size()) {
        finish(id, EngineEvent::SceneEnd::Completed, "");
        return;
    }
    const int pause = run->scene.steps[run->next].pause;
    if (pause <= 0) {
        send(id, serial);
        return;
    }
    // The lambda holds its own copy of the shared alive_ flag, so a timeout after destruction
    // reads false instead of touching a freed runner.
    timers_[run->timer]->Start(std::chrono::seconds(pause), [this, alive = alive_, id, serial] {
        if (*alive)
            send(id, serial);
    });
}

void SceneRunner::send(const std::string& id, std::uint64_t serial)
{
    SceneRun* run = find(id, serial);
    if (run == nullptr)
        return;
    const int number = static_cast<int>(run->next) + 1;
    const Command& command = run->scene.steps[run->next].command;
    const std::string label = CommandLabel(command);
    const CommandTarget target = ResolveCommand(command, control_.Devices());
    // Skip and failure both move straight on to the next step; only a failure adds to run.failed.
    if (target.kind != CommandTarget::Kind::Send) {
        if (target.kind == CommandTarget::Kind::Skip)
            LogQuietly(log_, kSceneLogTitle,
                       "Scene " + id + " step " + std::to_string(number) + " (" + label + ") skipped: " + target.reason);
        else
            stepFailed(*run, number, label, target.reason);
        ++run->next;
        step(id, serial);
        return;
    }
    // The result may come at once (before Submit returns): nothing here touches the run after it.
    control_.Submit(target.command, CommandOrigin::Automation,
                    [this, alive = alive_, id, serial, number, label, command = target.command](const CommandResult& result) {
                        // The run is looked up again: between Submit and this result the scene may
                        // have been stopped, restarted or ended.
                        if (!*alive)
                            return;
                        SceneRun* run = find(id, serial);
                        if (run == nullptr)
                            return;
                        // An accepted step is remembered by address and command words so feed can
                        // match a later confirmation failure to it.
                        if (result.ok)
                            run->unconfirmed.push_back({number, command.address.Text(), commandWords(command)});
                        else
                            stepFailed(*run, number, label, result.message);
                        ++run->next;
                        step(id, serial);
                    });
}

void SceneRunner::stepFailed(SceneRun& run, int step, const std::string& label, const std::string& reason)
{
    ++run.failed;
    LogQuietly(log_, kSceneLogTitle,
               "Scene " + run.scene.id + " step " + std::to_string(step) + " (" + label + ") failed: " + reason);
}

void SceneRunner::feed(const ControlEvent& event)
{
    // A step whose result was fine may still go unconfirmed (the CM11A's power line): it
    // counts as failed when its scene is still running.
    if (event.kind != ControlEvent::Kind::Failure || event.address.empty())
        return;
    // Runs are visited in id order, and only the first matching unconfirmed send takes the
    // failure; two scenes sending the same command to one address charge the one whose id sorts
    // first.
    for (auto& [id, run] : runs_) {
        const auto sent = std::find_if(run.unconfirmed.begin(), run.unconfirmed.end(), [&](const Sent& s) {
            return s.address == event.address && s.words == event.command;
        });
        if (sent == run.unconfirmed.end())
            continue;
        const std::string label = event.address + " " + event.command;
        const int number = sent->step;
        // Erased so one send is charged at most once.
        run.unconfirmed.erase(sent);
        stepFailed(run, number, label, "not confirmed: " + event.message);
        return;
    }
}

void SceneRunner::finish(std::string id, EngineEvent::SceneEnd end, const std::string& why)
{
    const auto found = runs_.find(id);
    if (found == runs_.end())
        return;
    // The run is moved out and erased first, so Running is already false when the log line and
    // SceneEnded go out.
    SceneRun run = std::move(found->second);
    runs_.erase(found);
    // Cancels a pending pause; the serial check in find would also discard its callback.
    timers_[run.timer]->Stop();
    timerInUse_[run.timer] = false;

    // next counts steps handed over or skipped: stopped while step 3 of 5 waits on its pause gives
    // "stopped after 2 of 5 steps".
    const int done = static_cast<int>(run.next);
    const int total = static_cast<int>(run.scene.steps.size());
    std::string text = "Scene " + id;
    if (end == EngineEvent::SceneEnd::Completed)
        text += " ended: completed, " + steps(run.scene.steps.size());
    else
        text += " ended: stopped after " + std::to_string(done) + " of " + steps(static_cast<std::size_t>(total));
    text += ", " + std::to_string(run.failed) + " failed";
    if (!why.empty())
        text += " (" + why + ")";
    LogQuietly(log_, kSceneLogTitle, text);

    EngineEvent event;
    event.kind = EngineEvent::Kind::SceneEnded;
    event.id = id;
    event.by = run.by;
    event.end = end;
    event.stepsDone = done;
    event.failedSteps = run.failed;
    report_(event);
}

}  // namespace x10::automation
