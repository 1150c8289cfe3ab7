#include "web/web_remote.h"

#include "common/errors.h"
#include "web/device_api.h"
#include "web/live_feed.h"
#include "web/page_files.h"
#include "web/password_change.h"
#include "web/router.h"
#include "web/settings_api.h"
#include "web/sign_in.h"
#include "web/web_log.h"

#include <QHostInfo>
#include <QTimer>

namespace x10::web {
namespace {

// Every response: the page's own origin only, no inline script, no framing, no referrer.
const HttpHeaders kSecurityHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
};

// What the log and the caller of Start read.
std::string notAnIpv4Address(const std::string& address)
{
    return "The listen address \"" + address + "\" is not an IPv4 address";
}
std::string listeningOn(quint16 port, bool https)
{
    return "Web remote on port " + std::to_string(port) + (https ? " (HTTPS)" : " (HTTP)");
}

std::string machineNameOr(const std::string& name)
{
    return name.empty() ? QHostInfo::localHostName().toStdString() : name;
}

}  // namespace

// The parts, each in a file of its own, and the server that hands them the requests.
struct WebRemote::Impl {
    Impl(DeviceControl& control, LiveSettings& settings, SettingsStore& store, Logger& logger, WebRemoteHooks hooks,
         WebRemoteOptions options)
        : settings(settings), options(std::move(options)), log(logger, this->options.clock), feed(control),
          signIn(settings, feed, log, this->options.clock),
          devices(control, settings, feed, log), settingsApi(settings, store, std::move(hooks), log),
          password(settings, store, signIn, log),
          router(settings, machineNameOr(this->options.machineName), {signIn, devices, settingsApi, password}),
          http(this->options.limits, kSecurityHeaders,
               [this](const std::shared_ptr<HttpExchange>& exchange) { router.Handle(exchange); })
    {
        http.OnConnectionRefused([this](const std::string& peer, const std::string& line) { log.Limited(peer, line); });
        // The count of what the limit left out is written once that address's second is over.
        flush.setInterval(std::chrono::seconds(1));
        QObject::connect(&flush, &QTimer::timeout, [this] { log.Flush(); });
    }

    LiveSettings& settings;
    const WebRemoteOptions options;
    const WebLog log;
    LiveFeed feed;
    SignIn signIn;
    DeviceApi devices;
    SettingsApi settingsApi;
    PasswordChange password;
    Router router;
    HttpServer http;
    QTimer flush;
};

WebRemote::WebRemote(DeviceControl& control, LiveSettings& settings, SettingsStore& store, Logger& log,
                     WebRemoteHooks hooks, WebRemoteOptions options)
    : impl_(std::make_unique<Impl>(control, settings, store, log, std::move(hooks), std::move(options)))
{
    RegisterPageFiles();
}

WebRemote::~WebRemote()
{
    Stop();
}

void WebRemote::Start()
{
    const WebSettings web = impl_->settings.Web();
    if (web.httpPort == 0) {
        impl_->log.Line(kWebRemoteOff);
        return;
    }
    // Every failure here ends the start, as a TCP port that cannot be bound does.
    try {
        if (web.httpPort < 0 || web.httpPort > 65535)
            throw Exception(CouldNotBindMessage(web.httpPort));
        const std::string listenAddress =
            impl_->options.listenAddress ? impl_->options.listenAddress() : std::string();
        QHostAddress address = QHostAddress::Any;
        if (!listenAddress.empty() && (!address.setAddress(QString::fromStdString(listenAddress)) ||
                                       address.protocol() != QAbstractSocket::IPv4Protocol))
            throw Exception(notAnIpv4Address(listenAddress));
        const TlsFiles tls{web.httpsCertificate, web.httpsKey};
        impl_->http.Listen(address, static_cast<quint16>(web.httpPort), web.Https() ? &tls : nullptr);
    } catch (const EndpointStartError&) {
        throw;
    } catch (const std::exception& e) {
        throw EndpointStartError(e.what());
    }
    impl_->feed.Start();
    impl_->devices.Start();
    impl_->flush.start();
    impl_->log.Line(listeningOn(impl_->http.Port(), web.Https()));
}

void WebRemote::Stop()
{
    impl_->devices.Stop();
    impl_->feed.Stop();
    impl_->http.Close();
    impl_->flush.stop();
    impl_->log.Flush();
}

bool WebRemote::Listening() const
{
    return impl_->http.Listening();
}

quint16 WebRemote::Port() const
{
    return impl_->http.Port();
}

size_t WebRemote::FeedClients() const
{
    return impl_->feed.Clients();
}

int WebRemote::Connections() const
{
    return impl_->http.Connections();
}

}  // namespace x10::web
