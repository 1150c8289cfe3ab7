// What the engine tells the ways in (the web page's feed, the MQTT bridge): scenes
// starting and ending, schedules run or skipped, the document changed. Delivered on the
// main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace x10::automation {

struct EngineEvent {
    // DocumentChanged: saved (Replace, SetScheduleEnabled) or read again (Reload); the ways
    // in read Document() afresh.
    enum class Kind { SceneStarted, SceneEnded, ScheduleRan, ScheduleSkipped, DocumentChanged };
    enum class SceneEnd { Completed, Stopped };
    Kind kind = Kind::SceneStarted;
    std::string id;  // the scene's or the schedule's
    // SceneStarted: who started it ("schedule porch-on", "trigger hall", "web").
    // DocumentChanged: who changed it ("MQTT"); empty for Replace and Reload.
    std::string by;
    // SceneEnded: how, with the steps made and how many of them failed.
    SceneEnd end = SceneEnd::Completed;
    int stepsDone = 0;
    int failedSteps = 0;
    // ScheduleRan and ScheduleSkipped: the planned time and when it ran or was skipped.
    std::chrono::sys_seconds planned{};
    std::chrono::sys_seconds at{};
    std::string reason;  // ScheduleSkipped: why
    std::int64_t revision = 0;  // DocumentChanged: the document's revision now
};

// The engine's listeners. Unsubscribe may be called from inside a listener; a listener
// removed during a delivery is not called again.
class EngineListeners {
public:
    using Listener = std::function<void(const EngineEvent&)>;
    using SubscriptionId = std::uint64_t;

    SubscriptionId Subscribe(Listener listener)
    {
        listeners_[++lastId_] = std::move(listener);
        return lastId_;
    }
    void Unsubscribe(SubscriptionId id) { listeners_.erase(id); }
    void Deliver(const EngineEvent& event)
    {
        // By id, from the map each time: a listener may unsubscribe itself or another. One
        // subscribed during the delivery hears the next event.
        const SubscriptionId last = lastId_;
        for (SubscriptionId id = 1; id <= last; ++id) {
            const auto it = listeners_.lower_bound(id);
            if (it == listeners_.end() || it->first > last)
                break;
            id = it->first;
            const Listener listener = it->second;
            listener(event);
        }
    }

private:
    std::map<SubscriptionId, Listener> listeners_;
    SubscriptionId lastId_ = 0;
};

}  // namespace x10::automation
