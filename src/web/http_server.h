// The HTTP layer under the web remote. Qt's HTTP server parses the requests (in Qt 6.4
// a technology preview whose API changes in later releases, so nothing outside this
// file and its .cpp sees it); the limits it has no setting for are kept here, on
// listening sockets of our own: the connection cap, the time a request may take to
// arrive, the request size and the backlog of a stream whose client stops reading.
// Everything runs on the thread that owns the server (the main thread).
#pragma once

#include <QByteArray>
#include <QHostAddress>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QTcpSocket;

namespace x10::web {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpLimits {
    qint64 maxBody = 64 * 1024;
    // What the request line and headers may add to the body before the request counts
    // as too large; below the parser's own header limit, so that ours answers first.
    qint64 maxHead = 8 * 1024;
    // A connection must deliver each whole request within this time of connecting or of
    // the previous answer; otherwise it is closed (slow or idle clients hold no slot).
    std::chrono::milliseconds requestDeadline{10000};
    // A connection beyond either limit makes room by closing the oldest one that is
    // waiting for a request (see HttpServer); where none is, it is closed at once.
    int maxConnections = 32;
    // From one address; an IPv6 /64 counts as one (AddressGroup), since a host has a
    // whole /64 to connect from.
    int maxPerAddress = 8;
    // Bytes a stream may hold unsent for a client that does not read before it is dropped.
    qint64 maxStreamBacklog = 64 * 1024;
};

struct HttpRequest {
    std::string method;  // "GET", "POST", "PUT", ...
    std::string path;    // decoded
    HttpHeaders headers; // names in lower case
    QByteArray body;
    std::string peer;    // the client's address; IPv4 without the IPv6 mapping
    bool secure = false; // came over HTTPS
    std::string query;   // after the "?", still encoded

    // The first header of that (lower-case) name, empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    QByteArray body;
};

// A response body that goes on for as long as both sides want (the live feed).
class HttpStream {
public:
    virtual ~HttpStream() = default;
    // False once the client is gone, or dropped because it stopped reading.
    virtual bool Write(const QByteArray& bytes) = 0;
    virtual bool Open() const = 0;
    virtual void Close() = 0;
    // Called once when the stream ends, whoever ended it.
    virtual void OnClosed(std::function<void()> closed) = 0;
};

// One request, answered once: at once or later (a device command waits for its
// interface). An answer for a client that has gone is dropped.
class HttpExchange {
public:
    virtual ~HttpExchange() = default;
    virtual const HttpRequest& Request() const = 0;
    virtual void Respond(const HttpResponse& response) = 0;
    // Answers with the status line and headers only and keeps the connection for a
    // stream of body bytes; what the client sends from then on is read and ignored.
    virtual std::shared_ptr<HttpStream> OpenStream(int status, const HttpHeaders& headers) = 0;
    virtual bool Answered() const = 0;
};

struct TlsFiles {
    std::string certificate;  // PEM
    std::string key;          // PEM
};

// Connections over the limits: a new connection from an address that already has
// maxPerAddress closes that address's oldest connection still waiting for a request
// (its first, or its next on a kept-alive connection) and takes its place; one that
// finds all maxConnections taken does the same with the oldest waiting connection of
// any address. Connections being answered or streaming are never closed for another;
// where only those are left, the new connection is closed at once. So a client that
// opens connections and sends nothing (or half a request) can hold no more than its own
// share, and a phone's request, which arrives at once, is always served.
class HttpServer {
public:
    using Handler = std::function<void(const std::shared_ptr<HttpExchange>&)>;
    // The client's address and the log's line for it.
    using ConnectionNotice = std::function<void(const std::string& peer, const std::string& line)>;

    // `common` go out with every response, also the ones this layer writes itself.
    HttpServer(HttpLimits limits, HttpHeaders common, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on the address and port; with `tls`, serves HTTPS only. Raises Exception
    // when the port cannot be bound or the certificate or key cannot be read.
    void Listen(const QHostAddress& address, quint16 port, const TlsFiles* tls = nullptr);
    // Closes the listening socket and every connection.
    void Close();
    // Told of every connection refused or closed to make room for a newer one.
    void OnConnectionRefused(ConnectionNotice notice);

    bool Listening() const;
    quint16 Port() const;
    bool Secure() const;
    int Connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The reason phrase of a status code ("Not Found").
std::string HttpStatusText(int status);

// Why a port cannot be listened on: "X10Halvorine could not bind to port <n>", in the
// TCP server's words.
std::string CouldNotBindMessage(int port);

}  // namespace x10::web
