/*
 * Checks the pure functions that turn the bridge's device slots, identity and automation into MQTT
 * topics and JSON, and that read set topics, set payloads and command text back. Each test builds
 * its input with parse, identity and slot, calls one function, and compares the result with fixed
 * expectations. Most tests use a case table walked in a loop, with SCOPED_TRACE so a failure names
 * its case. Tests share no state: identity() returns a fresh value that a test copies and alters.
 */
#include "mqtt/mqtt_automation.h"
#include "mqtt/mqtt_messages.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace x10::mqtt {
namespace {

// Parses JSON so fields can be checked one by one. A parse error is recorded as a failure showing
// the text, but the test goes on with the empty object that an invalid document yields.
QJsonObject parse(const std::string& json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.object();
}

// The fixed identity each test starts from. The expectations below show "bridge-1_host" used as
// the node id in topics, "x10" as the base topic and "ha" as the discovery prefix.
Identity identity()
{
    return Identity{"bridge-1_host", "x10", "ha", "kitchen-pc", "CM11A", "1.3.0.91", ""};
}

// Pairs a slot number with a DeviceSlot and leaves the last DeviceInfo member empty. The defaults
// make a slot enabled and power-line, so a case names only what it varies.
DeviceInfo slot(int n, const std::string& name, const std::string& id, DeviceModule module, bool enabled = true,
                DeviceType type = DeviceType::PowerLine)
{
    return DeviceInfo{n, DeviceSlot{name, id, type, enabled, module}, {}};
}

TEST(MqttDiscovery, EachModuleKindBecomesItsEntityWithTopicsAvailabilityAndTheBridgeDevice)
{
    // One slot per module kind. "b2" is lower case on purpose, to show the address comes out upper
    // case in topics and ids.
    const std::vector<DeviceInfo> devices = {
        slot(1, "Hall lamp", "A1", DeviceModule::Lamp),
        slot(2, "Kettle", "b2", DeviceModule::Appliance),
        slot(3, "Porch motion", "C3", DeviceModule::Sensor),
    };
    // One config per slot, in slot order. Each topic is prefix/component/node/address/config, and
    // the component follows the module: Lamp gives light, Appliance gives switch, Sensor gives
    // binary_sensor.
    const std::vector<DiscoveryConfig> configs = BuildDiscovery(devices, identity());
    ASSERT_EQ(configs.size(), 3u);
    EXPECT_EQ(configs[0].topic, "ha/light/bridge-1_host/A1/config");
    EXPECT_EQ(configs[1].topic, "ha/switch/bridge-1_host/B2/config") << "the address as the hub and topics name it";
    EXPECT_EQ(configs[2].topic, "ha/binary_sensor/bridge-1_host/C3/config");

    struct Expected {
        const char* address;
        const char* name;
        bool commanded;
    };
    // The sensor is not commanded. toString() on a missing key gives an empty string, so this
    // check passes whether command_topic is absent or empty.
    const Expected expected[] = {{"A1", "Hall lamp", true}, {"B2", "Kettle", true}, {"C3", "Porch motion", false}};
    for (size_t i = 0; i < configs.size(); ++i) {
        SCOPED_TRACE(configs[i].payload);
        const QJsonObject config = parse(configs[i].payload);
        const std::string address = expected[i].address;
        EXPECT_EQ(configs[i].address, address);
        EXPECT_EQ(config["name"].toString().toStdString(), expected[i].name);
        // The unique id is the node id, an underscore, then the upper-case address, e.g.
        // "bridge-1_host_B2".
        EXPECT_EQ(config["unique_id"].toString().toStdString(), "bridge-1_host_" + address);
        EXPECT_EQ(config["state_topic"].toString().toStdString(), "x10/" + address + "/state");
        EXPECT_EQ(config["command_topic"].toString().toStdString(),
                  expected[i].commanded ? "x10/" + address + "/set" : "");
        // Availability follows the base topic plus "/status" with online/offline payloads, so
        // every entity goes unavailable together when the bridge does.
        EXPECT_EQ(config["availability_topic"].toString(), "x10/status");
        EXPECT_EQ(config["payload_available"].toString(), "online");
        EXPECT_EQ(config["payload_not_available"].toString(), "offline");

        // The device block is the same in every config, so all entities group under one bridge
        // device keyed by the node id.
        const QJsonObject device = config["device"].toObject();
        EXPECT_EQ(device["identifiers"].toArray(), QJsonArray{"bridge-1_host"});
        EXPECT_EQ(device["name"].toString(), "X10 Halvorine on kitchen-pc");
        EXPECT_EQ(device["model"].toString(), "CM11A");
        EXPECT_EQ(device["sw_version"].toString(), "1.3.0.91");
        EXPECT_EQ(config["origin"].toObject()["name"].toString(), "X10 Halvorine");
    }
    // Only the lamp uses the JSON schema with brightness. Switch and motion sensor read "state"
    // out of the state JSON through a value template.
    const QJsonObject lamp = parse(configs[0].payload);
    EXPECT_EQ(lamp["schema"].toString(), "json");
    EXPECT_EQ(lamp["supported_color_modes"].toArray(), QJsonArray{"brightness"});
    for (size_t i : {1u, 2u}) {
        const QJsonObject onOff = parse(configs[i].payload);
        EXPECT_EQ(onOff["value_template"].toString(), "{{ value_json.state }}");
        EXPECT_EQ(onOff["payload_on"].toString(), "ON");
        EXPECT_EQ(onOff["payload_off"].toString(), "OFF");
        EXPECT_FALSE(onOff.contains("schema"));
    }
    EXPECT_EQ(parse(configs[2].payload)["device_class"].toString(), "motion");
}

TEST(MqttDiscovery, OnlyEnabledUnitAddressesOnceEachAndNothingWithoutAPrefix)
{
    // One case per exclusion: a repeated address (only the first slot counts), a disabled slot,
    // the all-units form Z99, house letter Q, and unit 17. The radio slot shows that the device
    // type alone excludes nothing.
    const std::vector<DeviceInfo> devices = {
        slot(1, "", "A1", DeviceModule::Lamp),
        slot(2, "Second name for A1", "A1", DeviceModule::Appliance),
        slot(3, "Off", "D4", DeviceModule::Lamp, false),
        slot(4, "Everything", "Z99", DeviceModule::Lamp),
        slot(5, "Broken", "Q1", DeviceModule::Lamp),
        slot(6, "Unit 17", "A17", DeviceModule::Lamp),
        slot(7, "Radio", "P16", DeviceModule::Appliance, true, DeviceType::Radio),
    };
    const std::vector<DiscoveryConfig> configs = BuildDiscovery(devices, identity());
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].topic, "ha/light/bridge-1_host/A1/config") << "the first slot of an address names it";
    // The first A1 slot has an empty name, so its address stands in as the name. The second A1
    // slot's name and appliance kind are dropped.
    EXPECT_EQ(parse(configs[0].payload)["name"].toString(), "A1") << "a slot without a name is called by its address";
    EXPECT_EQ(configs[1].topic, "ha/switch/bridge-1_host/P16/config");

    // An empty discovery prefix turns device discovery off completely, whatever the slots hold.
    Identity off = identity();
    off.discoveryPrefix.clear();
    EXPECT_TRUE(BuildDiscovery(devices, off).empty());
}

