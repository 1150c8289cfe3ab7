// The automation calls of the API, over the program's automation engine:
//   GET  /api/automation            the document as automation.json holds it, and under
//                                   "state" what the page shows beside it (read only: a
//                                   PUT leaves it out)
//   PUT  /api/automation            the whole document, with the revision it was read at
//   POST /api/automation/reload     reads automation.json again (once its owner fixed it)
//   POST /api/scenes/<id>/run|stop
//   GET  /api/schedules/<id>/runs?from=YYYY-MM-DD&count=n
// Without an engine (a host that has none) every call answers 503. Between Start and Stop
// the engine's scenes and schedules, and every saved document, go to the live feed.
#pragma once

#include "automation/engine_events.h"
#include "automation/local_time.h"
#include "model/live_settings.h"
#include "web/http_server.h"
#include "web/live_feed.h"
#include "web/web_log.h"

#include <QJsonObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace x10::automation {
class AutomationEngine;
}

namespace x10::web {

struct AutomationSources {
    automation::AutomationEngine* engine = nullptr;
    // The wall clock the next runs count from (empty: the system's), and the zone their
    // times are shown in (the system's, as the engine's own, unless a test says otherwise).
    std::function<std::chrono::system_clock::time_point()> now;
    automation::TimeZone zone = automation::TimeZone::System();
};

class AutomationApi {
public:
    AutomationApi(AutomationSources sources, const LiveSettings& settings, LiveFeed& feed, WebLog log);
    ~AutomationApi();
    AutomationApi(const AutomationApi&) = delete;
    AutomationApi& operator=(const AutomationApi&) = delete;

    // Between the two, the engine's events go to the feed.
    void Start();
    void Stop();

    void Get(HttpExchange& exchange, const HttpHeaders& cookie) const;
    void Put(HttpExchange& exchange, const HttpHeaders& cookie);
    void Reload(HttpExchange& exchange, const HttpHeaders& cookie);
    // `rest`: "<id>/run" or "<id>/stop".
    void SceneCommand(HttpExchange& exchange, const std::string& rest, const HttpHeaders& cookie);
    // `rest`: "<id>/runs".
    void Runs(HttpExchange& exchange, const std::string& rest, const HttpHeaders& cookie) const;

private:
    const automation::TimeZone& zone() const;
    std::chrono::sys_seconds now() const;
    bool available(HttpExchange& exchange) const;
    // The document and, under "state", what the page shows beside it.
    QJsonObject documentWithState() const;
    // Tells every page that the document changed.

    const AutomationSources sources_;
    const LiveSettings& settings_;
    LiveFeed& feed_;
    const WebLog log_;
    std::optional<automation::EngineListeners::SubscriptionId> subscription_;
};

}  // namespace x10::web
