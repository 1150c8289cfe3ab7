// The device calls of the API: the list of enabled devices, a command to one slot or to
// all devices, and the live feed of their changes. A command is answered once its
// interface has it, with the new state (or, when the caller asks to wait, once the
// interface confirmed it); an answer that arrives after the web remote has stopped says so
// instead.
#pragma once

#include "control/device_control.h"
#include "web/confirmation_wait.h"
#include "model/live_settings.h"
#include "web/http_server.h"
#include "web/live_feed.h"
#include "web/sign_in.h"
#include "web/web_log.h"

#include <QJsonArray>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace x10::web {

// What the body of POST /api/devices/<slot> asks for: a function and its amount (the
// address is the slot's), or why it is refused (400).
struct SlotCommandBody {
    std::optional<DeviceCommand> command;
    std::string error;
    // "wait": true: answered once the interface confirmed the command or gave up on it.
    bool wait = false;
};
SlotCommandBody ReadSlotCommandBody(const HttpRequest& request);

class DeviceApi {
public:
    // `commandFailed` hears the interface's message when a command fails there (502).
    DeviceApi(DeviceControl& control, const LiveSettings& settings, LiveFeed& feed, WebLog log,
              std::function<void(const std::string&)> commandFailed = {});

    // Commands answer normally only in between; a late answer gets 503.
    void Start() { *running_ = true; }
    void Stop();

    // GET /api/devices
    void List(HttpExchange& exchange, const HttpHeaders& cookie) const;
    // GET /api/sensors: {"sensors":[...],"unlisted":[...],"supervision":<minutes>}, the
    // enabled sensors with their state and the unnamed addresses heard lately.
    void Sensors(HttpExchange& exchange, const HttpHeaders& cookie) const;
    // POST /api/devices/<slot> {"command":"on"|"off"|"dim"|"bright"|"level","amount":n,"wait":bool}
    void CommandSlot(const std::shared_ptr<HttpExchange>& exchange, const std::string& slotText,
                     const HttpHeaders& cookie);
    // POST /api/all {"command":"on"|"off","wait":bool}
    void CommandAll(const std::shared_ptr<HttpExchange>& exchange, const HttpHeaders& cookie);
    // GET /api/events: a Server-Sent Events stream until the caller's session ends.
    void OpenFeed(HttpExchange& exchange, const Caller& caller, const HttpHeaders& cookie);

private:
    QJsonArray enabledDevices() const;
    // Sends the command and answers once the interface has it (or, with `wait`, once it
    // confirmed it): the one slot, or every device for slot 0 (an all-devices address).
    void submit(const std::shared_ptr<HttpExchange>& exchange, const DeviceCommand& command, int slot,
                const HttpHeaders& cookie, bool wait);
    void answer(HttpExchange& exchange, const DeviceCommand& command, int slot, const HttpHeaders& cookie) const;
    void answerFailure(HttpExchange& exchange, const std::string& message, const std::string& hint) const;
    // The units an all-devices command switches: the enabled slots' but the sensors'.
    std::vector<X10Address> allUnits() const;

    DeviceControl& control_;
    const LiveSettings& settings_;
    LiveFeed& feed_;
    const WebLog log_;
    const std::function<void(const std::string&)> commandFailed_;
    // Shared with the answers still to come, which may outlive this object.
    const std::shared_ptr<bool> running_ = std::make_shared<bool>(false);
    // Commands whose callers wait for the confirmation; each ends within its limit.
    std::vector<std::shared_ptr<ConfirmationWait>> waits_;
};

}  // namespace x10::web