TEST(MqttAutomation, SetTopicsAreReadBackOnlyWhenWhole)
{
    using Kind = AutomationTarget::Kind;
    // A base topic that has its own slash checks that parsing strips the whole base rather than
    // counting fixed levels.
    Identity nested = identity();
    nested.baseTopic = "house/x10";
    const struct {
        Identity id;
        const char* topic;
        std::optional<Kind> kind;
        const char* object;
    } cases[] = {
        {identity(), "x10/scene/evening/set", Kind::Scene, "evening"},
        {identity(), "x10/schedule/porch-off/set", Kind::Schedule, "porch-off"},
        {nested, "house/x10/scene/a/set", Kind::Scene, "a"},
        {identity(), "x10/scene//set", std::nullopt, ""},
        {identity(), "x10/scene/a/b/set", std::nullopt, ""},
        {identity(), "x10/scene/evening/state", std::nullopt, ""},
        {identity(), "x10/schedule/set", std::nullopt, ""},
        {identity(), "x10/A1/set", std::nullopt, ""},
        {identity(), "other/scene/evening/set", std::nullopt, ""},
    };
    // Only base/scene|schedule/id/set with a non-empty, single-level id yields a target. An empty
    // id, an extra level, a state topic, a missing id, a device set topic and another base all
    // give nullopt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        const std::optional<AutomationTarget> target = ParseAutomationSetTopic(c.id, c.topic);
        ASSERT_EQ(target.has_value(), c.kind.has_value());
        if (target) {
            EXPECT_EQ(target->kind, *c.kind);
            EXPECT_EQ(target->id, c.object);
        }
    }
    // The subscriptions use the single-level wildcard, so the broker delivers only topics of the
    // one shape the parser accepts.
    EXPECT_EQ(AutomationSetPatterns(nested),
              (std::vector<std::string>{"house/x10/scene/+/set", "house/x10/schedule/+/set"}));
}

