// Sensor state from decoded frames, the supervision of silent sensors and the list of
// unlisted addresses, with the time in the test's hand.
#include "control/sensor_states.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace x10 {
namespace {

using namespace std::chrono_literals;
using Time = SensorStates::Time;

const Time kStart{std::chrono::sys_days{std::chrono::year{2027} / 3 / 1}.time_since_epoch()};

// A frame as a CM19A delivers it (a 16-bit device, or an 8-bit one), read by the decoder.
SecurityReading frame(uint8_t a1, uint8_t a2, uint8_t function)
{
    std::vector<uint8_t> bytes{0x29, a1, static_cast<uint8_t>(a1 ^ 0x0F), function,
                               static_cast<uint8_t>(~function), a2,
                               static_cast<uint8_t>(__builtin_popcount(a2) % 2 ? 0x80 : 0x00)};
    SecurityDecoder decoder;
    const auto read = decoder.Feed(bytes.data(), bytes.size());
    EXPECT_TRUE(read && std::holds_alternative<SecurityReading>(*read));
    return std::get<SecurityReading>(*read);
}

SecurityReading shortFrame(uint8_t a, uint8_t function)
{
    std::vector<uint8_t> bytes{0x20, a, static_cast<uint8_t>(a ^ 0x0F), function, static_cast<uint8_t>(~function)};
    SecurityDecoder decoder;
    const auto read = decoder.Feed(bytes.data(), bytes.size());
    EXPECT_TRUE(read && std::holds_alternative<SecurityReading>(*read));
    return std::get<SecurityReading>(*read);
}

class SensorStatesTest : public ::testing::Test {
protected:
    SensorStatesTest()
    {
        settings_.entries[0] = {"Front door", "C61B", SensorKind::Door, true};
        settings_.entries[1] = {"Hall", "5A21", SensorKind::Motion, true};
        settings_.entries[2] = {"Keys", "A701", SensorKind::Keyfob, true};
        settings_.entries[3] = {"Console", "11", SensorKind::Console, true};
        settings_.entries[4] = {"Shed", "7E10", SensorKind::Door, false};
        settings_.supervisionMinutes = 60;
        states_.SetTable(settings_, kStart);
    }
    SensorStatus sensor(int n) const { return *states_.Sensor(n); }

