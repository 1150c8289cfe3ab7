// The sensor table as the settings page edits it, and GET /api/sensors's JSON.
#include "web/sensor_json.h"
#include "web/sensor_settings_json.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace x10::web {
namespace {

// Qt's fromJson wants an array or object at the top level, so the text is wrapped in brackets and
// the first element is taken. This lets bare values such as "0" or "90.5" be parsed. Text that
// does not parse gives an empty array, whose at(0) is an undefined value.
QJsonValue json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// Sensor 1 (entries[0]) is enabled with address C61B, and sensor 3 (entries[2]) is disabled with
// address A7. Entries are indexed from zero, while the JSON numbers sensors from one.
class MergeSensorsTest : public ::testing::Test {
protected:
    MergeSensorsTest()
    {
        sensors_.entries[0] = {"Front door", "C61B", SensorKind::Door, true};
        sensors_.entries[2] = {"Keys", "A7", SensorKind::Keyfob, false};
    }
    SensorSettings sensors_;
};

TEST_F(MergeSensorsTest, NamesTheFirstBadFieldAndChangesNothing)
{
    // Each case gives the first problem MergeSensors reports. The two "needs its address" cases
    // show that enabling sensor 2 without an address fails, and so does clearing enabled sensor
    // 1's address. Addresses compare without regard to case, so "c61b" collides with sensor 1's
    // C61B.
    const struct {
        const char* json;
        const char* problem;
    } cases[] = {
        {R"({"sensor": 1})", "sensors: must be a list"},
        {R"([{"sensor": 61}])", "sensors[0].sensor: must be a whole number from 1 to 60"},
        {R"([{"name": "x"}])", "sensors[0].sensor: must be a whole number from 1 to 60"},
        {R"([7])", "sensors[0]: must be an object"},
        {R"([{"sensor": 2, "name": "A name of twenty-one!"}])",
         "sensor 2 name: text of at most 20 characters, without control characters"},
        {R"([{"sensor": 2, "name": "Tab\there"}])",
         "sensor 2 name: text of at most 20 characters, without control characters"},
        {R"([{"sensor": 2, "address": "C61"}])",
         "sensor 2 address: must be four hex digits (such as C61B), two for an 8-bit device, or empty"},
        {R"([{"sensor": 2, "address": 1234}])",
         "sensor 2 address: must be four hex digits (such as C61B), two for an 8-bit device, or empty"},
        {R"([{"sensor": 2, "kind": "window"}])", "sensor 2 kind: must be \"door\", \"motion\", \"keyfob\" or \"console\""},
        {R"([{"sensor": 2, "enabled": 1}])", "sensor 2 enabled: must be true or false"},
        {R"([{"sensor": 2, "enabled": true}])", "sensor 2 address: a sensor needs its address to be enabled"},
        {R"([{"sensor": 1, "address": ""}])", "sensor 1 address: a sensor needs its address to be enabled"},
        {R"([{"sensor": 2, "colour": "red"}])", "sensor 2 colour: unknown field"},
        {R"([{"sensor": 2, "name": "a"}, {"sensor": 2, "name": "b"}])", "sensor 2: named twice"},
        {R"([{"sensor": 5, "address": "c61b"}])", "sensor 5 address: C61B is sensor 1's already"},
    };
    for (const auto& c : cases) {
        // Failure messages name the JSON case that failed.
        SCOPED_TRACE(c.json);
        SensorSettings sensors = sensors_;
        EXPECT_EQ(MergeSensors(json(c.json), sensors), c.problem);
        // A refused merge must leave the whole table as it was, even when earlier items in the
        // list were valid.
        EXPECT_EQ(sensors, sensors_);
    }
    SensorSettings sensors = sensors_;
    // The supervision time must lie from 1 to 10080; zero and fractions are refused with the same
    // message.
    EXPECT_EQ(MergeSensorSupervision(json("0"), sensors), "sensorSupervision: must be a whole number from 1 to 10080");
    EXPECT_EQ(MergeSensorSupervision(json("90.5"), sensors), "sensorSupervision: must be a whole number from 1 to 10080");
    EXPECT_EQ(sensors, sensors_);
}

TEST_F(MergeSensorsTest, PresentFieldsChangeTheRestStayAndTheListReadsBack)
{
    // Only the fields present change. Sensor 3 keeps its name and kind but gets its address
    // upper-cased to A8 and is enabled. Sensor 1 may be disabled with its address cleared. Sensor
    // 60's name is trimmed to "Hall" and its address upper-cased.
    EXPECT_EQ(MergeSensors(json(R"([{"sensor": 3, "address": "a8", "enabled": true},
                                    {"sensor": 1, "address": "", "enabled": false},
                                    {"sensor": 60, "name": " Hall ", "address": "5a21", "kind": "motion", "enabled": true}])"),
                           sensors_),
              "");
    EXPECT_EQ(sensors_.entries[2], (SensorEntry{"Keys", "A8", SensorKind::Keyfob, true}));
    EXPECT_EQ(sensors_.entries[0], (SensorEntry{"Front door", "", SensorKind::Door, false}));
    EXPECT_EQ(sensors_.entries[59], (SensorEntry{"Hall", "5A21", SensorKind::Motion, true}));
    EXPECT_EQ(MergeSensorSupervision(json("90"), sensors_), "");
    EXPECT_EQ(sensors_.supervisionMinutes, 90);

