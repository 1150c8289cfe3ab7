// The file that keeps device states across a restart: what is written is read back,
// only the owner may read it, and a damaged file is a problem to report, never a crash.

#include "control/device_state_file.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace x10 {
namespace {

// Each test gets a fresh temporary directory, removed with the fixture, and a state file path
// derived from a config file name inside it.
class DeviceStateFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir_;
    // Must stay declared after dir_, since members initialise in declaration order and this path
    // is built from dir_.
    std::string path_ = DeviceStateFileBeside(dir_.filePath("X10Halvorine.conf").toStdString());

    void write(const std::string& text)
    {
        // Truncates, so each damaged text fully replaces the previous one instead of being
        // appended to it.
        std::ofstream(path_, std::ios::trunc) << text;
    }
};

TEST_F(DeviceStateFileTest, WhatIsWrittenIsReadBackAndOnlyTheOwnerMayReadIt)
{
    EXPECT_EQ(path_, dir_.filePath("X10Halvorine-states.json").toStdString());
    // A file that does not exist yet reads as no states and an empty problem, not as damage.
    const DeviceStateFileReading missing = ReadDeviceStateFile(path_);
    EXPECT_TRUE(missing.states.empty());
    EXPECT_EQ(missing.problem, "") << "nothing known yet is no problem";

    // The time carries a millisecond part (…123), so the equality checks below show that the write
    // and read keep the time to the millisecond.
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765620000123));
    const std::map<std::string, DeviceState> states = {
        {"A1", {PowerState::On, 40, when, StateSource::Heard, "CM11A", {}}},
        {"P16", {PowerState::Off, 100, when, StateSource::Sent, "", {}}},
        {"B2", {PowerState::Unknown, std::nullopt, std::nullopt, StateSource::None, "", {}}},
    };
    WriteDeviceStateFile(path_, states);
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for the group
    // or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const DeviceStateFileReading read = ReadDeviceStateFile(path_);
    EXPECT_EQ(read.problem, "");
    // B2 was written with PowerState::Unknown, so only two of the three entries come back.
    ASSERT_EQ(read.states.size(), 2u) << "an unknown state is not kept";
    EXPECT_EQ(read.states.at("A1"), states.at("A1"));
    EXPECT_EQ(read.states.at("P16"), states.at("P16"));

    EXPECT_TRUE(read.sensors.empty());

    // The sensors' kept states beside them.
    const std::map<std::string, KeptSensor> sensors = {
        {"C61B", {"open", "alert", "min", true, std::chrono::sys_seconds(std::chrono::seconds(1765620000))}},
        {"A0", {"", "arm_away_min", "", false, std::chrono::sys_seconds(std::chrono::seconds(1765610000))}},
    };
    // A second write, now with sensors, replaces the first file, and the device states come back
    // unchanged beside them.
    WriteDeviceStateFile(path_, states, sensors);
    const DeviceStateFileReading withSensors = ReadDeviceStateFile(path_);
    EXPECT_EQ(withSensors.problem, "");
    EXPECT_EQ(withSensors.states.size(), 2u);
    EXPECT_EQ(withSensors.sensors, sensors);

    // Written again whole: nothing of the old file is left, no temporary file either.
    WriteDeviceStateFile(path_, {{"C3", {PowerState::On, 100, when, StateSource::Sent, "", {}}}});
    // The rewrite holds only C3, so A1 and P16 from the earlier file are gone.
    EXPECT_EQ(ReadDeviceStateFile(path_).states.size(), 1u);
    // The directory holds just the state file, so the write leaves no temporary file behind.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{"X10Halvorine-states.json"});
}

TEST_F(DeviceStateFileTest, ADamagedFileIsAProblemAndGivesNoState)
{
    // Each text is refused as a whole. They include truncated JSON, a top-level array, format 2,
    // devices as an array, a bad house or unit, an unknown state word, a level of 101 or given as
    // text, an unreadable time, and several bad sensor entries.
    const char* damaged[] = {
        "",
        "{\"format\":1,\"devices\":{\"A1\":{\"state\":\"on\",\"level\":40}",  // cut short
        "[]",
        "{\"format\":2,\"devices\":{}}",
        "{\"format\":1,\"devices\":[]}",
        "{\"format\":1,\"devices\":{\"Q1\":{\"state\":\"on\"}}}",
        "{\"format\":1,\"devices\":{\"A\":{\"state\":\"on\"}}}",
        "{\"format\":1,\"devices\":{\"A1\":{\"state\":\"dim\"}}}",
        "{\"format\":1,\"devices\":{\"A1\":{\"state\":\"on\",\"level\":101}}}",
        "{\"format\":1,\"devices\":{\"A1\":{\"state\":\"on\",\"level\":\"40\"}}}",
        "{\"format\":1,\"devices\":{\"A1\":{\"state\":\"on\",\"changed\":\"yesterday\"}}}",
        "{\"format\":1,\"devices\":{\"A2\":{\"state\":\"off\"},\"A1\":7}}",
        // A sensor entry that does not read makes the whole file suspect too.
        "{\"format\":1,\"devices\":{\"A2\":{\"state\":\"off\"}},\"sensors\":[]}",
        "{\"format\":1,\"devices\":{\"A2\":{\"state\":\"off\"}},\"sensors\":{\"C61B\":{\"state\":\"ajar\","
        "\"lastHeard\":\"2027-01-01T00:00:00Z\"}}}",
        "{\"format\":1,\"devices\":{},\"sensors\":{\"c61b\":{\"state\":\"open\",\"lastHeard\":\"2027-01-01T00:00:00Z\"}}}",
        "{\"format\":1,\"devices\":{},\"sensors\":{\"C61B\":{\"state\":\"open\"}}}",
        "{\"format\":1,\"devices\":{},\"sensors\":{\"C61B\":{\"state\":\"open\",\"function\":\"al\\u001bert\","
        "\"lastHeard\":\"2027-01-01T00:00:00Z\"}}}",
    };
    for (const char* text : damaged) {
        write(text);
        const DeviceStateFileReading read = ReadDeviceStateFile(path_);
        // Even texts with a valid entry, such as A2 before a bad A1, yield no states at all.
        EXPECT_EQ(read.problem, "is damaged") << text;
        EXPECT_TRUE(read.states.empty()) << text;
        EXPECT_TRUE(read.sensors.empty()) << text;
    }
    // The 2 MiB of spaces gets its own problem text, "is too large", rather than "is damaged".
    write(std::string(2 * 1024 * 1024, ' '));
    EXPECT_EQ(ReadDeviceStateFile(path_).problem, "is too large");
}

TEST_F(DeviceStateFileTest, AFileThatCannotBeWrittenRaisesAndLeavesTheOldOne)
{
    // A known one-device file is written first, so it can be checked after the failed write.
    WriteDeviceStateFile(path_, {{"A1", {PowerState::On, 100, {}, StateSource::Sent, "", {}}}});
    const std::string inMissingFolder = dir_.filePath("gone/X10Halvorine-states.json").toStdString();
    // The folder "gone" was never created, so this write throws.
    EXPECT_ANY_THROW(WriteDeviceStateFile(inMissingFolder, {}));
    // The failed write to another path leaves the earlier file readable, with its one device.
    EXPECT_EQ(ReadDeviceStateFile(path_).states.size(), 1u);
}

}  // namespace
}  // namespace x10
