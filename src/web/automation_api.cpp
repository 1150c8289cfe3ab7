/*
 * Serves the automation calls of the API over an engine that may be absent. Each handler first
 * calls available, which answers 503 when there is no engine, then reads, changes or queries the
 * engine and answers through JsonReply or ErrorReply; the cookie headers are passed only on a 200
 * answer. GET and reload send the engine's document with a read-only "state" object built by
 * documentWithState. PUT strips that object, reads the document again against the configured
 * location and hands it to the engine with its revision. Start subscribes to engine events and
 * turns each into a feed message; Stop, also run by the destructor, unsubscribes.
 */
#include "web/automation_api.h"

#include "automation/document_json.h"
#include "automation/engine.h"
#include "automation/local_time.h"
#include "automation/location_text.h"
#include "web/api_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>

namespace x10::web {
namespace {

using automation::AutomationEngine;
using automation::EngineEvent;
using automation::ReplaceResult;
using automation::SceneCommandResult;

// What clients and the log read.
constexpr const char* kNoAutomation = "Automation is not available";
constexpr const char* kNotAnObject = "The automation must be a JSON object";
constexpr const char* kNotFound = "Not Found";
constexpr const char* kSwitchedOff = "switched off";
constexpr const char* kNoRunAhead = "no run within a year";
constexpr const char* kBadFrom = "from: must be a date as YYYY-MM-DD";
constexpr const char* kSaved = "Saved.";
// Where GET puts what is not part of the document; PUT drops it.
constexpr const char* kStateKey = "state";
// Used when the query has no count; a given count must be 1 to kMaxRunsAhead.
constexpr int kDefaultRunsCount = 10;

QString text(const std::string& s)
{
    return QString::fromStdString(s);
}

// "<id>/<verb>" split at its last slash; both empty when there is none.
std::pair<std::string, std::string> idAndVerb(const std::string& rest)
{
    // rfind makes the verb the last segment, so "a/b/run" gives id "a/b" and verb "run". A slash
    // at position 0 means an empty id and is treated like no slash, which leaves an empty verb
    // that the callers answer with 404.
    const size_t slash = rest.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return {};
    return {rest.substr(0, slash), rest.substr(slash + 1)};
}

int sceneStatus(SceneCommandResult::Status status)
{
    // Only the three successes give 200 and an unknown scene 404; TooMany, NotRunning and
    // NotStarted fall through to 409.
    switch (status) {
    case SceneCommandResult::Status::Started:
    case SceneCommandResult::Status::Restarted:
    case SceneCommandResult::Status::Stopped: return 200;
    case SceneCommandResult::Status::UnknownScene: return 404;
    case SceneCommandResult::Status::TooMany:
    case SceneCommandResult::Status::NotRunning:
    case SceneCommandResult::Status::NotStarted: break;
    }
    return 409;
}

// "2027-03-27": exactly that form, and a real day.
std::optional<QDate> isoDate(const QString& value)
{
    // The pattern fixes the exact four-two-two digit form before Qt parses it; isValid then
    // rejects a well-formed day that does not exist, such as 2027-02-30.
    static const QRegularExpression form("^[0-9]{4}-[0-9]{2}-[0-9]{2}$");
    if (!form.match(value).hasMatch())
        return std::nullopt;
    const QDate date = QDate::fromString(value, Qt::ISODate);
    return date.isValid() ? std::optional(date) : std::nullopt;
}

// 1 to 50 in digits only.
std::optional<int> runsCount(const QString& value)
{
    // At most two plain digits: "0" passes the form but fails the range check below, while "100",
    // "+5" or " 5" fail the form.
    static const QRegularExpression form("^[0-9]{1,2}$");
    if (!form.match(value).hasMatch())
        return std::nullopt;
    const int count = value.toInt();
    return count >= 1 && count <= automation::kMaxRunsAhead ? std::optional(count) : std::nullopt;
}

// The feed's message for what the engine tells:
//   {"type":"scene","id","running":true,"by"}
//   {"type":"scene","id","running":false,"end":"completed"|"stopped","steps","failed"}
//   {"type":"schedule","id","ran":true|false,"planned","at"[,"reason" when skipped]}
//   {"type":"automation","revision"}: the document changed (from any page, the hub, a reload)
QJsonObject feedMessage(const EngineEvent& event, const automation::TimeZone& zone)
{
    // DocumentChanged returns early because it has no id; its case in the switch below only keeps
    // the switch complete.
    if (event.kind == EngineEvent::Kind::DocumentChanged)
        return QJsonObject{{"type", "automation"}, {"revision", static_cast<double>(event.revision)}};
    // The id goes into every other kind of message, and the switch adds the type and the rest.
    QJsonObject message{{"id", text(event.id)}};
    switch (event.kind) {
    case EngineEvent::Kind::DocumentChanged:
        break;
    case EngineEvent::Kind::SceneStarted:
        message["type"] = "scene";
        message["running"] = true;
        message["by"] = text(event.by);
        break;
    case EngineEvent::Kind::SceneEnded:
        message["type"] = "scene";
        message["running"] = false;
        // Any end other than Completed is reported as "stopped".
        message["end"] = event.end == EngineEvent::SceneEnd::Completed ? "completed" : "stopped";
        message["steps"] = event.stepsDone;
        message["failed"] = event.failedSteps;
        break;
    case EngineEvent::Kind::ScheduleRan:
    case EngineEvent::Kind::ScheduleSkipped:
        message["type"] = "schedule";
        message["ran"] = event.kind == EngineEvent::Kind::ScheduleRan;
        // Both times are written as local ISO text in the API's zone, not the engine's.
        message["planned"] = text(automation::LocalIsoText(event.planned, zone));
        message["at"] = text(automation::LocalIsoText(event.at, zone));
        if (event.kind == EngineEvent::Kind::ScheduleSkipped)
            message["reason"] = text(event.reason);
        break;
    }
    return message;
}

}  // namespace

// settings and feed are held by reference, so both must outlive this object.
AutomationApi::AutomationApi(AutomationSources sources, const LiveSettings& settings, LiveFeed& feed, WebLog log)
    : sources_(std::move(sources)), settings_(settings), feed_(feed), log_(log)
{
}

AutomationApi::~AutomationApi()
{
    // Unsubscribing here stops the engine from calling the lambda that captures this after
    // destruction.
    Stop();
}

const automation::TimeZone& AutomationApi::zone() const
{
    return sources_.zone;
}

std::chrono::sys_seconds AutomationApi::now() const
{
    // A test clock wins over the system clock; the result is floored to whole seconds, so
    // 12:00:00.9 gives 12:00:00.
    const auto at = sources_.now ? sources_.now() : std::chrono::system_clock::now();
    return std::chrono::floor<std::chrono::seconds>(at);
}

void AutomationApi::Start()
{
    // With no engine, nothing happens; if already subscribed, calling Start again does not add a
    // second listener.
    if (!sources_.engine || subscription_)
        return;
    subscription_ = sources_.engine->Subscribe(
        [this](const EngineEvent& event) { feed_.Broadcast(feedMessage(event, zone())); });
}

void AutomationApi::Stop()
{
    if (subscription_ && sources_.engine)
        sources_.engine->Unsubscribe(*subscription_);
    // Reset even without an engine, so a later Start can subscribe again.
    subscription_.reset();
}

bool AutomationApi::available(HttpExchange& exchange) const
{
    if (!sources_.engine)
        exchange.Respond(ErrorReply(503, kNoAutomation));
    // On false the 503 has already been sent, and the caller must return without answering again.
    return sources_.engine != nullptr;
}

QJsonObject AutomationApi::documentWithState() const
{
    // Reached only after available succeeded, so the engine pointer is not null.
    const AutomationEngine& engine = *sources_.engine;
    const automation::AutomationDocument& document = engine.Document();
    // The document goes through the automation writer and is parsed back, so the body is the same
    // JSON the file holds, with state added on top.
    QJsonObject body = QJsonDocument::fromJson(automation::WriteAutomationDocument(document)).object();

    QJsonObject state;
    // "refused" is present only while the engine refuses saves.
    if (engine.RefusingSaves())
        state["refused"] = text(engine.RefusalReason());
    QJsonArray running;
    for (const automation::Scene& scene : document.scenes)
        if (engine.SceneRunning(scene.id))
            running.append(text(scene.id));
    state["running"] = running;
    // Each schedule's next run, or why it has none.
    QJsonObject schedules;
    // Taken once, so every schedule's next run counts from the same instant.
    const std::chrono::sys_seconds from = now();
    for (const automation::Schedule& schedule : document.schedules) {
        std::string none = kSwitchedOff;
        if (schedule.enabled) {
            // One run is enough for "next"; the skipped days and problem of this answer explain an
            // empty result.
            const std::optional<automation::ScheduleRuns> runs = engine.Runs(schedule.id, from, 1);
            if (runs && !runs->runs.empty()) {
                schedules[text(schedule.id)] = QJsonObject{{"next", text(runs->runs.front().local)}};
                continue;
            }
            // The reason is chosen in order: no answer from the engine, the schedule's problem,
            // the reason of the last skipped day, and otherwise no run within a year. For example,
            // an enabled schedule with no run and two skipped days shows the second day's reason.
            none = !runs                     ? kNoRunAhead
                   : !runs->problem.empty()  ? runs->problem
                   : !runs->skipped.empty()  ? runs->skipped.back().reason
                                             : kNoRunAhead;
        }
        schedules[text(schedule.id)] = QJsonObject{{"none", text(none)}};
    }
    state["schedules"] = schedules;
    // Replaces any "state" the document JSON might hold.
    body[kStateKey] = state;
    return body;
}

void AutomationApi::Get(HttpExchange& exchange, const HttpHeaders& cookie) const
{
    if (available(exchange))
        exchange.Respond(JsonReply(200, documentWithState(), cookie));
}

void AutomationApi::Reload(HttpExchange& exchange, const HttpHeaders& cookie)
{
    if (!available(exchange))
        return;
    AutomationEngine& engine = *sources_.engine;
    // A reload that fails answers 409 with the refusal reason and "refused", and it sends no
    // cookie.
    if (!engine.Reload()) {
        exchange.Respond(JsonReply(409, QJsonObject{{"error", text(engine.RefusalReason())}, {"refused", true}}));
        return;
    }
    // Logged only on success, with the caller's peer.
    log_.Line("Automation read again from " + exchange.Request().peer);
    exchange.Respond(JsonReply(200, documentWithState(), cookie));
}

void AutomationApi::Put(HttpExchange& exchange, const HttpHeaders& cookie)
{
    if (!available(exchange))
        return;
    AutomationEngine& engine = *sources_.engine;
    // Refused first: whatever the body holds, the file at start must be fixed and read again.
    if (engine.RefusingSaves()) {
        exchange.Respond(JsonReply(409, QJsonObject{{"error", text(engine.RefusalReason())}, {"refused", true}}));
        return;
    }
    std::optional<QJsonObject> body = RequestObject(exchange.Request());
    if (!body) {
        exchange.Respond(ErrorReply(400, kNotAnObject));
        return;
    }
    // A state object echoed back from GET is dropped here so it never reaches the document reader.
    body->remove(kStateKey);
    // The engine checks the document again against the location it runs with.
    const automation::LocationReading where = automation::ReadLocationText(settings_.Latitude(), settings_.Longitude());
    // The edited object is turned back into compact JSON bytes and goes through the same reader as
    // the file; a failure answers 400 with the reader's error.
    automation::DocumentReading reading = automation::ReadAutomationDocument(
        QJsonDocument(*body).toJson(QJsonDocument::Compact), where.location);
    if (!reading.document) {
        exchange.Respond(ErrorReply(400, reading.error));
        return;
    }
    // The revision the page read the document at, taken before the document is moved into the
    // engine; a Stale answer returns the engine's current revision instead, so the page can tell
    // its copy is old.
    const std::int64_t revision = reading.document->revision;
    const ReplaceResult result = engine.Replace(std::move(*reading.document), revision);
    switch (result.status) {
    // Only Replaced falls through to the log line and the 200 answer; every other status answers
    // and returns.
    case ReplaceResult::Status::Replaced: break;
    case ReplaceResult::Status::Stale:
        exchange.Respond(JsonReply(
            409, QJsonObject{{"error", text(result.message)}, {"revision", static_cast<double>(result.revision)}}));
        return;
    case ReplaceResult::Status::Refused:
        exchange.Respond(JsonReply(409, QJsonObject{{"error", text(result.message)}, {"refused", true}}));
        return;
    case ReplaceResult::Status::Invalid: exchange.Respond(ErrorReply(400, result.message)); return;
    case ReplaceResult::Status::WriteFailed: exchange.Respond(ErrorReply(500, result.message)); return;
    }
    log_.Line("Automation changed from " + exchange.Request().peer + " (revision " +
              std::to_string(result.revision) + ")");
    // The new revision goes back so that the page's next PUT names it.
    exchange.Respond(JsonReply(
        200, QJsonObject{{"message", kSaved}, {"revision", static_cast<double>(result.revision)}}, cookie));
}

void AutomationApi::SceneCommand(HttpExchange& exchange, const std::string& rest, const HttpHeaders& cookie)
{
    if (!available(exchange))
        return;
    const auto [id, verb] = idAndVerb(rest);
    // Any other verb, including the empty one from a rest with no usable slash, is answered like
    // an unknown path.
    if (verb != "run" && verb != "stop") {
        exchange.Respond(ErrorReply(404, kNotFound));
        return;
    }
    AutomationEngine& engine = *sources_.engine;
    const bool run = verb == "run";
    // "web" is passed as who started the scene, which the feed shows as "by".
    const SceneCommandResult result = run ? engine.RunScene(id, "web") : engine.StopScene(id);
    const int status = sceneStatus(result.status);
    if (status != 200) {
        exchange.Respond(ErrorReply(status, result.message));
        return;
    }
    log_.Line("Scene " + id + (run ? " run" : " stopped") + " from " + exchange.Request().peer);
    // "running" is read from the engine after the command, not assumed from the verb.
    exchange.Respond(
        JsonReply(200, QJsonObject{{"scene", text(id)}, {"running", engine.SceneRunning(id)}}, cookie));
}

void AutomationApi::Runs(HttpExchange& exchange, const std::string& rest, const HttpHeaders& cookie) const
{
    if (!available(exchange))
        return;
    const auto [id, verb] = idAndVerb(rest);
    if (verb != "runs") {
        exchange.Respond(ErrorReply(404, kNotFound));
        return;
    }
    const QUrlQuery query(text(exchange.Request().query));
    // The default start is today in the API's zone; a given "from" replaces it, and a malformed
    // one leaves it empty, which gives 400.
    std::optional<QDate> from = automation::LocalDate(now(), zone());
    if (query.hasQueryItem("from"))
        from = isoDate(query.queryItemValue("from", QUrl::FullyDecoded));
    if (!from) {
        exchange.Respond(ErrorReply(400, kBadFrom));
        return;
    }
    std::optional<int> count = kDefaultRunsCount;
    if (query.hasQueryItem("count"))
        count = runsCount(query.queryItemValue("count", QUrl::FullyDecoded));
    if (!count) {
        exchange.Respond(ErrorReply(400, "count: " + WholeNumberRule(1, automation::kMaxRunsAhead)));
        return;
    }
    const std::optional<automation::ScheduleRuns> runs =
        sources_.engine->Runs(id, automation::WallClockToInstant(*from, 0, zone()), *count);
    // No answer from the engine is reported as an unknown schedule id.
    if (!runs) {
        exchange.Respond(ErrorReply(404, "There is no schedule \"" + id + "\""));
        return;
    }
    QJsonArray times;
    for (const automation::ScheduleRun& run : runs->runs)
        times.append(text(run.local));
    QJsonObject body{{"runs", times}};
    // Why days are missing: the user checks these before relying on the schedule.
    QJsonArray skipped;
    for (const automation::SkippedDay& day : runs->skipped)
        skipped.append(QJsonObject{{"day", day.day.toString(Qt::ISODate)}, {"reason", text(day.reason)}});
    // "skipped" and "problem" appear only when they hold something, so a plain answer carries only
    // "runs".
    if (!skipped.isEmpty())
        body["skipped"] = skipped;
    if (!runs->problem.empty())
        body["problem"] = text(runs->problem);
    exchange.Respond(JsonReply(200, body, cookie));
}

}  // namespace x10::web
