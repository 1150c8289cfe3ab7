// The automation calls of the API against a real engine on a clock the test moves, with
// device control faked: the document both ways, its revision, scenes run and stopped,
// a schedule's runs, and what the feed says of them.

#include "web_fixture.h"

#include "automation/engine.h"
#include "support/fake_engine_clock.h"
#include "support/local_time.h"

#include <QFile>
#include <QJsonArray>

#include <fstream>
#include <sstream>

namespace x10test {
namespace {

using x10::automation::AutomationEngine;
using x10::automation::test::FakeClock;
using x10::automation::test::Instant;

// Friday 26 March 2027; the clocks in Berlin go forward on Sunday the 28th.
constexpr const char* kDocument = R"({"revision": 4,
 "scenes": [{"id": "evening", "name": "Evening", "steps": [
     {"address": "A2", "command": "on"},
     {"slot": 3, "command": "level", "amount": 40, "pause": 2}]}],
 "schedules": [
   {"id": "porch-off", "name": "Porch off", "enabled": true, "days": ["mon","tue","wed","thu","fri"],
    "at": "23:00", "do": {"address": "A2", "command": "off"}},
   {"id": "spare", "name": "Spare", "enabled": false, "days": ["sun"], "at": "08:00", "do": {"scene": "evening"}}],
 "triggers": [{"id": "hall", "name": "Hall motion", "enabled": true,
    "when": {"address": "A5", "function": "on"}, "do": {"scene": "evening"}}]})";

// Runs a web remote over a real AutomationEngine whose time comes from clock_, with control_ and
// log_ from WebFixture; the members are declared so that the time zone is set before the clock,
// and the engine is built after the clock it reads.
class AutomationApiTest : public WebFixture {
protected:
    // The automation file lives in the fixture's directory; StartWith writes it, and the tests
    // read it back raw.
    std::string file() const { return dir_.filePath("automation.json").toStdString(); }

