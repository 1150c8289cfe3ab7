// The web remote's parts that need no socket: host names, sessions, addresses and the
// settings checks.

#include "web/device_json.h"
#include "web/host_check.h"
#include "web/sessions.h"
#include "web/settings_json.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <set>

namespace x10::web {
namespace {

using namespace std::chrono_literals;

// Tests the web remote's socket-free pieces by calling each one directly: the Host header check,
// the session store, slot address parsing, settings merging and the password rule. The session
// test gives SessionStore a clock that only the test moves, so expiry and eviction happen exactly
// when a step of `now` says they should. MergeSettingsTest rebuilds EditableSettings from a
// default-constructed LiveSettings, so every merge starts from the same values. The merge tests
// check two things: a bad field leaves every setting untouched, and a good body changes only the
// fields it names.
TEST(HostAllowed, TakesThisMachineAndListedNamesOnly)
{
    // Each case pairs a Host header value with whether it passes, given the machine name
    // "halvorine" and the list "x10.home.arpa, lamps,". The cases show that ports and brackets are
    // accepted, letter case and a trailing dot are ignored, and ".local" after the machine name is
    // taken. A listed name buried inside a longer name is refused, and so is the empty entry left
    // by the trailing comma.
    const struct {
        const char* host;
        bool allowed;
    } cases[] = {
        {"192.168.1.20:6080", true},
        {"192.168.1.20", true},
        {"[::1]:6080", true},
        {"[fe80::1]", true},
        {"::1", true},
        {"localhost:6080", true},
        {"LOCALHOST", true},
        {"halvorine:6080", true},
        {"Halvorine.local:6080", true},
        {"halvorine.local.", true},
        {"x10.home.arpa", true},
        {"lamps:6080", true},
        {"", false},
        {":6080", false},
        {"evil.example", false},
        {"halvorine.evil.example", false},
        {"localhost.evil.example", false},
        {"x10.home.arpa.evil.example", false},
        {"home.arpa", false},
        {"[::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostAllowed(c.host, "halvorine", "x10.home.arpa, lamps,"), c.allowed) << c.host;
    // With no machine name and an empty list, no name at all is accepted.
    EXPECT_FALSE(HostAllowed("anything", "", "")) << "no machine name known: names need the list";
}

TEST(SessionStore, SlidingThirtyDaysAndTheLongestUnusedGoesPastSixtyFour)
{
    // The store reads the time only through this lambda, so adding to `now` is how the test makes
    // days pass; it starts at the clock's epoch.
    SessionStore::Clock::time_point now{};
    SessionStore store([&] { return now; });

    const auto first = store.Create();
    // 43 characters at six bits each is the first length that holds 256 bits, as 256 / 6 is about
    // 42.7.
    EXPECT_EQ(first.token.size(), 43u) << "32 random bytes";
    EXPECT_EQ(first.session.csrf.size(), 43u);
    EXPECT_NE(first.token, first.session.csrf);
    EXPECT_EQ(store.Use(first.token)->csrf, first.session.csrf);
    // A token with extra text, or an empty one, finds no session.
    EXPECT_FALSE(store.Use(first.token + "x"));
    EXPECT_FALSE(store.Use(""));

    // Each Use renews the 30-day window, so two steps of 29 days each keep the token alive; a full
    // 30 days with no use in between ends it.
    now += 29 * 24h;
    ASSERT_TRUE(store.Use(first.token)) << "used within 30 days: 30 more days";
    now += 29 * 24h;
    ASSERT_TRUE(store.Use(first.token));
    now += 30 * 24h;
    EXPECT_FALSE(store.Use(first.token)) << "30 days unused";

    std::vector<SessionStore::Created> sessions;
    std::set<std::string> tokens;
    // Fills the store to kMaxSessions, one second apart, so each session has its own last-use
    // time; the set confirms that every token differs.
    for (size_t i = 0; i < SessionStore::kMaxSessions; ++i) {
        now += 1s;
        sessions.push_back(store.Create());
        tokens.insert(sessions.back().token);
    }
    EXPECT_EQ(tokens.size(), SessionStore::kMaxSessions);
    now += 1s;
    // Using sessions[0] again makes sessions[1] the session unused longest. The Create that goes
    // one past the limit therefore evicts sessions[1] rather than the oldest one created.
    ASSERT_TRUE(store.Use(sessions[0].token)) << "the oldest, used again";
    now += 1s;
    store.Create();
    EXPECT_EQ(store.Count(), SessionStore::kMaxSessions);
    EXPECT_TRUE(store.Use(sessions[0].token));
    EXPECT_FALSE(store.Use(sessions[1].token)) << "unused longest: gone";

    // RemoveAllBut takes a session id, while Remove takes a token.
    store.RemoveAllBut(sessions[2].session.id);
    EXPECT_EQ(store.Count(), 1u);
    EXPECT_TRUE(store.Use(sessions[2].token));
    store.Remove(sessions[2].token);
    EXPECT_EQ(store.Count(), 0u);
}

TEST(SlotAddress, UnitsAndTheAllDevicesAddress)
{
    // Letters A to P and numbers 1 to 16 map to units, with lower-case letters accepted; only the
    // exact text Z99 means all devices.
    EXPECT_EQ(SlotAddress("A1"), X10Address::Unit('A', 1));
    EXPECT_EQ(SlotAddress("p16"), X10Address::Unit('P', 16));
    EXPECT_EQ(SlotAddress("Z99"), X10Address::All());
    // These are refused: empty text, a missing number, 0 or 17, a leading zero, letters past P,
    // other Z numbers, lower-case z99, a trailing space, reversed order and three digits.
    for (const char* bad : {"", "A", "A0", "A17", "A01", "Q1", "Z98", "z99", "A1 ", "1A", "A100"})
        EXPECT_FALSE(SlotAddress(bad)) << bad;
}

class MergeSettingsTest : public ::testing::Test {
protected:
    // Merges the JSON object into CurrentSettings(live_, 3) and returns the result; MergeSettings'
    // message goes into `problem`, which is empty when the merge succeeds.
    EditableSettings merged(const char* json, std::string& problem)
    {
        EditableSettings settings = CurrentSettings(live_, 3);
        problem = MergeSettings(QJsonDocument::fromJson(json).object(), settings);
        return settings;
    }
    // Default-constructed, so every merge starts from the same live values.
    LiveSettings live_;
};

TEST_F(MergeSettingsTest, NamesTheFirstBadFieldAndChangesNothing)
{
    // Each case pairs a request body with the start of the expected message. Where only a field
    // prefix is given, the case checks which field is named, not the wording that follows.
    const struct {
        const char* json;
        const char* problem;
    } cases[] = {
        {R"({"slots":[{"slot":3,"name":"Twenty-one characters"}]})", "slot 3 name: "},
        {R"({"slots":[{"slot":3,"name":"Line\nbreak"}]})", "slot 3 name: "},
        // Characters that end a client's line or turn its text, as the ASCII controls do.
        {R"({"slots":[{"slot":3,"name":"Next\u0085line"}]})", "slot 3 name: text of at most 20 characters, without control characters"},
        {R"({"slots":[{"slot":3,"name":"Line\u2028sep"}]})", "slot 3 name: text of at most 20 characters, without control characters"},
        {R"({"slots":[{"slot":3,"name":"\u202eHall"}]})", "slot 3 name: text of at most 20 characters, without control characters"},
        {R"({"slots":[{"slot":3,"room":"Hall\u2029"}]})", "slot 3 room: text of at most 20 characters, without control characters"},
        {R"({"slots":[{"slot":3,"name":7}]})", "slot 3 name: "},
        {R"({"slots":[{"slot":3,"name":"a~b"}]})", "slot 3 name: must not hold ~ or \""},
        {R"({"slots":[{"slot":3,"name":"a\"b"}]})", "slot 3 name: must not hold ~ or \""},
        {R"({"slots":[{"slot":3,"room":"Twenty-one characters"}]})", "slot 3 room: "},
        {R"({"slots":[{"slot":3,"room":"a~b"}]})", "slot 3 room: must not hold ~ or \""},
        {R"({"slots":[{"slot":3,"room":"a\"b"}]})", "slot 3 room: must not hold ~ or \""},
        {R"({"slots":[{"slot":3,"room":null}]})", "slot 3 room: "},
        {R"({"slots":[{"slot":3,"address":"Q1"}]})", "slot 3 address: "},
        {R"({"slots":[{"slot":3,"address":"A17"}]})", "slot 3 address: "},
        {R"({"slots":[{"slot":3,"type":"wifi"}]})", "slot 3 type: "},
        {R"({"slots":[{"slot":3,"module":"toaster"}]})", "slot 3 module: "},
        {R"({"slots":[{"slot":3,"enabled":1}]})", "slot 3 enabled: "},
        {R"({"slots":[{"slot":3,"favourite":61}]})", "slot 3 favourite: must be a whole number from 0 to 60"},
        {R"({"slots":[{"slot":3,"favourite":true}]})", "slot 3 favourite: "},
        {R"({"slots":[{"slot":3,"colour":"red"}]})", "slot 3 colour: unknown field"},
        {R"({"slots":[{"slot":61}]})", "slots[0].slot: "},
        {R"({"slots":[{"name":"x"}]})", "slots[0].slot: "},
        {R"({"slots":[{"slot":1},{"slot":1}]})", "slot 1: named twice"},
        {R"({"slots":[{"slot":2,"name":"ok"},{"slot":4,"address":"X"}]})", "slot 4 address: "},
        {R"({"slots":{}})", "slots: "},
        {R"({"interface":"cm12"})", "interface: "},
        {R"({"comPort":9})", "comPort: "},
        {R"({"comPort":1.5})", "comPort: "},
        {R"({"radioInterface":"cm11"})", "radioInterface: must be null, \"usb\" or \"firecracker\""},
        {R"({"radioInterface":"none"})", "radioInterface: "},
        {R"({"radioInterface":2})", "radioInterface: "},
        {R"({"radioComPort":0})", "radioComPort: "},
        {R"({"tcpPort":0})", "tcpPort: "},
        {R"({"tcpPort":"6003"})", "tcpPort: "},
        {R"({"tcpMaxConnections":-1})", "tcpMaxConnections: "},
        {R"({"httpPort":65536})", "httpPort: "},
        {R"({"password":"x"})", "password: unknown field"},
        {R"({"sensors":[{"sensor":1,"address":"C6"},{"sensor":2,"address":"c6"}]})", "sensor 2 address: C6 is sensor 1's"},
        {R"({"sensorSupervision":0})", "sensorSupervision: must be a whole number from 1 to 10080"},
    };
    // Each case works on a fresh copy of the same settings, so one case's changes cannot carry
    // into the next.
    const EditableSettings before = CurrentSettings(live_, 3);
    for (const auto& c : cases) {
        std::string problem;
        EditableSettings settings = before;
        problem = MergeSettings(QJsonDocument::fromJson(c.json).object(), settings);
        // rfind(prefix, 0) returning 0 means the problem text starts with the expected prefix.
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.json << " -> " << problem;
        // A failed merge must leave every field as it was, even fields accepted earlier in the
        // same body, as the slot 2 then slot 4 case shows.
        EXPECT_EQ(settings, before) << c.json;
    }
}

