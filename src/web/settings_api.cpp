#include "web/settings_api.h"

#include "model/settings.h"
#include "serial/serial_port.h"
#include "web/api_json.h"
#include "web/settings_json.h"

#include <QJsonArray>

namespace x10::web {
namespace {

// What clients and the log read.
constexpr const char* kNotAnObject = "The settings must be a JSON object";
constexpr const char* kSaved = "Saved.";
constexpr const char* kSavedForNextStart = "Saved. The new port or limit takes effect at the next start.";
constexpr const char* kChangedFrom = "Settings changed from ";
constexpr const char* kPortZero = "httpPort: 0 would turn the web remote off; only the settings file can do that";
constexpr const char* kPortIsTcp = "httpPort: must differ from tcpPort";

// Kept in the store beside the settings LiveSettings holds; read there as the TCP
// server reads it at its start.
constexpr const char* kTcpMaxConnectionsKey = "TcpMaxConnections";
constexpr int kDefaultTcpMaxConnections = 3;

}  // namespace

SettingsApi::SettingsApi(LiveSettings& settings, SettingsStore& store, WebRemoteHooks hooks, WebLog log,
                         std::function<bool(int port)> portTaken)
    : settings_(settings), store_(store), hooks_(std::move(hooks)), log_(log), portTaken_(std::move(portTaken))
{
}

std::string SettingsApi::lockOut(const EditableSettings& wanted, const EditableSettings& current) const
{
    // Only the settings file turns the page off: from the page it would lock its user out.
    if (wanted.httpPort == 0 && current.httpPort != 0)
        return kPortZero;
    if (wanted.httpPort != 0 && wanted.httpPort == wanted.tcpPort &&
        (wanted.httpPort != current.httpPort || wanted.tcpPort != current.tcpPort))
        return kPortIsTcp;
    if (wanted.httpPort != 0 && wanted.httpPort != current.httpPort && portTaken_ && portTaken_(wanted.httpPort))
        return "httpPort: port " + std::to_string(wanted.httpPort) + " is in use by another program";
    // A TCP port saved "for the next start" that cannot be bound would end that start.
    if (wanted.tcpPort != current.tcpPort && hooks_.tcpPortRefused)
        if (const std::string problem = hooks_.tcpPortRefused(wanted.tcpPort); !problem.empty())
            return "tcpPort: port " + std::to_string(wanted.tcpPort) + " " + problem;
    return {};
}

EditableSettings SettingsApi::current(int tcpMaxConnections) const
{
    const std::string comDevice = SerialDevicePath("COM" + std::to_string(settings_.ComPort()), [this](int n) {
        const std::string key = "ComDevice" + std::to_string(n);
        return store_.ValueExists(key) ? store_.ReadString(key) : std::string();
    });
    return CurrentSettings(settings_, tcpMaxConnections, comDevice);
}

int SettingsApi::tcpMaxConnections() const
{
    return store_.ValueExists(kTcpMaxConnectionsKey) ? store_.ReadInteger(kTcpMaxConnectionsKey)
                                                     : kDefaultTcpMaxConnections;
}

void SettingsApi::putInEffect(const EditableSettings& wanted, const EditableSettings& current)
{
    // A changed slot reaches every feed through device control (a "slots" message).
    for (int n = 1; n <= kSlotCount; ++n)
        if (!(wanted.slots[static_cast<size_t>(n - 1)] == current.slots[static_cast<size_t>(n - 1)]))
            settings_.SetSlot(n, wanted.slots[static_cast<size_t>(n - 1)]);
    settings_.SetInterface(wanted.interfaceChoice);
    settings_.SetComPort(wanted.comPort);
    settings_.SetRadioInterface(wanted.radioInterface);
    settings_.SetRadioComPort(wanted.radioComPort);
    settings_.SetTcpPortField(wanted.tcpPort);
    WebSettings web = settings_.Web();
    web.httpPort = wanted.httpPort;
    web.allowedHosts = wanted.allowedHosts;
    settings_.SetWeb(web);
    settings_.SetMqtt(wanted.mqtt);
    settings_.SetLatitude(wanted.latitude);
    settings_.SetLongitude(wanted.longitude);
    // A changed table reaches device control (and every feed, as a "slots" message).
    settings_.SetSensors(wanted.sensors);
    store_.WriteInteger(kTcpMaxConnectionsKey, wanted.tcpMaxConnections);
    // The device of the chosen port: only when the page changed it, so that a new port
    // number does not take the old port's device along.
    if (wanted.comDevice != current.comDevice)
        store_.WriteString("ComDevice" + std::to_string(wanted.comPort), wanted.comDevice);
}

void SettingsApi::Get(HttpExchange& exchange, const HttpHeaders& cookie)
{
    try {
        exchange.Respond(JsonReply(200, SettingsJson(current(tcpMaxConnections()), SerialDevicesPresent()), cookie));
    } catch (const std::exception& e) {
        exchange.Respond(ErrorReply(500, e.what()));
    }
}

void SettingsApi::Put(HttpExchange& exchange, const HttpHeaders& cookie)
{
    const std::optional<QJsonObject> body = RequestObject(exchange.Request());
    if (!body) {
        exchange.Respond(ErrorReply(400, kNotAnObject));
        return;
    }
    try {
        const EditableSettings before = current(tcpMaxConnections());
        EditableSettings after = before;
        if (const std::string problem = MergeSettings(*body, after); !problem.empty()) {
            exchange.Respond(ErrorReply(400, problem));
            return;
        }
        if (const std::string problem = lockOut(after, before); !problem.empty()) {
            exchange.Respond(ErrorReply(400, problem));
            return;
        }
        if ((after.latitude != before.latitude || after.longitude != before.longitude) && hooks_.locationRefused)
            if (const std::string problem = hooks_.locationRefused(after.latitude, after.longitude); !problem.empty()) {
                exchange.Respond(ErrorReply(400, "latitude: " + problem));
                return;
            }
        // Applied as the window's edits are, then saved at once (the store replaces its
        // file in one step). A save that fails takes the edits back: the answer says
        // nothing changed, so nothing has.
        putInEffect(after, before);
        try {
            SaveSettings(store_, settings_);
        } catch (const std::exception&) {
            putInEffect(before, after);
            throw;
        }
        log_.Line(kChangedFrom + exchange.Request().peer);

        if (after.interfaceChoice != before.interfaceChoice && hooks_.interfaceChanged)
            hooks_.interfaceChanged();
        if ((after.comPort != before.comPort || after.comDevice != before.comDevice) && hooks_.comPortChanged)
            hooks_.comPortChanged();
        if ((after.radioInterface != before.radioInterface || after.radioComPort != before.radioComPort) &&
            hooks_.radioChanged)
            hooks_.radioChanged();
        if (hooks_.settingsChanged)
            hooks_.settingsChanged();

        QJsonArray nextStart;
        if (after.tcpPort != before.tcpPort)
            nextStart.append("tcpPort");
        if (after.tcpMaxConnections != before.tcpMaxConnections)
            nextStart.append("tcpMaxConnections");
        if (after.httpPort != before.httpPort)
            nextStart.append("httpPort");
        QJsonObject reply = SettingsJson(current(after.tcpMaxConnections), SerialDevicesPresent());
        reply["nextStart"] = nextStart;
        reply["message"] = nextStart.isEmpty() ? kSaved : kSavedForNextStart;
        exchange.Respond(JsonReply(200, reply, cookie));
    } catch (const std::exception& e) {
        exchange.Respond(ErrorReply(500, e.what()));
    }
}

}  // namespace x10::web
