/*
 * Builds the JSON for GET /api/status from device control's interfaces, the callbacks in
 * StatusSources and the page addresses that Start hands in. Between Start and Stop it listens to
 * control events, keeping the last failure's message and calling Status on each interface event.
 * Status is const but updates the mutable mainState_ and since_, so "since" is the time of the
 * first Status call that saw the current main state.
 */
#include "web/status_api.h"

#include "web/api_json.h"
#include "web/device_json.h"

#include <QDateTime>
#include <QJsonArray>

namespace x10::web {
namespace {

constexpr const char* kVersion = X10_WEB_VERSION;

QString isoTime(std::chrono::system_clock::time_point time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    // Whole milliseconds since the epoch, written as UTC ISO 8601 text with milliseconds.
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC).toString(Qt::ISODateWithMs);
}

QJsonValue textOrNull(const std::string& text)
{
    // An empty error or failure becomes JSON null, not "".
    return text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(text));
}

}  // namespace

StatusApi::StatusApi(DeviceControl& control, StatusSources sources) : control_(control), sources_(std::move(sources))
{
}

StatusApi::~StatusApi()
{
    Stop();
}

void StatusApi::Start(std::vector<std::string> urls)
{
    urls_ = std::move(urls);
    // A second Start replaces the addresses but keeps the one subscription.
    if (!subscription_)
        subscription_ = control_.Subscribe([this](const ControlEvent& event) { onEvent(event); });
}

void StatusApi::Stop()
{
    // Does nothing once unsubscribed, so the destructor may call it after an explicit Stop.
    if (subscription_) {
        control_.Unsubscribe(*subscription_);
        subscription_.reset();
    }
}

void StatusApi::CommandFailed(const std::string& message)
{
    lastFailure_ = message;
}

void StatusApi::onEvent(const ControlEvent& event)
{
    // A failure event and CommandFailed write the same field; the later one wins.
    if (event.kind == ControlEvent::Kind::Failure)
        lastFailure_ = event.message;
    if (event.kind == ControlEvent::Kind::Interface)
        (void)Status();  // notes since when the main interface stands as it does now
}

QJsonObject StatusApi::Status() const
{
    const std::string name = sources_.interfaceName ? sources_.interfaceName() : std::string();
    // No name, or "none", leaves main at its closed default even when device control still lists a
    // main interface.
    const bool none = name.empty() || name == "none";
    const LinkStatus mqtt = sources_.mqtt ? sources_.mqtt() : LinkStatus{};
    QJsonArray urls;
    for (const std::string& url : urls_)
        urls.append(QString::fromStdString(url));
    // Counted from the construction of this object, not from Start.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);

    QJsonArray interfaces;
    QJsonObject main{{"name", "none"}, {"state", "closed"}, {"path", QJsonValue::Null}, {"error", QJsonValue::Null},
                     {"hint", QJsonValue::Null}, {"retry", QJsonValue::Null}};
    LinkState state = LinkState::Closed;
    for (const InterfaceStatus& used : control_.Interfaces()) {
        interfaces.append(InterfaceJson(used.health, used.role));
        // Every interface is listed, but only one with role "main" replaces main; should there be
        // several, the last one wins.
        if (used.role == "main" && !none) {
            main = InterfaceJson(used.health);
            state = used.health.state;
        }
    }
    // How long it has stood so: from the first look that saw this state.
    if (state != mainState_) {
        mainState_ = state;
        since_ = std::chrono::system_clock::now();
    }
    main["since"] = isoTime(since_);
    main["lastFailure"] = textOrNull(lastFailure_);
    return QJsonObject{
        {"interface", main},
        {"interfaces", interfaces},
        {"mqtt", QJsonObject{{"state", QString::fromStdString(mqtt.state)}, {"error", textOrNull(mqtt.error)}}},
        {"version", kVersion},
        {"uptime", static_cast<qint64>(uptime.count())},
        {"urls", urls}};
}

void StatusApi::Get(HttpExchange& exchange, const HttpHeaders& cookie) const
{
    exchange.Respond(JsonReply(200, Status(), cookie));
}

}  // namespace x10::web