    // A renewed code is moved to the entry that had the address before: one list does both.
    EXPECT_EQ(MergeSensors(json(R"([{"sensor": 60, "address": "1234"}, {"sensor": 59, "address": "5A21"}])"), sensors_),
              "");

    // SensorsJson lists only entries with a name or an address. Here those are sensors 1, 3, 59
    // (5A21 moved there) and 60 (now 1234), so the count is 4, and sensor 1 comes first.
    const QJsonArray list = SensorsJson(sensors_);
    ASSERT_EQ(list.size(), 4) << "the entries with a name or an address";
    EXPECT_EQ(list.at(0).toObject(), (QJsonObject{{"sensor", 1}, {"name", "Front door"}, {"address", ""},
                                                 {"kind", "door"}, {"enabled", false}}));
    // Merging the listed entries into an empty table rebuilds the same entries. supervisionMinutes
    // is not part of the list, so it is copied over before the comparison.
    SensorSettings again;
    EXPECT_EQ(MergeSensors(list, again), "");
    again.supervisionMinutes = sensors_.supervisionMinutes;
    EXPECT_EQ(again, sensors_);
}

TEST(SensorJson, UnknownValuesAreNullAndTimesAreUtc)
{
    SensorStatus sensor;
    sensor.sensor = 4;
    sensor.entry = {"Hall", "5A21", SensorKind::Motion, true};
    // A sensor never heard has null state, function, delay, lastHeard and silentSince, and false
    // flags.
    EXPECT_EQ(SensorJson(sensor),
              (QJsonObject{{"sensor", 4}, {"name", "Hall"}, {"address", "5A21"}, {"kind", "motion"},
                           {"state", QJsonValue::Null}, {"function", QJsonValue::Null}, {"delay", QJsonValue::Null},
                           {"batteryLow", false}, {"tamper", false}, {"lastHeard", QJsonValue::Null},
                           {"silent", false}, {"silentSince", QJsonValue::Null}}));
    sensor.state = "motion";
    sensor.function = "alert";
    sensor.lastHeard = std::chrono::sys_seconds{std::chrono::seconds(1809999000)};
    sensor.silent = true;
    sensor.silentSince = *sensor.lastHeard;
    // The message carries "type":"sensor" with the sensor's fields. Times are written in UTC with
    // a trailing Z and no fraction.
    const QJsonObject message = SensorMessage(sensor);
    EXPECT_EQ(message["type"].toString(), "sensor");
    EXPECT_EQ(message["state"].toString(), "motion");
    EXPECT_EQ(message["lastHeard"].toString(), "2027-05-11T01:30:00Z");
    EXPECT_EQ(message["silentSince"].toString(), "2027-05-11T01:30:00Z");
}

}  // namespace
}  // namespace x10::web