TEST_F(MergeSettingsTest, PresentFieldsChangeAndTheRestStay)
{
    std::string problem;
    // Slot 2 lands at index 1, and the lower-case address comes back upper-case. "firecracker"
    // maps to InterfaceChoice::Cm17, and zero is accepted for tcpMaxConnections and httpPort.
    const EditableSettings settings = merged(
        R"({"slots":[{"slot":2,"name":"Ünïcödé twenty chars","address":"c9","type":"radio","module":"sensor",
            "enabled":false,"room":"Küche","favourite":2}],"interface":"cm11","comPort":4,"radioInterface":"firecracker","radioComPort":3,
            "tcpPort":7003,"tcpMaxConnections":0,"httpPort":0})",
        problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(settings.slots[1],
              (DeviceSlot{"Ünïcödé twenty chars", "C9", DeviceType::Radio, false, DeviceModule::Sensor, "Küche", 2}));
    // Slot 1 is absent from the body, so it still equals the live value.
    EXPECT_EQ(settings.slots[0], live_.Slot(1));
    EXPECT_EQ(settings.interfaceChoice, InterfaceChoice::Cm11);
    EXPECT_EQ(settings.comPort, 4);
    EXPECT_EQ(settings.radioInterface, InterfaceChoice::Cm17);
    EXPECT_EQ(settings.radioComPort, 3);
    EXPECT_EQ(settings.tcpPort, 7003);
    EXPECT_EQ(settings.tcpMaxConnections, 0);
    EXPECT_EQ(settings.httpPort, 0);

    // Sensor numbers start at one as well: sensor 4 is entries[3], and its address is upper-cased.
    EXPECT_EQ(merged(R"({"sensors":[{"sensor":4,"name":"Back door","address":"c61b","kind":"door","enabled":true}],
                         "sensorSupervision":90})", problem).sensors.entries[3],
              (SensorEntry{"Back door", "C61B", SensorKind::Door, true}));
    EXPECT_EQ(problem, "");

    // What GET gives, PUT takes back unchanged.
    EditableSettings again = settings;
    // Feeding SettingsJson's output back through MergeSettings must succeed and change nothing;
    // the JSON lists all kSlotCount slots.
    EXPECT_EQ(MergeSettings(SettingsJson(settings), again), "");
    EXPECT_EQ(again, settings);
    EXPECT_EQ(SettingsJson(settings).value("slots").toArray().size(), kSlotCount);

    // No radio interface is null, both ways.
    EXPECT_EQ(merged(R"({"radioInterface":null})", problem).radioInterface, InterfaceChoice::None);
    // With no radio interface chosen, the field is written as JSON null.
    EXPECT_TRUE(SettingsJson(CurrentSettings(live_, 3)).value("radioInterface").isNull());
}

TEST(PasswordProblem, EightToSixtyFourCharactersWithoutControls)
{
    // Lengths from 8 to 64 characters pass. Eight ä characters pass even though they take more
    // than eight bytes in UTF-8, and a tab is refused as a control character.
    EXPECT_NE(PasswordProblem("seven77"), "");
    EXPECT_EQ(PasswordProblem("eight888"), "");
    EXPECT_EQ(PasswordProblem(QString(64, 'x')), "");
    EXPECT_NE(PasswordProblem(QString(65, 'x')), "");
    EXPECT_EQ(PasswordProblem("ääääääää"), "") << "characters, not bytes";
    EXPECT_NE(PasswordProblem("tab\there!"), "");
}

}  // namespace
}  // namespace x10::web
