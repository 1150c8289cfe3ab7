#include "model/settings.h"
#include "support/recording_logger.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <fstream>

namespace x10 {
namespace {

class MqttSettingsTest : public ::testing::Test {
protected:
    QString file() const { return dir_.filePath("X10Halvorine.conf"); }
    void writeFile(const std::string& text) { std::ofstream(file().toStdString()) << "[General]\n" << text; }
    MqttSettings load()
    {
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
    const MqttSettings expected{"broker.lan", 8883, "hub", "s3cret~x", "/etc/ssl/ca.pem", "garage", "house/garage", ""};
    EXPECT_EQ(load(), expected);

    {
        SettingsStore store(file());
        SaveSettings(store, live_);
    }
    LiveSettings again;
    SettingsStore store(file());
    LoadSettings(store, again, server_, log_);
    EXPECT_EQ(again.Mqtt(), expected);
    EXPECT_FALSE(log_.Mentions("s3cret")) << "the password is never logged";
}

TEST_F(MqttSettingsTest, AWrongTypedPortNamesItself)
{
    writeFile("MqttPort=many\n");
    try {
        load();
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid data type for 'MqttPort'");
    }
}

}  // namespace
}  // namespace x10