    std::string fileBytes() const
    {
        // Binary mode, so the bytes can be compared exactly before and after a request.
        std::ifstream in(file(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    // The engine reads `document` as its file, then the web remote starts over it.
    void StartWith(const std::string& document, bool withEngine = true)
    {
        // The file is written before Load reads it; seed 7 keeps the engine's seeded choices the
        // same from run to run.
        std::ofstream(file(), std::ios::binary) << document;
        x10::automation::EngineSettings settings;
        settings.seed = 7;
        engine_.Load(file(), settings);
        engine_.Start();
        x10::web::WebRemoteOptions options;
        // Without the engine the remote gets no automation at all, which is how the 503 test is
        // set up; with it, the remote reads the time from the fake clock too.
        if (withEngine)
            options.automation = {&engine_, [this] { return clock_.Now(); }};
        Start(options);
    }

    // A PUT of `body` as the session's page sends it.
    httplib::Result Put(const Session& session, const std::string& body)
    {
        return Client()->Put("/api/automation", SessionHeaders(session), body, "application/json");
    }

    httplib::Result Post(const Session& session, const std::string& path)
    {
        // Posts an empty JSON body with the session's headers; run, stop and reload take no body.
        return Client()->Post(path, SessionHeaders(session), "", "application/json");
    }

    // The remote holds a pointer to engine_, so it is dropped before the engine stops.
    ~AutomationApiTest() override
    {
        remote_.reset();
        engine_.Stop();
    }

    // The times are Berlin's, over the change to summer time at the end of March.
    const x10test::ScopedTimeZone berlin_{"Europe/Berlin"};
    // 12:00 UTC on Friday is 13:00 in Berlin at +01:00, ten hours before porch-off's 23:00 run.
    FakeClock clock_{std::chrono::system_clock::time_point(Instant("2027-03-26T12:00:00Z"))};
    AutomationEngine engine_{control_, log_, clock_};
};

// GET needs a session (401 without one); with one, it returns the document as saved plus a "state"
// part worked out now.
TEST_F(AutomationApiTest, GetGivesTheDocumentWithEachScheduleNextRunAndTheScenesRunning)
{
    StartWith(kDocument);
    Serve([&] {
        EXPECT_EQ(Client()->Get("/api/automation")->status, 401);
        const Session session = Login();
        auto response = Client()->Get("/api/automation", SessionHeaders(session));
        ASSERT_TRUE(response);
        ASSERT_EQ(response->status, 200) << response->body;
        const QJsonObject body = Json(response);
        EXPECT_EQ(body["revision"].toInt(), 4);
        EXPECT_EQ(body["scenes"].toArray()[0].toObject()["steps"].toArray()[1].toObject()["amount"].toInt(), 40);
        EXPECT_EQ(body["triggers"].toArray()[0].toObject()["id"].toString(), "hall");
        const QJsonObject state = body["state"].toObject();
        EXPECT_FALSE(state.contains("refused"));
        EXPECT_EQ(state["running"].toArray(), QJsonArray());
        const QJsonObject schedules = state["schedules"].toObject();
        // At 13:00 local on a Friday, the weekday 23:00 schedule next runs that same evening,
        // still at +01:00.
        EXPECT_EQ(schedules["porch-off"].toObject()["next"].toString(), "2027-03-26T23:00:00+01:00");
        // A disabled schedule has no next run; "none" gives the reason instead.
        EXPECT_EQ(schedules["spare"].toObject()["none"].toString(), "switched off");

        // The scene's second step pauses 2 seconds and the clock stands still, so the scene is
        // still running at the next GET.
        ASSERT_EQ(Post(session, "/api/scenes/evening/run")->status, 200);
        const QJsonObject during = Json(Client()->Get("/api/automation", SessionHeaders(session)));
        EXPECT_EQ(during["state"].toObject()["running"].toArray(), QJsonArray({"evening"}));
    });
}

TEST_F(AutomationApiTest, APutIsCheckedAsAWholeAndABadOneChangesNothing)
{
    StartWith(kDocument);
    const std::string before = fileBytes();
    Serve([&] {
        const Session session = Login();
        // Revisions 3 and 5 both get 409: a PUT must carry the current revision, 4, exactly,
        // neither older nor newer. Field errors start with their path, as scenes[0].id does.
        const struct {
            std::string body;
            int status;
            std::string error;  // the start of the answer's message
        } cases[] = {
            {"not json", 400, "The automation must be a JSON object"},
            {"[]", 400, "The automation must be a JSON object"},
            {R"({"scenes": []})", 400, "revision: is required"},
            {R"({"revision": 4, "colour": "red"})", 400, "colour: unknown field"},
            {R"({"revision": 4, "scenes": [{"id": "Bad Id", "name": "x", "steps": []}]})", 400, "scenes[0].id"},
            {R"({"revision": 4, "schedules": [{"id": "s", "name": "S", "enabled": true, "days": ["mon"],
                 "sun": "sunset", "offset": 400, "do": {"address": "A1", "command": "on"}}]})",
             400, "schedules[0]."},
            {R"({"revision": 4, "triggers": [{"id": "t", "name": "T", "enabled": true,
                 "when": {"address": "A5", "function": "on"}, "do": {"scene": "nowhere"}}]})",
             400, "triggers[0].do.scene"},
            {R"({"revision": 3, "scenes": []})", 409, "The automation changed meanwhile: revision 4, not 3"},
            {R"({"revision": 5, "scenes": []})", 409, "The automation changed meanwhile: revision 4, not 5"},
        };
        // rfind(prefix, 0) == 0 tests that the message starts with the expected text.
        for (const auto& c : cases) {
            auto response = Put(session, c.body);
            ASSERT_TRUE(response) << c.body;
            EXPECT_EQ(response->status, c.status) << c.body << "\n" << response->body;
            EXPECT_EQ(Error(response).rfind(c.error, 0), 0u) << c.body << "\n" << Error(response);
        }
        // A 70 KiB body is refused as too large with 413.
        EXPECT_EQ(Put(session, std::string(70 * 1024, ' '))->status, 413);
        // The engine is read on the main thread through OnMain; its revision is still 4.
        EXPECT_EQ(OnMain([&] { return engine_.Document().revision; }), 4);
    });
    // After the server has stopped, the file is still byte for byte what StartWith wrote.
    EXPECT_EQ(fileBytes(), before);
}