TEST(MqttAutomation, PayloadsAreOnAndOffInAnyCase)
{
    // IsSceneRun trims whitespace and ignores case, but only the word ON runs a scene. The JSON
    // state form is refused.
    EXPECT_TRUE(IsSceneRun("ON"));
    EXPECT_TRUE(IsSceneRun(" on\n"));
    for (const char* other : {"OFF", "", "ONE", "{\"state\":\"ON\"}"})
        EXPECT_FALSE(IsSceneRun(other)) << other;
    // An optional bool: true or false for ON/OFF in any case, nullopt for any other word and for
    // an empty payload.
    EXPECT_EQ(ParseScheduleSwitch("ON"), true);
    EXPECT_EQ(ParseScheduleSwitch("off"), false);
    EXPECT_EQ(ParseScheduleSwitch("TOGGLE"), std::nullopt);
    EXPECT_EQ(ParseScheduleSwitch(""), std::nullopt);
}

TEST(MqttAutomation, NoConfigsWithoutADiscoveryPrefix)
{
    // A scene is tied to no X10 address, so its config carries an empty address and is named by
    // the scene id.
    automation::AutomationDocument document;
    document.scenes.push_back({"evening", "Evening", {}});
    Identity off = identity();
    off.discoveryPrefix.clear();
    EXPECT_TRUE(BuildAutomationDiscovery(document, off).empty());
    const std::vector<DiscoveryConfig> configs = BuildAutomationDiscovery(document, identity());
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].topic, "ha/scene/bridge-1_host/evening/config");
    EXPECT_EQ(configs[0].address, "");
}

TEST(MqttDiscovery, TheDeviceNamesItsMakerAndLinksTheWebRemoteOnlyWhenItsAddressIsKnown)
{
    const std::vector<DeviceInfo> devices = {slot(1, "Hall lamp", "A1", DeviceModule::Lamp),
                                             slot(2, "Porch motion", "C3", DeviceModule::Sensor)};
    // An empty link must leave configuration_url out entirely. Since a missing key reads as "",
    // the check on the next lines holds in both cases.
    for (const std::string url : {"", "http://192.168.1.20:6080/"}) {
        SCOPED_TRACE(url);
        Identity id = identity();
        id.configurationUrl = url;
        for (const DiscoveryConfig& config : BuildDiscovery(devices, id)) {
            const QJsonObject device = parse(config.payload)["device"].toObject();
            EXPECT_EQ(device["manufacturer"].toString(), "Brastovel");
            EXPECT_EQ(device.contains("configuration_url"), !url.empty()) << "the hub refuses an empty link";
            EXPECT_EQ(device["configuration_url"].toString().toStdString(), url);
        }
    }
}

TEST(MqttDiscovery, TheWebRemoteIsLinkedAtTheAddressItListensOnOrElseTheHosts)
{
    // WebRemoteUrl takes the listen address unless it is empty or the any-address form, and falls
    // back to the host otherwise. It gives "" when neither is known, when the port is 0, or when
    // the port is above 65535. The https flag picks the scheme.
    struct Case {
        int port;
        bool https;
        const char* listen;
        const char* host;
        const char* url;
    };
    const Case cases[] = {
        {6080, false, "", "192.168.1.20", "http://192.168.1.20:6080/"},
        {6080, false, "0.0.0.0", "192.168.1.20", "http://192.168.1.20:6080/"},
        {8443, true, "10.0.0.5", "192.168.1.20", "https://10.0.0.5:8443/"},
        {6080, false, "127.0.0.1", "", "http://127.0.0.1:6080/"},
        {6080, false, "", "", ""},                 // every address, and none known
        {0, false, "10.0.0.5", "192.168.1.20", ""},  // the web remote is off
        {70000, false, "", "192.168.1.20", ""},      // a port it cannot have bound
    };
    for (const Case& c : cases)
        EXPECT_EQ(WebRemoteUrl(c.port, c.https, c.listen, c.host), c.url) << c.port << " " << c.listen << " " << c.host;
}

