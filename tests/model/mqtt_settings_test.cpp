/*
 * Tests how the MQTT bridge's settings are read from and written to the settings file, and how the
 * bridge's lasting instance id is chosen. Each test writes an INI file or leaves it absent, runs
 * LoadSettings through a fresh SettingsStore into LiveSettings, and checks the result through
 * Mqtt(), a later SaveSettings, or the file read directly with QSettings. EnsureMqttInstanceId is
 * called after a load with the id the client id gave until now. It must both return the id it
 * settles on and store it.
 */
#include "model/settings.h"
#include "support/recording_logger.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <fstream>
#include <regex>

namespace x10 {
namespace {

class MqttSettingsTest : public ::testing::Test {
protected:
    QString file() const { return dir_.filePath("X10Halvorine.conf"); }
    // Each write replaces the whole file and puts the given lines under the General group, as in a
    // hand-edited INI file.
    void writeFile(const std::string& text) { std::ofstream(file().toStdString()) << "[General]\n" << text; }
    MqttSettings load()
    {
        // A new store is made on each call, so every load reads the file as it is on disk at that
        // moment.
        SettingsStore store(file());
        LoadSettings(store, live_, server_, log_);
        return live_.Mqtt();
    }

    QTemporaryDir dir_;
    LiveSettings live_;
    ServerConfig server_;
    x10test::RecordingLogger log_;
};

TEST_F(MqttSettingsTest, AbsentValuesLeaveTheBridgeOffWithItsDefaults)
{
    const MqttSettings mqtt = load();
    // With nothing stored, the settings equal a default-constructed MqttSettings, and an empty
    // host is what leaves the bridge off.
    EXPECT_EQ(mqtt, MqttSettings{});
    EXPECT_EQ(mqtt.host, "") << "off unless a broker is named";
    EXPECT_EQ(mqtt.port, 1883);
    EXPECT_EQ(mqtt.clientId, "") << "empty: derived from the host name when the bridge starts";
    EXPECT_EQ(mqtt.baseTopic, "x10halvorine");
    EXPECT_EQ(mqtt.discoveryPrefix, "homeassistant");
    EXPECT_FALSE(QSettings(file(), QSettings::IniFormat).contains("MqttHost")) << "loading writes none of them";
}

TEST_F(MqttSettingsTest, StoredValuesAreUsedAsTheyStandAndComeBackAfterASave)
{
    // An empty discovery prefix is a choice (no discovery), not a missing value.
    writeFile("MqttHost=broker.lan\nMqttPort=8883\nMqttUser=hub\nMqttPassword=s3cret~x\n"
              "MqttCaFile=/etc/ssl/ca.pem\nMqttClientId=garage\nMqttBaseTopic=house/garage\nMqttDiscoveryPrefix=\n");
    // Every stored value must come back unchanged, including the empty discovery prefix, which
    // must not be replaced by its default.
    const MqttSettings expected{"broker.lan", 8883, "hub", "s3cret~x", "/etc/ssl/ca.pem", "garage", "house/garage", "", ""};
    EXPECT_EQ(load(), expected);

    {
        // The store is scoped so that it is gone before the next store reads the file.
        SettingsStore store(file());
        SaveSettings(store, live_);
    }
    LiveSettings again;
    SettingsStore store(file());
    LoadSettings(store, again, server_, log_);
    EXPECT_EQ(again.Mqtt(), expected);
    EXPECT_FALSE(log_.Mentions("s3cret")) << "the password is never logged";
}

TEST_F(MqttSettingsTest, TheInstanceIdIsMadeOnceAndThenKeptWhateverTheClientIdBecomes)
{
    const std::regex random("x10halvorine-[0-9a-f]{16}");
    struct Case {
        const char* what;
        const char* file;
        const char* earlierId;  // what the client id gave until now
        const char* expected;   // nullptr: a random id
    };
    // The cases decide which id wins. With no MqttClientId line at all the installation is new and
    // gets a random id. With the line present, even empty, the earlier id is kept, so a hub that
    // knew the bridge by it still does. A stored MqttInstanceId wins over whatever the client id
    // now gives.
    const Case cases[] = {
        {"a new installation", "MqttHost=broker.lan\n", "x10halvorine-box", nullptr},
        // Every regular exit of an earlier version wrote MqttClientId: its hub knows it by the client id's name.
        {"settings an earlier version saved", "MqttHost=broker.lan\nMqttClientId=\n", "x10halvorine-box",
         "x10halvorine-box"},
        {"an earlier version with its own client id", "MqttHost=broker.lan\nMqttClientId=garage\n", "garage", "garage"},
        {"an id made before", "MqttHost=broker.lan\nMqttClientId=renamed\nMqttInstanceId=x10halvorine-00ab\n",
         "renamed", "x10halvorine-00ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a removed file, so nothing from the case before is read.
        QFile::remove(file());
        writeFile(c.file);
        LiveSettings live;
        std::string id;
        {
            SettingsStore store(file());
            LoadSettings(store, live, server_, log_);
            id = EnsureMqttInstanceId(store, live, c.earlierId, log_);
            // A second call with a different earlier id must return the first result, which shows
            // the id is settled by the first call.
            EXPECT_EQ(EnsureMqttInstanceId(store, live, "another", log_), id) << "asked again: the same";
        }
        if (c.expected)
            EXPECT_EQ(id, c.expected);
        else
            EXPECT_TRUE(std::regex_match(id, random)) << id;
        EXPECT_EQ(QSettings(file(), QSettings::IniFormat).value("MqttInstanceId").toString().toStdString(), id)
            << "stored at once, not only at a regular exit";

        // A later run with another client id, after a regular exit, keeps it.
        {
            SettingsStore store(file());
            // The test saves and then reloads, as a regular exit and a later start would. A third,
            // different earlier id must still get the same answer.
            SaveSettings(store, live);
        }
        LiveSettings later;
        SettingsStore store(file());
        LoadSettings(store, later, server_, log_);
        EXPECT_EQ(later.Mqtt().instanceId, id);
        EXPECT_EQ(EnsureMqttInstanceId(store, later, "renamed-again", log_), id);
    }

    // A new installation whose settings were saved before the bridge ever ran (the window,
    // the page, a regular exit) is still new: a save writes no empty MQTT text that was absent.
    {
        QFile::remove(file());
        writeFile("TcpPort=6003\n");
        LiveSettings live;
        {
            SettingsStore store(file());
            LoadSettings(store, live, server_, log_);
            // This save happens before the bridge has ever run. It must not write empty MQTT text
            // keys, because their presence would make the installation look like one an earlier
            // version saved.
            SaveSettings(store, live);
        }
        const QSettings saved(file(), QSettings::IniFormat);
        for (const char* key : {"MqttHost", "MqttUser", "MqttPassword", "MqttCaFile", "MqttClientId"})
            EXPECT_FALSE(saved.contains(key)) << key;
        EXPECT_EQ(saved.value("MqttBaseTopic").toString(), "x10halvorine") << "values that are set are saved";
        SettingsStore store(file());
        MqttSettings mqtt = live.Mqtt();
        mqtt.host = "broker.lan";
        live.SetMqtt(mqtt);
        // The host is set only in memory, as if the bridge were now configured. The id still comes
        // out random because no client id line was saved.
        const std::string id = EnsureMqttInstanceId(store, live, "x10halvorine-box", log_);
        EXPECT_TRUE(std::regex_match(id, random)) << id << ": never the host's name";
    }

    // Two new installations are two devices to a hub.
    std::string ids[2];
    for (std::string& id : ids) {
        QFile::remove(file());
        LiveSettings live;
        SettingsStore store(file());
        // With the file removed and no load, each call is a new installation and makes its own
        // random id.
        id = EnsureMqttInstanceId(store, live, "x10halvorine-box", log_);
    }
    EXPECT_NE(ids[0], ids[1]);
}

TEST_F(MqttSettingsTest, AStoreThatCannotBeWrittenLeavesTheEarlierIdForTheRun)
{
    // A plain file where the settings folder should be: nothing can be created below it.
    std::ofstream(dir_.filePath("Brastovel").toStdString()) << "in the way";
    // The store's path lies under a plain file, so every write to it fails.
    SettingsStore store(dir_.filePath("Brastovel/X10Halvorine.conf"));
    // When the new id cannot be stored, the earlier id is returned and the in-memory instance id
    // stays empty. The log line names both the key and the id used for this run.
    EXPECT_EQ(EnsureMqttInstanceId(store, live_, "x10halvorine-box", log_), "x10halvorine-box")
        << "a random id that is not kept would be a new device at every start";
    EXPECT_EQ(live_.Mqtt().instanceId, "");
    EXPECT_TRUE(log_.Has("  MQTT", "Failed to set data for 'MqttInstanceId': the bridge is known to the hub as "
                                   "x10halvorine-box for this run"));
}

TEST_F(MqttSettingsTest, AWrongTypedPortNamesItself)
{
    writeFile("MqttPort=many\n");
    try {
        load();
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        // A port that is not an integer makes the load throw, and the message names the key.
        EXPECT_STREQ(e.what(), "Invalid data type for 'MqttPort'");
    }
}

}  // namespace
}  // namespace x10