// A PUT takes the revision from 4 to 5, writes the file, logs the change with the client's address
// and sends an automation event down the feed.
TEST_F(AutomationApiTest, ASavedDocumentGoesUpARevisionAndTellsEveryPage)
{
    StartWith(kDocument);
    Serve([&] {
        const Session session = Login();
        // The feed is opened before the PUT so that the event cannot be missed.
        FeedReader feed(Port(), SessionHeaders(session));
        ASSERT_EQ(feed.Status(), 200);
        // The page sends back what it read, "state" and all: that part is not the document's.
        QJsonObject document = Json(Client()->Get("/api/automation", SessionHeaders(session)));
        QJsonArray schedules = document["schedules"].toArray();
        // Only porch-off's enabled flag changes; the rest goes back as it was read.
        QJsonObject porch = schedules[0].toObject();
        porch["enabled"] = false;
        schedules[0] = porch;
        document["schedules"] = schedules;
        auto response = Put(session, QJsonDocument(document).toJson().toStdString());
        ASSERT_TRUE(response);
        ASSERT_EQ(response->status, 200) << response->body;
        // The answer gives the new revision, one above the 4 sent.
        EXPECT_EQ(Json(response)["revision"].toInt(), 5);
        EXPECT_TRUE(feed.WaitFor(R"({"revision":5,"type":"automation"})")) << feed.Text();

        const QJsonObject after = Json(Client()->Get("/api/automation", SessionHeaders(session)));
        EXPECT_EQ(after["revision"].toInt(), 5);
        // Now disabled, porch-off has no next run.
        EXPECT_EQ(after["state"].toObject()["schedules"].toObject()["porch-off"].toObject()["none"].toString(),
                  "switched off");
        // The same body again is stale now.
        EXPECT_EQ(Put(session, QJsonDocument(document).toJson().toStdString())->status, 409);
        // Stopping the remote ends the feed's stream, which WaitEnded waits for.
        OnMain([&] { remote_->Stop(); });
        EXPECT_TRUE(feed.WaitEnded());
    });
    // The saved file holds the new revision, written with a space after the colon.
    EXPECT_NE(fileBytes().find("\"revision\": 5"), std::string::npos);
    EXPECT_TRUE(log_.Mentions("Automation changed from 127.0.0.1 (revision 5)"));
}

// A file the engine refuses at Load is reported in state.refused; every PUT is refused with that
// reason until a reload finds the file good.
TEST_F(AutomationApiTest, AFileRefusedAtStartIsShownAndNoSaveIsTakenUntilItIsReadAgain)
{
    // The step's address Q1 is what is refused, as the path in the reason shows.
    const std::string bad =
        R"({"revision": 2, "scenes": [{"id": "x", "name": "X", "steps": [{"address": "Q1", "command": "on"}]}]})";
    StartWith(bad);
    Serve([&] {
        const Session session = Login();
        const QJsonObject state = Json(Client()->Get("/api/automation", SessionHeaders(session)))["state"].toObject();
        const std::string reason = state["refused"].toString().toStdString();
        EXPECT_NE(reason.find("scenes[0].steps[0].address"), std::string::npos) << reason;
        // Even revision 0 gets 409 with no revision message: the error is the refusal reason
        // itself, and "refused" is true.
        auto response = Put(session, R"({"revision": 0, "scenes": []})");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 409);
        EXPECT_EQ(Error(response), reason);
        EXPECT_TRUE(Json(response)["refused"].toBool());
        // Read again while still broken: still refused, and the file is left as it is.
        EXPECT_EQ(Post(session, "/api/automation/reload")->status, 409);
        EXPECT_EQ(fileBytes(), bad);

        // Its owner fixes it; read again, it is used and saves are taken.
        std::ofstream(file(), std::ios::binary) << R"({"revision": 2, "scenes": []})";
        FeedReader feed(Port(), SessionHeaders(session));
        ASSERT_EQ(feed.Status(), 200);
        // The reload now takes the file, clears "refused" and announces revision 2 as the file has
        // it; a PUT with revision 2 is then accepted.
        auto reload = Post(session, "/api/automation/reload");
        ASSERT_EQ(reload->status, 200) << reload->body;
        EXPECT_FALSE(Json(reload)["state"].toObject().contains("refused"));
        EXPECT_TRUE(feed.WaitFor(R"({"revision":2,"type":"automation"})")) << feed.Text();
        EXPECT_EQ(Put(session, R"({"revision": 2, "scenes": []})")->status, 200);
        OnMain([&] { remote_->Stop(); });
        EXPECT_TRUE(feed.WaitEnded());
    });
}

