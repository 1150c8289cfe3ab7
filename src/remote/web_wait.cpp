/*
 * Carries out --wait through the web remote's HTTP API. WebApi holds the base URL built from host,
 * --web-port and --https, and makes each request blocking by running a local event loop until the
 * reply finishes. RunWaiting posts all-on and all-off to /api/all; for any other command it first
 * reads the device list, finds the slot for the address, then posts the command with wait set to
 * that slot. Every failure is thrown as a Failure carrying its exit code and caught in RunWaiting.
 */
#include "remote/web_wait.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <optional>
#include <ostream>

namespace x10 {
namespace {

// Longer than the web remote waits for a confirmation (60 s) before it answers that none came.
constexpr int kTransferTimeoutMs = 90000;

// `code` becomes the program's exit status; `reason` is printed on `err`.
struct Failure {
    RemoteExit code;
    std::string reason;
};

// `body` is an empty object when the answer is not a JSON object.
struct Reply {
    int status = 0;
    QJsonObject body;
};

class WebApi {
public:
    // Keeps a reference to `options`, which must outlive this object; RunWaiting's options do.
    explicit WebApi(const RemoteOptions& options) : options_(options)
    {
        base_.setScheme(options.https ? "https" : "http");
        base_.setHost(QString::fromStdString(options.host));
        base_.setPort(options.webPort);
        // A file with no readable certificate ends the run with the usage exit code 2.
        if (!options.caFile.empty()) {
            const QList<QSslCertificate> trusted = QSslCertificate::fromPath(QString::fromStdString(options.caFile));
            if (trusted.isEmpty())
                throw Failure{RemoteExit::Usage, "no certificate in " + options.caFile};
            ssl_ = QSslConfiguration::defaultConfiguration();
            ssl_->setCaCertificates(trusted);
        }
    }

    std::string Where() const { return base_.toString().toStdString(); }

    // An empty body also means no Content-Type header is set.
    Reply Get(const QString& path) { return call("GET", path, {}); }
    Reply Post(const QString& path, const QJsonObject& body)
    {
        return call("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }

private:
    // Blocks the caller: the nested event loop runs until the reply's finished signal quits it.
    Reply call(const QByteArray& verb, const QString& path, const QByteArray& body)
    {
        QUrl url = base_;
        url.setPath(path);
        QNetworkRequest request(url);
        // The 90 s limit outlasts the server's 60 s wait, so a missing confirmation arrives as the
        // server's own answer, not as a timeout here.
        request.setTransferTimeout(kTransferTimeoutMs);
        // The password as the web API takes it from a program: no session, nothing stored.
        request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(options_.password));
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        if (ssl_)
            request.setSslConfiguration(*ssl_);
        QNetworkReply* reply = network_.sendCustomRequest(request, verb, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        // Deletion waits for a later event loop pass, so the reply can still be read below.
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No HTTP status means no answer at all (refused connection, TLS failure, timeout) and
        // exit code 3; an HTTP error status is returned for the caller to judge.
        if (!status.isValid())
            throw Failure{RemoteExit::NoConnection, "cannot reach the web remote at " + Where() + " (" +
                                                        reply->errorString().toStdString() +
                                                        "); --wait needs it on (HttpPort in the settings)"};
        return Reply{status.toInt(), QJsonDocument::fromJson(reply->readAll()).object()};
    }

    const RemoteOptions& options_;
    QUrl base_;
    std::optional<QSslConfiguration> ssl_;
    QNetworkAccessManager network_;
};

// A missing key or a value that is not a string gives an empty text.
std::string textOf(const QJsonObject& object, const char* key)
{
    return object.value(key).toString().toStdString();
}

// A refusal or failure in the API's words, with its hint on a line of its own.
Failure refused(const Reply& reply)
{
    // With no "error" text the status stands in, e.g. "the web remote answered 503".
    std::string reason = textOf(reply.body, "error");
    if (reason.empty())
        reason = "the web remote answered " + std::to_string(reply.status);
    if (const std::string hint = textOf(reply.body, "hint"); !hint.empty())
        reason += "\n" + hint;
    return Failure{RemoteExit::ServerError, reason};
}

// Characters pass through unsigned char first, since std::toupper takes only such values or EOF.
std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The enabled slot whose address is `address` ("a1" and " A1" name A1 too).
std::optional<QJsonObject> slotOf(const Reply& list, const std::string& address)
{
    // Returns the first listed device whose address matches; the device's address is trimmed and
    // both sides are upper-cased, so "a1" finds A1.
    for (const QJsonValue& each : list.body.value("devices").toArray()) {
        const QJsonObject device = each.toObject();
        if (upper(device.value("address").toString().trimmed().toStdString()) == upper(address))
            return device;
    }
    return std::nullopt;
}

// "by power line through the CM11A"
std::string wayOf(const QJsonObject& device)
{
    const std::string interface = textOf(device, "interface");
    // Any path other than "radio" is told as power line; without an interface the result is empty
    // and the output ends at "confirmed".
    const std::string path = textOf(device, "path") == "radio" ? "radio" : "power line";
    return interface.empty() ? std::string() : " by " + path + " through the " + interface;
}

}  // namespace

RemoteExit RunWaiting(const RemoteOptions& options, std::ostream& out, std::ostream& err)
{
    const auto& c = options.command;
    const std::string& word = c[0];
    try {
        WebApi api(options);
        if (word == "all-on" || word == "all-off") {
            const bool on = word == "all-on";
            // "wait" asks the API to answer only after the interface confirmed the command.
            const Reply reply = api.Post("/api/all", QJsonObject{{"command", on ? "on" : "off"}, {"wait", true}});
            if (reply.status != 200)
                throw refused(reply);
            out << (on ? "Z99 ON" : "Z99 OFF") << ": confirmed\n";
            return RemoteExit::Ok;
        }
        const Reply list = api.Get("/api/devices");
        if (list.status != 200)
            throw refused(list);
        const std::optional<QJsonObject> device = slotOf(list, c[1]);
        if (!device)
            throw Failure{RemoteExit::ServerError,
                          c[1] + " is in no enabled slot of the web remote; --wait switches only the devices listed there"};
        QJsonObject body{{"command", QString::fromStdString(word)}, {"wait", true}};
        if (c.size() == 3)
            body["amount"] = std::stoi(c[2]);
        // The slot number comes from the device list; a missing "slot" turns into 0.
        const Reply reply = api.Post("/api/devices/" + QString::number(device->value("slot").toInt()), body);
        if (reply.status != 200)
            throw refused(reply);
        // Prints e.g. "A1 DIM 5: confirmed by power line through the <interface>".
        out << upper(c[1]) << " " << upper(word) << (c.size() == 3 ? " " + c[2] : std::string()) << ": confirmed"
            << wayOf(reply.body.value("device").toObject()) << "\n";
        return RemoteExit::Ok;
    } catch (const Failure& failure) {
        err << "x10halvorine-remote: " << failure.reason << "\n";
        return failure.code;
    }
}

}  // namespace x10
