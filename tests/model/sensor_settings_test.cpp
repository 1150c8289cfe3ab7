/*
 * Tests how sensor addresses and kind words are parsed, and how the table of sensor entries and
 * its supervision time are saved and loaded. Addresses are read from text into upper-case hex, and
 * kinds are converted to and from fixed lower-case words. SaveSensorSettings writes the entries
 * through a SettingsStore that the test then commits. LoadSensorSettings reads them back and
 * leaves out, with a log line, each entry that does not parse.
 */
#include "model/sensor_settings.h"
#include "model/settings.h"
#include "support/recording_logger.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

namespace x10 {
namespace {

TEST(SensorAddress, TwoOrFourHexDigitsReadUpperCase)
{
    const struct {
        const char* text;
        const char* address;  // null: refused
    } cases[] = {
        {"C61B", "C61B"}, {"c61b", "C61B"}, {"11", "11"}, {"0a", "0A"},
        {"", nullptr},    {"1", nullptr},   {"123", nullptr}, {"C61B0", nullptr},
        {"G1", nullptr},  {"C6 1", nullptr}, {"-1", nullptr}, {"0x1B", nullptr},
    };
    for (const auto& c : cases) {
        const auto read = SensorAddressFromText(c.text);
        if (c.address) {
            ASSERT_TRUE(read) << c.text;
            EXPECT_EQ(*read, c.address) << c.text;
        } else {
            EXPECT_FALSE(read) << c.text;
        }
    }
    for (const char* word : {"door", "motion", "keyfob", "console"})
        EXPECT_STREQ(SensorKindWord(*SensorKindFromWord(word)), word);
    EXPECT_FALSE(SensorKindFromWord("Door"));
    EXPECT_FALSE(SensorKindFromWord("window"));
}

class SensorSettingsTest : public ::testing::Test {
protected:
    QString file() const { return dir_.filePath("Brastovel/X10Halvorine.conf"); }
    void writeFile(const std::string& text)
    {
        // The file sits in a subfolder that may not exist yet, so the folder is created first.
        std::filesystem::create_directories(dir_.filePath("Brastovel").toStdString());
        std::ofstream(file().toStdString()) << "[General]\n" << text;
    }
    QStringList sensorKeys() const
    {
        return QSettings(file(), QSettings::IniFormat).allKeys().filter("Sensor");
    }

    QTemporaryDir dir_;
    x10test::RecordingLogger log_;
};

TEST_F(SensorSettingsTest, EntriesInUseAreSavedAndComeBackAndAClearedOneIsClearedInTheFile)
{
    SensorSettings sensors;
    sensors.entries[0] = {"Front door", "C61B", SensorKind::Door, true};
    sensors.entries[4] = {"Hall", "5A21", SensorKind::Motion, false};
    // Entries are indexed from zero but their keys are numbered from one, so entries[4] is stored
    // under SensorAddress5.
    sensors.entries[59] = {"Console", "11", SensorKind::Console, true};
    sensors.supervisionMinutes = 95;
    {
        SettingsStore store(file());
        SaveSensorSettings(store, sensors);
        // The store is committed explicitly before it goes out of scope and the file is read.
        store.Commit();
    }
    // Three entries in use with four keys each, plus the supervision time, make 13 sensor keys;
    // unused entries write nothing.
    EXPECT_EQ(sensorKeys().size(), 3 * 4 + 1) << sensorKeys().join(",").toStdString();
    {
        SettingsStore store(file());
        EXPECT_EQ(LoadSensorSettings(store, log_), sensors);
    }

    sensors.entries[4] = {};
    {
        SettingsStore store(file());
        SaveSensorSettings(store, sensors);
        store.Commit();
    }
    // A cleared entry that had been saved before has its address written as empty, not left as it
    // was.
    EXPECT_EQ(QSettings(file(), QSettings::IniFormat).value("SensorAddress5").toString(), "");
    SettingsStore store(file());
    const SensorSettings back = LoadSensorSettings(store, log_);
    EXPECT_EQ(back, sensors);
    EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(SensorSettingsTest, AnEntryThatDoesNotReadIsLeftOutWithALineAndTheRestStay)
{
    writeFile("SensorName1=Back door\nSensorAddress1=C61\nSensorKind1=door\nSensorEnabled1=1\n"
              "SensorName2=Garage\nSensorAddress2=7e10\nSensorKind2=window\nSensorEnabled2=1\n"
              "SensorName3=Keys\nSensorAddress3=a7\nSensorKind3=keyfob\nSensorEnabled3=1\n"
              "SensorName4=Spare\nSensorAddress4=\nSensorEnabled4=1\n"
              "SensorSupervision=0\n");
    SettingsStore store(file());
    const SensorSettings sensors = LoadSensorSettings(store, log_);
    // A three-digit address is refused, so the first entry is left out: it is disabled and has no
    // address.
    EXPECT_FALSE(sensors.entries[0].enabled);
    EXPECT_EQ(sensors.entries[0].address, "");
    EXPECT_FALSE(sensors.entries[1].enabled);
    EXPECT_EQ(sensors.entries[2], (SensorEntry{"Keys", "A7", SensorKind::Keyfob, true}));
    EXPECT_FALSE(sensors.entries[3].enabled) << "no address: nothing to hear";
    // A supervision time of zero is not used, and the default takes its place.
    EXPECT_EQ(sensors.supervisionMinutes, kDefaultSensorSupervisionMinutes);
    // Only the two entries with a bad value log a line. The entry with an empty address is
    // disabled without one.
    EXPECT_EQ(log_.Descriptions("  INIT "),
              (std::vector<std::string>{
                  "SensorAddress1 = C61 is no sensor address (two or four hex digits): the sensor is left out",
                  "SensorKind2 = window is no sensor kind (door, motion, keyfob, console): the sensor is left out"}));
}

}  // namespace
}  // namespace x10