// Runs are listed from a local date for a count, with 1 to 50 allowed and 10 when none is given.
TEST_F(AutomationApiTest, TheRunsOfAScheduleFromAnyDayWithinTheirBounds)
{
    StartWith(kDocument);
    Serve([&] {
        const Session session = Login();
        const auto runs = [&](const std::string& query) {
            return Client()->Get("/api/schedules/" + query, SessionHeaders(session));
        };
        // Over the night the clocks go forward: the offset changes with them.
        auto three = runs("porch-off/runs?from=2027-03-26&count=3");
        ASSERT_TRUE(three);
        ASSERT_EQ(three->status, 200) << three->body;
        EXPECT_EQ(Json(three)["runs"].toArray(),
                  QJsonArray({"2027-03-26T23:00:00+01:00", "2027-03-29T23:00:00+02:00", "2027-03-30T23:00:00+02:00"}));
        // From midnight of that day, local time: a run earlier that day counts.
        EXPECT_EQ(Json(runs("spare/runs?from=2027-03-28&count=1"))["runs"].toArray(),
                  QJsonArray({"2027-03-28T08:00:00+02:00"}));
        // 50, the upper bound, is accepted.
        EXPECT_EQ(Json(runs("porch-off/runs?from=2027-03-26&count=50"))["runs"].toArray().size(), 50);
        // Without a query: from today, ten runs.
        EXPECT_EQ(Json(runs("porch-off/runs"))["runs"].toArray().size(), 10);

        // Here the error text must match exactly, not only start the same.
        const struct {
            std::string query;
            int status;
            std::string error;
        } cases[] = {
            {"porch-off/runs?from=2027-03-26&count=0", 400, "count: must be a whole number from 1 to 50"},
            {"porch-off/runs?from=2027-03-26&count=51", 400, "count: must be a whole number from 1 to 50"},
            {"porch-off/runs?from=2027-03-26&count=-1", 400, "count: must be a whole number from 1 to 50"},
            {"porch-off/runs?from=2027-03-26&count=2x", 400, "count: must be a whole number from 1 to 50"},
            {"porch-off/runs?from=2027-02-30&count=2", 400, "from: must be a date as YYYY-MM-DD"},
            {"porch-off/runs?from=2027-3-26&count=2", 400, "from: must be a date as YYYY-MM-DD"},
            {"porch-off/runs?from=2027-03-26T00:00&count=2", 400, "from: must be a date as YYYY-MM-DD"},
            {"porch-off/runs?from=&count=2", 400, "from: must be a date as YYYY-MM-DD"},
            {"nowhere/runs?from=2027-03-26&count=2", 404, "There is no schedule \"nowhere\""},
            {"porch-off/times", 404, "Not Found"},
            {"porch-off", 404, "Not Found"},
        };
        // A bad count or date is 400, an unknown schedule is 404 naming it, and any other path
        // under a schedule gets the server's plain 404 "Not Found"; 2027-02-30 fails because the
        // day does not exist.
        for (const auto& c : cases) {
            auto response = runs(c.query);
            ASSERT_TRUE(response) << c.query;
            EXPECT_EQ(response->status, c.status) << c.query << "\n" << response->body;
            EXPECT_EQ(Error(response), c.error) << c.query;
        }
    });
}

