#include "web/status_api.h"

#include "web/api_json.h"

#include <QDateTime>
#include <QJsonArray>

namespace x10::web {
namespace {

constexpr const char* kVersion = X10_WEB_VERSION;

QString isoTime(std::chrono::system_clock::time_point time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC).toString(Qt::ISODateWithMs);
}

QJsonValue textOrNull(const std::string& text)
{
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
    if (!subscription_)
        subscription_ = control_.Subscribe([this](const ControlEvent& event) { onEvent(event); });
}

void StatusApi::Stop()
{
    if (subscription_) {
        control_.Unsubscribe(*subscription_);
        subscription_.reset();
    }
}

void StatusApi::set(bool failed, const std::string& error)
{
    if (failed == failed_ && error == error_)
        return;
    failed_ = failed;
    error_ = error;
    since_ = std::chrono::system_clock::now();
}

void StatusApi::CommandFailed(const std::string& message)
{
    set(true, message);
}

void StatusApi::onEvent(const ControlEvent& event)
{
    switch (event.kind) {
    case ControlEvent::Kind::Failure:
        set(true, event.message);
        break;
    case ControlEvent::Kind::Heard:
        set(false, {});
        break;
    case ControlEvent::Kind::State:
        // A command confirmed since the failure; not the earlier state a failed command
        // goes back to, which keeps its earlier time.
        if (event.state.source == StateSource::Sent && !event.state.pending && event.state.changed &&
            *event.state.changed > since_)
            set(false, {});
        break;
    case ControlEvent::Kind::Slots:
    case ControlEvent::Kind::Security:
    case ControlEvent::Kind::Sensor:
        break;
    }
}

QJsonObject StatusApi::Status() const
{
    const std::string name = sources_.interfaceName ? sources_.interfaceName() : std::string();
    const bool none = name.empty() || name == "none";
    const LinkStatus mqtt = sources_.mqtt ? sources_.mqtt() : LinkStatus{};
    QJsonArray urls;
    for (const std::string& url : urls_)
        urls.append(QString::fromStdString(url));
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    return QJsonObject{
        {"interface", QJsonObject{{"name", QString::fromStdString(none ? "none" : name)},
                                  {"state", none ? "closed" : failed_ ? "failed" : "open"},
                                  {"error", textOrNull(none ? std::string() : error_)},
                                  {"since", isoTime(since_)}}},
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