TEST(MqttDiscovery, AConfigUnderAnotherNodeIsThisBridgesOnlyWithItsStatusTopicAndDeviceName)
{
    const Identity id = identity();
    // The node is the third level of prefix/component/node/object/config. Any other depth, another
    // prefix or a non-config last level gives "".
    EXPECT_EQ(DiscoveryNode(id, "ha/light/bridge-1_host/A1/config"), "bridge-1_host");
    EXPECT_EQ(DiscoveryNode(id, "ha/switch/x/B2/config"), "x");
    for (const char* topic : {"ha/light/A1/config", "ha/light/a/b/A1/config", "other/light/n/A1/config",
                              "ha/light/n/A1/state", "ha/status"})
        EXPECT_EQ(DiscoveryNode(id, topic), "") << topic;

    // What an earlier node id of this bridge published, as it published it.
    Identity earlier = id;
    earlier.nodeId = "x10halvorine-kitchen-pc";
    const std::vector<DeviceInfo> devices = {slot(1, "Hall lamp", "A1", DeviceModule::Lamp)};
    const std::string published = BuildDiscovery(devices, earlier).front().payload;
    EXPECT_TRUE(IsEarlierConfig(id, published));

    // Another base topic changes the status topic and another host changes the device name, so
    // either one makes a config someone else's.
    Identity otherBase = earlier;  // another instance on this host
    otherBase.baseTopic = "garage";
    Identity otherHost = earlier;  // another machine on the same base topic
    otherHost.hostName = "shed-pc";
    for (const Identity& other : {otherBase, otherHost})
        EXPECT_FALSE(IsEarlierConfig(id, BuildDiscovery(devices, other).front().payload)) << other.baseTopic << " " << other.hostName;
    // A payload without the device name, or one that is not JSON at all, is never claimed.
    EXPECT_FALSE(IsEarlierConfig(id, R"({"availability_topic":"x10/status"})"));
    EXPECT_FALSE(IsEarlierConfig(id, "x10/status"));
}

TEST(MqttDiscovery, IdsKeepOnlyLettersDigitsUnderscoresAndHyphens)
{
    // SafeId replaces each character outside letters, digits, underscore and hyphen with one
    // underscore, one for one. "+#" becomes "__", so the length is kept.
    EXPECT_EQ(SafeId("x10halvorine-pc.home.lan"), "x10halvorine-pc_home_lan");
    EXPECT_EQ(SafeId("a b/c+#d_E-9"), "a_b_c__d_E-9");
}

TEST(MqttState, StateJsonCarriesBrightnessForLampsWithAKnownLevel)
{
    struct Case {
        PowerState power;
        std::optional<int> level;
        bool lamp;
        std::optional<std::string> json;
    };
    // Brightness is the level scaled onto 0–255 and rounded: 50 → 127.5 → 128, and 40 → 102. It is
    // kept while a lamp is off if the level is known. An unknown power state gives no JSON at all.
    const Case cases[] = {
        {PowerState::On, 100, true, R"({"brightness":255,"state":"ON"})"},
        {PowerState::On, 50, true, R"({"brightness":128,"state":"ON"})"},
        {PowerState::Off, 40, true, R"({"brightness":102,"state":"OFF"})"},
        {PowerState::On, std::nullopt, true, R"({"state":"ON"})"},
        {PowerState::On, 100, false, R"({"state":"ON"})"},
        {PowerState::Off, std::nullopt, false, R"({"state":"OFF"})"},
        {PowerState::Unknown, 30, true, std::nullopt},
    };
    for (const Case& c : cases) {
        DeviceState state;
        state.power = c.power;
        state.level = c.level;
        EXPECT_EQ(StateJson(state, c.lamp), c.json) << c.json.value_or("nothing");
    }
}

TEST(MqttState, HeardAndErrorMessages)
{
    // Compared as parsed objects, so key order does not matter. A house-only address prints as its
    // letter, and a missing amount prints as null.
    EXPECT_EQ(parse(HeardJson({X10Address::Unit('A', 1), FunctionCode::On, std::nullopt, "CM11A"})),
              parse(R"({"address":"A1","function":"ON","amount":null,"interface":"CM11A"})"));
    EXPECT_EQ(parse(HeardJson({X10Address::House('C'), FunctionCode::Dim, 30, "CM15A"})),
              parse(R"({"address":"C","function":"DIM","amount":30,"interface":"CM15A"})"));
    EXPECT_EQ(parse(ErrorJson("B2", "Unable to open com port: 2")),
              parse(R"({"address":"B2","error":"Unable to open com port: 2"})"));
}