// Run answers with the scene and running true, plus a feed event naming the web as the source;
// stop answers the same way with running false.
TEST_F(AutomationApiTest, ScenesRunAndStopFromThePageAndTheFeedSaysSo)
{
    StartWith(kDocument);
    Serve([&] {
        const Session session = Login();
        FeedReader feed(Port(), SessionHeaders(session));
        ASSERT_EQ(feed.Status(), 200);

        auto run = Post(session, "/api/scenes/evening/run");
        ASSERT_TRUE(run);
        EXPECT_EQ(run->status, 200) << run->body;
        EXPECT_EQ(run->body, R"({"running":true,"scene":"evening"})");
        EXPECT_TRUE(feed.WaitFor(R"({"by":"web","id":"evening","running":true,"type":"scene"})")) << feed.Text();
        // The first step at once, the second after its pause.
        ASSERT_EQ(control_.ExecutedCommands().size(), 1u);
        EXPECT_EQ(control_.ExecutedCommands()[0].command.Text(), "A2 ON");
        // Moving the clock 2 seconds passes the second step's pause, so the scene completes with
        // both steps done and none failed.
        OnMain([&] { clock_.Advance(std::chrono::seconds(2)); });
        EXPECT_TRUE(feed.WaitFor(
            R"({"end":"completed","failed":0,"id":"evening","running":false,"steps":2,"type":"scene"})"))
            << feed.Text();
        EXPECT_EQ(control_.ExecutedCommands().size(), 2u);

        // The scene is run again and stopped at once while its second step waits, so the feed ends
        // it as stopped.
        EXPECT_EQ(Post(session, "/api/scenes/evening/run")->status, 200);
        auto stop = Post(session, "/api/scenes/evening/stop");
        EXPECT_EQ(stop->status, 200) << stop->body;
        EXPECT_EQ(stop->body, R"({"running":false,"scene":"evening"})");
        EXPECT_TRUE(feed.WaitFor(R"("end":"stopped")")) << feed.Text();

        const struct {
            std::string path;
            int status;
            std::string error;
        } cases[] = {
            {"/api/scenes/evening/stop", 409, "The scene \"evening\" is not running"},
            {"/api/scenes/nowhere/run", 404, "There is no scene \"nowhere\""},
            {"/api/scenes/nowhere/stop", 404, "There is no scene \"nowhere\""},
            {"/api/scenes/evening/start", 404, "Not Found"},
            {"/api/scenes/evening", 404, "Not Found"},
            {"/api/scenes//run", 404, "Not Found"},
        };
        // Stopping a scene that is not running is 409, an unknown scene is 404 naming it, and
        // other verbs or an empty id fall to the plain 404.
        for (const auto& c : cases) {
            auto response = Post(session, c.path);
            ASSERT_TRUE(response) << c.path;
            EXPECT_EQ(response->status, c.status) << c.path;
            EXPECT_EQ(Error(response), c.error) << c.path;
        }
        // A GET on a run path is 405, and a POST without the session headers is 401.
        EXPECT_EQ(Client()->Get("/api/scenes/evening/run", SessionHeaders(session))->status, 405);
        EXPECT_EQ(Client()->Post("/api/scenes/evening/run", "", "application/json")->status, 401);
        OnMain([&] { remote_->Stop(); });
        EXPECT_TRUE(feed.WaitEnded());
    });
    // The log names the client's address for both the run and the stop.
    EXPECT_TRUE(log_.Mentions("Scene evening run from 127.0.0.1"));
    EXPECT_TRUE(log_.Mentions("Scene evening stopped from 127.0.0.1"));
}

