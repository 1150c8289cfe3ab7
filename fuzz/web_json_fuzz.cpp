// The web API's request bodies fed any bytes, read as each call reads them: the settings
// (PUT /api/settings), a slot's command (POST /api/devices/<n>), the new password (POST
// /api/password); and the Cookie header a session is read from. None raises. Settings
// that are refused leave every value as it was; settings that are taken hold only values
// in range, and what GET /api/settings then shows reads back to the same settings. A
// command read carries an amount its function takes; a password taken has 8 to 64
// characters. A cookie's value lies within its header and holds no separator.

#include "model/device_table.h"
#include "web/api_json.h"
#include "web/device_api.h"
#include "web/device_json.h"
#include "web/settings_json.h"
#include "web/sign_in.h"

#include <QJsonValue>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "web json fuzz: %s\n", what);
        std::abort();
    }
}

// What a first start shows: the default slots, the CM11A.
x10::web::EditableSettings defaults()
{
    x10::web::EditableSettings settings;
    for (int n = 1; n <= x10::kSlotCount; ++n)
        settings.slots[static_cast<size_t>(n - 1)] = x10::DefaultSlot(n);
    settings.interfaceChoice = x10::InterfaceChoice::Cm11;
    return settings;
}

void checkSettings(const QJsonObject& body)
{
    using x10::web::EditableSettings;
    const EditableSettings before = defaults();
    EditableSettings merged = before;
    if (!x10::web::MergeSettings(body, merged).empty()) {
        require(merged == before, "refused settings changed a value");
        return;
    }
    require(merged.comPort >= 1 && merged.comPort <= 8, "a COM port outside 1 to 8");
    require(merged.tcpPort >= 1 && merged.tcpPort <= 65535, "a TCP port outside 1 to 65535");
    require(merged.tcpMaxConnections >= 0 && merged.tcpMaxConnections <= 65535, "a connection limit out of range");
    require(merged.httpPort >= 0 && merged.httpPort <= 65535, "an HTTP port outside 0 to 65535");
    require(merged.latitude.empty() == merged.longitude.empty(), "a latitude without a longitude or the reverse");
    for (const x10::DeviceSlot& slot : merged.slots) {
        require(x10::web::SlotAddress(slot.Id).has_value(), "a slot address that is none");
        require(slot.Name.find('~') == std::string::npos && slot.Name.find('"') == std::string::npos,
                "a slot name with the device list's separator or quote");
    }
    EditableSettings shown = before;
    require(x10::web::MergeSettings(x10::web::SettingsJson(merged), shown).empty(),
            "the settings shown are refused when sent back");
    require(x10::web::SettingsJson(merged).value("mqtt").toObject().value("password").isUndefined(),
            "the MQTT password is shown");
    // The MQTT password is written, never shown: it cannot read back.
    shown.mqtt.password = merged.mqtt.password;
    require(shown == merged, "the settings shown read back to other settings");
}

void checkSlotCommand(const x10::web::HttpRequest& request)
{
    using x10::X10Function;
    const x10::web::SlotCommandBody body = x10::web::ReadSlotCommandBody(request);
    if (!body.command) {
        require(!body.error.empty(), "a command body refused without a reason");
        return;
    }
    const X10Function function = body.command->function;
    const int amount = body.command->amount;
    if (function == X10Function::Dim || function == X10Function::Bright)
        require(amount >= 1 && amount <= 100, "a step outside 1 to 100");
    else if (function == X10Function::Level)
        require(amount >= 0 && amount <= 100, "a level outside 0 to 100");
    else
        require(function == X10Function::On || function == X10Function::Off, "a function the API does not offer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    x10::web::HttpRequest request;
    request.method = "POST";
    request.body = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    checkSlotCommand(request);
    if (const std::optional<QJsonObject> body = x10::web::RequestObject(request)) {
        checkSettings(*body);
        const QJsonValue fresh = body->value("new");
        if (fresh.isString() && x10::web::PasswordProblem(fresh.toString()).empty()) {
            const qsizetype length = fresh.toString().toUcs4().size();
            require(length >= 8 && length <= 64, "a password of a length that is refused");
        }
    }

    const std::string header(reinterpret_cast<const char*>(data), size);
    const std::string value = x10::web::CookieValue(header, "x10session");
    require(value.find(';') == std::string::npos, "a cookie value running past its separator");
    require(value.empty() || header.find(value) != std::string::npos, "a cookie value not in its header");
    return 0;
}