TEST(MqttCommands, SetPayloads)
{
    const X10Address a1 = X10Address::Unit('A', 1);
    struct Case {
        const char* payload;
        bool lamp;
        std::optional<X10Function> function;
        int amount;
    };
    // Plain ON/OFF, trimmed and in any case, works for any module. JSON brightness works only for
    // lamps and becomes Level with LevelFromBrightness as the amount: 255 → 100, 128 → 50, 1 → 1.
    // Brightness 0 means Off, and brightness sent with OFF is ignored, as is transition.
    const Case cases[] = {
        {"ON", true, X10Function::On, 0},
        {"off", false, X10Function::Off, 0},
        {" ON\n", false, X10Function::On, 0},
        {R"({"state":"ON"})", true, X10Function::On, 0},
        {R"({"state":"OFF","brightness":200})", true, X10Function::Off, 0},
        {R"({"state":"ON","brightness":255})", true, X10Function::Level, 100},
        {R"({"state":"ON","brightness":128,"transition":2})", true, X10Function::Level, 50},
        {R"({"state":"ON","brightness":1})", true, X10Function::Level, 1},
        {R"({"state":"ON","brightness":0})", true, X10Function::Off, 0},
        {R"({"state":"ON"})", false, X10Function::On, 0},
        // Refused, each with its reason.
        {R"({"state":"ON","brightness":128})", false, std::nullopt, 0},
        {R"({"state":"ON","brightness":256})", true, std::nullopt, 0},
        {R"({"state":"ON","brightness":-1})", true, std::nullopt, 0},
        {R"({"state":"ON","brightness":12.5})", true, std::nullopt, 0},
        {R"({"state":"ON","brightness":"128"})", true, std::nullopt, 0},
        {R"({"state":"TOGGLE"})", true, std::nullopt, 0},
        {R"({"brightness":128})", true, std::nullopt, 0},
        {R"({"state":"ON")", true, std::nullopt, 0},
        {"[1,2]", true, std::nullopt, 0},
        {"DIM", true, std::nullopt, 0},
        {"", true, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const ParsedCommand parsed = ParseSetPayload(a1, c.payload, c.lamp);
        ASSERT_EQ(parsed.command.has_value(), c.function.has_value()) << parsed.error;
        // Every refusal must carry a non-empty reason, since callers report it.
        if (!parsed.command) {
            EXPECT_FALSE(parsed.error.empty());
            continue;
        }
        EXPECT_EQ(parsed.command->address, a1);
        EXPECT_EQ(parsed.command->function, *c.function);
        EXPECT_EQ(parsed.command->amount, c.amount);
    }

    // The all-units payload accepts only the plain words. Its JSON form is refused.
    EXPECT_EQ(ParseAllPayload("ON").command->address, X10Address::All());
    EXPECT_EQ(ParseAllPayload("off").command->function, X10Function::Off);
    EXPECT_FALSE(ParseAllPayload(R"({"state":"ON"})").command);
}

TEST(MqttCommands, TextFormIsReadAsTheNetworkReadsIt)
{
    struct Case {
        const char* text;
        std::optional<std::string> command;  // as DeviceCommand::Text()
    };
    // The text is trimmed and read in any case, then written back upper case. Refused: a missing
    // function, unit 17, house Q, a DIM above 100 or with no amount, an unknown word, a trailing
    // word, a second line, and DIM on the all-units form.
    const Case cases[] = {
        {"A1 ON", "A1 ON"},
        {" c3 dim 20\n", "C3 DIM 20"},
        {"P16 BRIGHT 5", "P16 BRIGHT 5"},
        {"Z99 OFF", "Z99 OFF"},
        {"A1", std::nullopt},
        {"A17 ON", std::nullopt},
        {"Q1 ON", std::nullopt},
        {"A1 DIM 101", std::nullopt},
        {"A1 DIM", std::nullopt},
        {"A1 SHOUT", std::nullopt},
        {"A1 OFF CONFIRMED", std::nullopt},
        {"B1 OFF\nB1 ON", std::nullopt},  // a second line
        {"Z99 DIM 20", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const ParsedCommand parsed = ParseCommandText(c.text);
        EXPECT_EQ(parsed.command ? std::optional(parsed.command->Text()) : std::nullopt, c.command) << c.text;
        // The error is empty exactly when a command was parsed.
        EXPECT_EQ(parsed.error.empty(), c.command.has_value()) << c.text;
    }
}

TEST(MqttCommands, BrightnessAndLevelRoundTrip)
{
    // 255 brightness values fold into 100 levels, so a round trip from brightness may drift by up
    // to 2. A level stays within 1..100 for any nonzero brightness.
    for (int brightness = 1; brightness <= 255; ++brightness) {
        const int level = LevelFromBrightness(brightness);
        ASSERT_GE(level, 1);
        ASSERT_LE(level, 100);
        EXPECT_LE(std::abs(BrightnessFromLevel(level) - brightness), 2) << brightness;
    }
    // Starting from a level, including 0, the round trip is exact.
    for (int level = 0; level <= 100; ++level)
        EXPECT_EQ(LevelFromBrightness(BrightnessFromLevel(level)), level);
}

}  // namespace
}  // namespace x10::mqtt