// Each scene pauses 60 seconds after its first step and the clock never moves, so every started
// scene stays running; once s0 to s15 are running, s16 is refused.
TEST_F(AutomationApiTest, MoreScenesThanMayRunAtOnceAreRefused)
{
    std::string scenes;
    // n runs from 0 to 16 inclusive, giving 17 scenes; the comma goes before every scene but the
    // first.
    for (int n = 0; n <= 16; ++n)
        scenes += std::string(n ? "," : "") + R"({"id": "s)" + std::to_string(n) + R"(", "name": "S", "steps": [
            {"address": "A1", "command": "on", "pause": 60}]})";
    StartWith(R"({"revision": 1, "scenes": [)" + scenes + "]}");
    Serve([&] {
        const Session session = Login();
        for (int n = 0; n < 16; ++n)
            ASSERT_EQ(Post(session, "/api/scenes/s" + std::to_string(n) + "/run")->status, 200) << n;
        auto refused = Post(session, "/api/scenes/s16/run");
        EXPECT_EQ(refused->status, 409);
        EXPECT_EQ(Error(refused), "16 scenes are running already: stop one first");
    });
}

TEST_F(AutomationApiTest, TheFeedSaysWhenAScheduleRunsOrIsSkippedUntilTheRemoteStops)
{
    StartWith(kDocument);
    Serve([&] {
        const Session session = Login();
        FeedReader feed(Port(), SessionHeaders(session));
        ASSERT_EQ(feed.Status(), 200);
        // 12:00 UTC plus 11 hours is 23:00 UTC, midnight in Berlin, which passes Friday's
        // 23:00+01:00 run; the feed reports it as run at its planned time.
        OnMain([&] { clock_.Advance(std::chrono::hours(11)); });
        EXPECT_TRUE(feed.WaitFor(
            R"({"at":"2027-03-26T23:00:00+01:00","id":"porch-off","planned":"2027-03-26T23:00:00+01:00",)"
            R"("ran":true,"type":"schedule"})"))
            << feed.Text();
        // The computer sleeps over Monday's run: woken an hour late, it is skipped.
        OnMain([&] {
            // From 23:00 UTC on the 26th, 73 hours reaches 00:00 UTC on the 30th, 02:00 local on
            // Tuesday, which is past Monday's 23:00+02:00 run; the feed then reports that run as
            // not run, with a reason.
            clock_.Jump(std::chrono::hours(73));
            clock_.Advance(std::chrono::minutes(1));
        });
        EXPECT_TRUE(feed.WaitFor(R"("id":"porch-off","planned":"2027-03-29T23:00:00+02:00","ran":false,"reason":")"))
            << feed.Text();
        OnMain([&] { remote_->Stop(); });
        EXPECT_TRUE(feed.WaitEnded());
        // Gone, the remote no longer listens: the runs after reach no one (and nothing dangles).
        OnMain([&] {
            // The remote is destroyed before the clock moves 72 more hours, so the runs in that
            // span pass with no remote to tell.
            remote_.reset();
            clock_.Advance(std::chrono::hours(72));
        });
    });
}

// With no engine given to the remote, each automation call answers 503 even with a valid session.
TEST_F(AutomationApiTest, WithoutAnEngineTheCallsAnswer503)
{
    StartWith(kDocument, false);
    Serve([&] {
        const Session session = Login();
        EXPECT_EQ(Client()->Get("/api/automation", SessionHeaders(session))->status, 503);
        EXPECT_EQ(Put(session, kDocument)->status, 503);
        EXPECT_EQ(Post(session, "/api/scenes/evening/run")->status, 503);
        EXPECT_EQ(Client()->Get("/api/schedules/porch-off/runs", SessionHeaders(session))->status, 503);
    });
}

}  // namespace
}  // namespace x10test