    SensorSettings settings_;
    SensorStates states_;
};

TEST_F(SensorStatesTest, FramesSetTheStateOfTheirEntryAsItsKindNamesIt)
{
    const struct {
        SecurityReading reading;
        int entry;
        const char* state;
        const char* function;
        const char* delay;
        bool batteryLow;
    } cases[] = {
        {frame(0xC6, 0x1B, 0x04), 1, "open", "alert", "min", false},
        {frame(0xC6, 0x1B, 0x81), 1, "closed", "normal", "max", true},
        {frame(0xC6, 0x1B, 0x00), 1, "open", "alert", "max", false},
        {frame(0x5A, 0x21, 0x0C), 2, "motion", "alert", "", false},
        {frame(0x5A, 0x21, 0x8D), 2, "clear", "normal", "", true},
        {frame(0xA7, 0x01, 0x06), 3, "", "arm", "", false},
        {frame(0xA7, 0x01, 0x46), 3, "", "lights_on", "", false},
        {shortFrame(0x11, 0x06), 4, "", "arm_away_min", "", false},
        {shortFrame(0x11, 0x0E), 4, "", "arm_home_min", "", false},
        {shortFrame(0x11, 0x22), 4, "", "panic", "", false},
    };
    Time now = kStart;
    for (const auto& c : cases) {
        now += 10s;
        const SensorStates::Heard heard = states_.Hear(c.reading, now);
        EXPECT_EQ(heard.changed, std::vector<int>{c.entry}) << c.function;
        const SensorStatus s = sensor(c.entry);
        EXPECT_EQ(s.state, c.state) << c.entry << " " << c.function;
        EXPECT_EQ(s.function, c.function);
        EXPECT_EQ(s.delay, c.delay) << c.function;
        EXPECT_EQ(s.batteryLow, c.batteryLow) << c.function;
        EXPECT_EQ(s.lastHeard, now);
    }
    // A disabled entry hears nothing, and its address is not unlisted either.
    EXPECT_TRUE(states_.Hear(frame(0x7E, 0x10, 0x04), now).changed.empty());
    EXPECT_EQ(sensor(5).state, "");
    EXPECT_TRUE(states_.Unlisted(now).empty());
    EXPECT_EQ(states_.Sensors().size(), 4u) << "the enabled entries";
}

TEST_F(SensorStatesTest, WhatHappenedIsAChangeOfStateADetectionOrAButton)
{
    const struct {
        SecurityReading reading;
        const char* event;
    } cases[] = {
        {frame(0xC6, 0x1B, 0x84), "closed"}, {frame(0xC6, 0x1B, 0x80), ""},  // a repeat, the delay aside
        {frame(0xC6, 0x1B, 0x04), "open"},   {frame(0xC6, 0x1B, 0x05), ""},  // the battery is no event
        {frame(0x5A, 0x21, 0x0C), "motion"}, {frame(0x5A, 0x21, 0x0C), "motion"},
        {frame(0x5A, 0x21, 0x8C), "clear"},  {frame(0x5A, 0x21, 0x8C), ""},
        {frame(0xA7, 0x01, 0xC6), "lights_off"}, {frame(0xA7, 0x01, 0xC6), "lights_off"},
        {shortFrame(0x11, 0x82), "disarm"},
    };
    Time now = kStart;
    for (const auto& c : cases) {
        now += 10s;
        const SensorStates::Heard heard = states_.Hear(c.reading, now);
        ASSERT_EQ(heard.events.size(), 1u);
        EXPECT_EQ(heard.events.front(), c.event) << heard.changed.front();
    }
}

TEST_F(SensorStatesTest, AddressesInNoEntryAreListedForThirtyMinutesTheLatestFirst)
{
    states_.Hear(frame(0x12, 0x34, 0x04), kStart);
    states_.Hear(shortFrame(0x22, 0x86), kStart + 5min);
    EXPECT_EQ(states_.Unlisted(kStart + 5min),
              (std::vector<UnlistedSecurityAddress>{{"22", "remote", "disarm", kStart + 5min},
                                                    {"1234", "door", "alert", kStart}}));
    EXPECT_EQ(states_.Unlisted(kStart + 31min).size(), 1u) << "heard more than 30 minutes ago";

    // Added to the table: no longer unlisted, and heard as its entry from then on.
    settings_.entries[9] = {"Back door", "1234", SensorKind::Door, true};
    states_.SetTable(settings_, kStart + 6min);
    EXPECT_EQ(states_.Unlisted(kStart + 6min).size(), 1u);
    EXPECT_EQ(states_.Hear(frame(0x12, 0x34, 0x84), kStart + 7min).changed, std::vector<int>{10});
    EXPECT_EQ(sensor(10).state, "closed");

    // A stream of foreign addresses keeps only the latest.
    for (int i = 0; i < 100; ++i)
        states_.Hear(frame(0x40, static_cast<uint8_t>(i), 0x04), kStart + 8min + std::chrono::seconds(i));
    const auto list = states_.Unlisted(kStart + 10min);
    ASSERT_EQ(list.size(), SensorStates::kUnlistedLimit);
    EXPECT_EQ(list.front().address, "4063");
}

TEST_F(SensorStatesTest, ASilentSensorIsFoundOnceAndClearsWhenHeardAgain)
{
    states_.Hear(frame(0xC6, 0x1B, 0x84), kStart + 30min);
    // The hall was never heard: watched from the start.
    EXPECT_EQ(states_.NextSupervision(), kStart + 60min + 1s);
    EXPECT_TRUE(states_.Supervise(kStart + 60min).empty()) << "not longer than the supervision time yet";
    EXPECT_EQ(states_.Supervise(kStart + 60min + 1s), std::vector<int>{2})
        << "the remotes are never found silent: they send only when pressed";
    EXPECT_TRUE(sensor(2).silent);
    EXPECT_EQ(sensor(2).silentSince, kStart);
    EXPECT_EQ(states_.NextSupervision(), kStart + 90min + 1s) << "the door, heard at 30 minutes";
    EXPECT_TRUE(states_.Supervise(kStart + 80min).empty()) << "each is told once";

    const SensorStates::Heard heard = states_.Hear(frame(0x5A, 0x21, 0x8C), kStart + 85min);
    EXPECT_EQ(heard.back, std::vector<int>{2});
    EXPECT_FALSE(sensor(2).silent);
    EXPECT_EQ(states_.Supervise(kStart + 91min), std::vector<int>{1});
    EXPECT_EQ(sensor(1).silentSince, kStart + 30min);

    // Turned off and on again: watched afresh; an entry given a new address starts unheard.
    settings_.entries[1].enabled = false;
    states_.SetTable(settings_, kStart + 100min);
    EXPECT_FALSE(sensor(2).silent);
    settings_.entries[1].enabled = true;
    settings_.entries[0].address = "C61C";
    states_.SetTable(settings_, kStart + 110min);
    EXPECT_FALSE(sensor(2).silent);
    EXPECT_FALSE(sensor(1).silent);
    EXPECT_FALSE(sensor(1).lastHeard);
    EXPECT_EQ(sensor(1).state, "");
    EXPECT_EQ(states_.Supervise(kStart + 170min + 1s), (std::vector<int>{1, 2}));
    EXPECT_TRUE(states_.Supervise(kStart + 1000h).empty());
    EXPECT_FALSE(sensor(3).silent);
    EXPECT_FALSE(sensor(4).silent);
}

TEST_F(SensorStatesTest, KeptStatesComeBackTheirRepeatStartsNothingAndSilenceCountsFromTheLastFrame)
{
    const std::map<std::string, KeptSensor> kept = {
        {"C61B", {"open", "alert", "min", true, kStart - 20min}},
        // Kept as a door's, but the entry is a motion sensor now: not taken.
        {"5A21", {"closed", "normal", "max", false, kStart - 10min}},
        {"A701", {"", "lights_on", "", false, kStart - 5h}},
        {"9999", {"open", "alert", "min", false, kStart - 1min}},  // in no entry
    };
    SensorStates restarted;
    restarted.Restore(kept);
    restarted.SetTable(settings_, kStart);
    const SensorStatus door = *restarted.Sensor(1);
    EXPECT_EQ(door.state, "open");
    EXPECT_EQ(door.function, "alert");
    EXPECT_EQ(door.delay, "min");
    EXPECT_TRUE(door.batteryLow);
    EXPECT_EQ(door.lastHeard, kStart - 20min);
    EXPECT_EQ(restarted.Sensor(2)->state, "");
    EXPECT_FALSE(restarted.Sensor(2)->lastHeard);
    EXPECT_EQ(restarted.Sensor(3)->function, "lights_on");
    EXPECT_EQ(restarted.Sensor(3)->lastHeard, kStart - 5h);

    // The door is found silent an hour after its last frame, not an hour after the start.
    EXPECT_EQ(restarted.NextSupervision(), kStart + 40min + 1s);
    EXPECT_EQ(restarted.Supervise(kStart + 40min + 1s), std::vector<int>{1});
    EXPECT_EQ(restarted.Sensor(1)->silentSince, kStart - 20min);

    // Its repeat of the kept state is no event: a trigger on "open" does not run again.
    const SensorStates::Heard heard = restarted.Hear(frame(0xC6, 0x1B, 0x04), kStart + 50min);
    EXPECT_EQ(heard.changed, std::vector<int>{1});
    EXPECT_EQ(heard.events, std::vector<std::string>{""});
    EXPECT_EQ(heard.back, std::vector<int>{1});

    // What the next restart keeps: the entries heard, by address, with their last frame.
    const auto again = restarted.Kept();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again.at("C61B"), (KeptSensor{"open", "alert", "min", false, kStart + 50min}));
    EXPECT_EQ(again.at("A701"), kept.at("A701"));

    // Restored after the table was set: the same.
    SensorStates later;
    later.SetTable(settings_, kStart);
    later.Restore(kept);
    EXPECT_EQ(later.Sensor(1)->state, "open");
}

}  // namespace
}  // namespace x10
