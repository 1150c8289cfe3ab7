// What the MQTT bridge says and understands, apart from the connection: topic names,
// the retained state and discovery payloads, the event messages, and the commands.
#pragma once

#include "x10/security.h"

#include "control/device_control.h"

#include <QJsonObject>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace x10::mqtt {

// Who the bridge is on the broker and to the hub.
struct Identity {
    std::string nodeId;  // the instance id with only letters, digits, '_' and '-'
    std::string baseTopic;
    std::string discoveryPrefix;  // empty: no discovery
    std::string hostName;
    std::string model;  // the interface in use
    std::string version;
    std::string configurationUrl;  // the web remote's address; empty: none
};

// What the hub shows as the maker of the bridge's device.
inline constexpr const char* kManufacturer = "Brastovel";

// `text` with every character but letters, digits, '_' and '-' replaced by '_'.
std::string SafeId(std::string_view text);

std::string StatusTopic(const Identity& id);
std::string HeardTopic(const Identity& id);
std::string ErrorTopic(const Identity& id);
std::string CommandTopic(const Identity& id);
std::string SetTopic(const Identity& id, const std::string& address);  // also "all"
std::string StateTopic(const Identity& id, const std::string& address);
std::string HubStatusTopic(const Identity& id);
// The configs of every node in the components the bridge uses (with `automation`, the
// scenes' too), as subscription patterns: where those it published under an earlier node
// id are found.
std::vector<std::string> DiscoveryPatterns(const Identity& id, bool automation = false);
// The node id in a discovery topic <prefix>/<component>/<node>/<object>/config; empty
// when the topic is not one.
std::string DiscoveryNode(const Identity& id, const std::string& topic);
// Whether a config found under another node id is one this bridge published before its
// node id changed: its device is named as this bridge's is and its entities follow this
// bridge's status topic (sensors among their availabilities), or it is a remote's trigger
// (a device reached through the bridge) listening on this bridge's security topics.
bool IsEarlierConfig(const Identity& id, const std::string& payload);

// The web remote's address: http(s)://<address>:<port>/, the address it listens on, or the
// host's when it listens on every address. Empty when it is off or no address is known.
std::string WebRemoteUrl(int httpPort, bool https, const std::string& listenAddress, const std::string& hostAddress);

// A unit address as slots and topics name it ("a1" and "A01" read as "A1").
std::optional<X10Address> ParseUnitAddress(std::string_view text);

// What every discovery config of the bridge has: `name`, the unique id <node>_<objectId>,
// the availability on the status topic, the bridge's device and the origin.
QJsonObject DiscoveryBase(const Identity& id, const std::string& name, const std::string& objectId);
// <prefix>/<component>/<node>/<objectId>/config
std::string DiscoveryTopic(const Identity& id, const std::string& component, const std::string& objectId);
std::string CompactJson(const QJsonObject& object);

struct DiscoveryConfig {
    std::string address;  // "A1"; empty for a scene's or a schedule's
    std::string topic;
    std::string payload;
    bool operator==(const DiscoveryConfig&) const = default;
};
// One retained config per enabled slot with a unit address (the first slot of an
// address names it); nothing when discovery is off.
std::vector<DiscoveryConfig> BuildDiscovery(const std::vector<DeviceInfo>& devices, const Identity& id);

// Whether the first enabled slot at the address is a lamp (also when no slot names it).
bool IsLamp(const std::vector<DeviceInfo>& devices, const std::string& address);

// {"state":"ON","brightness":128}: brightness for lamps with a known level. Nothing
// while the state is unknown.
std::optional<std::string> StateJson(const DeviceState& state, bool lamp);
// {"address":"A1","function":"ON","amount":null,"interface":"CM11A"}
std::string HeardJson(const HeardEvent& heard);
// <base>/security/<address>, not retained: every frame of the security family, also from
// addresses in no sensor entry. {"address":"C61B","function":"alert","delay":"min",
// "battery_low":false,"tamper":false,"interface":"CM15A"} (a delay only for sensors).
std::string SecurityTopic(const Identity& id, const std::string& address);
// `console`: the address is a console's, whose arming is named by mode and delay.
std::string SecurityJson(const SecurityReading& reading, const std::string& interfaceName, bool console = false);
// A camera remote's key, on the heard topic: {"camera":"up","house":"A","interface":"CM15A"}.
std::string CameraJson(const CameraReading& camera, const std::string& interfaceName);
// <base>/interface/<name> (retained), the name in lower case without punctuation
// ("cm11a", "cm15acm19a", "cm17a"): how the interface's device stands, {"state":"open",
// "path":"/dev/ttyUSB0","error":null,"hint":null,"retry":null}, "state" in the status's
// words ("not found", "no permission", ...). "online" is "open" alone.
std::string InterfaceTopic(const Identity& id, const std::string& interfaceName);
std::string InterfaceJson(const InterfaceHealth& health);
// {"address":"A1","error":"..."} with "command" when one failed and "hint" (what a person can
// do) when there is one; a failure of an interface itself names it instead of an address:
// {"interface":"CM11A","error":"..."}.
struct ErrorReport {
    std::string address;
    std::string error;
    std::string command;
    std::string hint;
    std::string interfaceName;
};
std::string ErrorJson(const ErrorReport& report);
std::string ErrorJson(const std::string& address, const std::string& error, const std::string& command = {});

// A command read from a message, or why it cannot be one.
struct ParsedCommand {
    std::optional<DeviceCommand> command;
    std::string error;
};
// "ON", "OFF" or {"state":"ON","brightness":0-255} for one unit; brightness only for lamps.
ParsedCommand ParseSetPayload(const X10Address& address, std::string_view payload, bool lamp);
// "ON" or "OFF" for every enabled device.
ParsedCommand ParseAllPayload(std::string_view payload);
// The text form for any address: "A1 ON", "C3 DIM 20", "B ALL UNITS OFF".
ParsedCommand ParseCommandText(std::string_view text);

// A brightness 0 to 255 as a level 0 to 100 and back; a lit lamp is never level 0.
int LevelFromBrightness(int brightness);
int BrightnessFromLevel(int level);

}  // namespace x10::mqtt
