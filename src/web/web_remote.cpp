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

#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QTcpServer>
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

std::string fallingBack(int port, int lastGood)
{
    return "Web remote could not bind to port " + std::to_string(port) + "; using port " +
           std::to_string(lastGood) + ", the last one that worked";
}

// The last port the web remote listened on, so that a port taken since (or mistyped in the
// settings file) does not leave the page unreachable.
constexpr const char* kLastGoodPortKey = "HttpPortLastGood";

bool portFree(const QHostAddress& address, int port)
{
    if (port <= 0 || port > 65535)
        return false;
    QTcpServer probe;
    probe.setProxy(QNetworkProxy::NoProxy);
    return probe.listen(address, static_cast<quint16>(port));
}

// The addresses a phone can open the page at: the listen address, else every IPv4
// address of this machine but loopback (loopback when there is no other).
std::vector<std::string> pageUrls(const QHostAddress& listen, quint16 port, bool https)
{
    std::vector<QHostAddress> addresses;
    if (listen != QHostAddress::Any)
        addresses.push_back(listen);
    else
        for (const QHostAddress& address : QNetworkInterface::allAddresses())
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
                addresses.push_back(address);
    if (addresses.empty())
        addresses.emplace_back(QHostAddress::LocalHost);
    std::vector<std::string> urls;
    for (const QHostAddress& address : addresses)
        urls.push_back(std::string(https ? "https://" : "http://") + address.toString().toStdString() + ":" +
                       std::to_string(port) + "/");
    return urls;
}

// The sessions outlast a restart in a file of their own beside the settings.
std::string sessionsFileBeside(const QString& settingsFile)
{
    const QFileInfo settings(settingsFile);
    return settings.dir().filePath(settings.completeBaseName() + "-sessions.json").toStdString();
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
        : settings(settings), store(store), options(std::move(options)), log(logger, this->options.clock), feed(control),
          signIn(settings, feed, log, this->options.clock, sessionsFileBeside(store.FileName()),
                 this->options.trusted),
          status(control, this->options.status),
          devices(control, settings, feed, log, [this](const std::string& message) { status.CommandFailed(message); }),
          settingsApi(settings, store, std::move(hooks), log,
                      [this](int port) {
                          if (http.Listening() && port == http.Port())
                              return false;
                          try {
                              return !portFree(listenAddress(), port);
                          } catch (const std::exception&) {
                              return false;  // a bad listen address fails the next start anyway
                          }
                      }),
          password(settings, store, signIn, log),
          automation(this->options.automation, settings, feed, log),
          router(settings, machineNameOr(this->options.machineName),
                 {signIn, devices, settingsApi, password, status, automation}),
          http(this->options.limits, kSecurityHeaders,
               [this](const std::shared_ptr<HttpExchange>& exchange) { router.Handle(exchange); })
    {
        http.OnConnectionRefused([this](const std::string& peer, const std::string& line) { log.Limited(peer, line); });
        // The count of what the limit left out is written once that address's second is over.
        flush.setInterval(std::chrono::seconds(1));
        QObject::connect(&flush, &QTimer::timeout, [this] { log.Flush(); });
    }

    // The listen address of the options; raises when it is no IPv4 address.
    QHostAddress listenAddress() const
    {
        const std::string text = options.listenAddress ? options.listenAddress() : std::string();
        QHostAddress address = QHostAddress::Any;
        if (!text.empty() &&
            (!address.setAddress(QString::fromStdString(text)) || address.protocol() != QAbstractSocket::IPv4Protocol))
            throw Exception(notAnIpv4Address(text));
        return address;
    }

    int lastGoodPort() const
    {
        try {
            return store.ValueExists(kLastGoodPortKey) ? store.ReadInteger(kLastGoodPortKey) : 0;
        } catch (const std::exception&) {
            return 0;
        }
    }
    // Only a help for later starts: a store that cannot be written does not fail this one,
    // and is not tried (a failed write would leave the store in error for the settings page).
    void keepLastGoodPort(int port)
    {
        const QFileInfo file(store.FileName());
        const QFileInfo folder(file.absolutePath());
        if (!folder.isDir() || !folder.isWritable() || (file.exists() && !file.isWritable()))
            return;
        try {
            store.WriteInteger(kLastGoodPortKey, port);
            store.Commit();
        } catch (const std::exception&) {
        }
    }

    LiveSettings& settings;
    SettingsStore& store;
    const WebRemoteOptions options;
    const WebLog log;
    LiveFeed feed;
    SignIn signIn;
    StatusApi status;
    DeviceApi devices;
    SettingsApi settingsApi;
    PasswordChange password;
    AutomationApi automation;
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
    std::vector<std::string> urls;
    // Every failure here ends the start, as a TCP port that cannot be bound does.
    try {
        const QHostAddress address = impl_->listenAddress();
        int port = web.httpPort;
        const int lastGood = impl_->lastGoodPort();
        // A port taken, or no port at all (a mistyped settings file): the last one that worked.
        if (lastGood != port && !portFree(address, port) && portFree(address, lastGood)) {
            impl_->log.Line(fallingBack(port, lastGood));
            port = lastGood;
        }
        if (port < 0 || port > 65535)
            throw Exception(CouldNotBindMessage(port));
        const TlsFiles tls{web.httpsCertificate, web.httpsKey};
        impl_->http.Listen(address, static_cast<quint16>(port), web.Https() ? &tls : nullptr);
        if (lastGood != port)
            impl_->keepLastGoodPort(port);
        urls = pageUrls(address, impl_->http.Port(), web.Https());
    } catch (const EndpointStartError&) {
        throw;
    } catch (const std::exception& e) {
        throw EndpointStartError(e.what());
    }
    impl_->feed.Start();
    impl_->devices.Start();
    impl_->automation.Start();
    impl_->flush.start();
    impl_->log.Line(listeningOn(impl_->http.Port(), web.Https()));
    std::string at;
    for (const std::string& url : urls)
        at += (at.empty() ? "" : ", ") + url;
    impl_->log.Line("Web remote at " + at);
    impl_->status.Start(std::move(urls));
}

void WebRemote::Stop()
{
    impl_->devices.Stop();
    impl_->automation.Stop();
    impl_->status.Stop();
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
