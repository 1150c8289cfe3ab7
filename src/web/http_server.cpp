#include "web/http_server.h"

#include "common/address_group.h"
#include "common/errors.h"
#include "common/strconv.h"

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace x10::web {

std::string HttpRequest::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (key == name)
            return value;
    return {};
}

bool HttpRequest::HasHeader(std::string_view name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) { return header.first == name; });
}

std::string CouldNotBindMessage(int port)
{
    return "X10Halvorine could not bind to port " + std::to_string(port);
}

std::string HttpStatusText(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status " + std::to_string(status);
    }
}

namespace {

// How long a refused client may go on sending before its connection is cut.
constexpr int kLingerMs = 2000;
const QByteArray kTooLargeBody = R"({"error":"Request Too Large"})";

class Connection;

// What the connections share with the server; it outlives the server while sockets wind down.
struct Shared {
    QHash<QTcpSocket*, Connection*> bySocket;
    // Counts up each time a connection begins to wait for a request: the lowest waited longest.
    quint64 waits = 0;
};

std::string methodText(QHttpServerRequest::Method method)
{
    using M = QHttpServerRequest::Method;
    switch (method) {
    case M::Get: return "GET";
    case M::Put: return "PUT";
    case M::Delete: return "DELETE";
    case M::Post: return "POST";
    case M::Head: return "HEAD";
    case M::Options: return "OPTIONS";
    case M::Patch: return "PATCH";
    case M::Connect: return "CONNECT";
    case M::Trace: return "TRACE";
    default: return "UNKNOWN";
    }
}

std::string peerText(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return (isV4 ? QHostAddress(v4) : address).toString().toStdString();
}

// The client's address of an accepted socket, before anything is made of it.
std::string peerOf(qintptr descriptor)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(static_cast<int>(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return peerText(QHostAddress(reinterpret_cast<const sockaddr*>(&address)));
}

// One accepted connection, a child of its socket: counts it, times its requests and
// measures what arrives before the parser buffers it. Our readyRead handler is
// connected before the parser's, so it sees every byte first.
class Connection : public QObject {
public:
    enum class Mode { Request, Answering, Streaming, Closing };

    Connection(QTcpSocket* socket, std::shared_ptr<Shared> shared, const HttpLimits& limits, QByteArray commonHead,
               QObject* parser)
        : QObject(socket), socket_(socket), shared_(std::move(shared)), limits_(limits),
          commonHead_(std::move(commonHead)), parser_(parser), peer_(peerText(socket->peerAddress())),
          group_(AddressGroup(peer_)), waitingSince_(++shared_->waits)
    {
        shared_->bySocket.insert(socket_, this);
        // Answers and feed messages are small and written whole: no waiting to coalesce them.
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        deadline_.setSingleShot(true);
        deadline_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&deadline_, &QTimer::timeout, this, [this] { cut(); });
        deadline_.start(limits_.requestDeadline);
        QObject::connect(socket_, &QIODevice::readyRead, this, [this] { readyRead(); });
    }

    ~Connection() override { shared_->bySocket.remove(socket_); }

    const std::string& Peer() const { return peer_; }
    const std::string& Group() const { return group_; }
    // Still holds its place: not cut, nor closed by its client.
    bool Open() const { return !cut_ && socket_->state() != QAbstractSocket::UnconnectedState; }
    // Waiting for a request to arrive whole (or refused and lingering): it may be closed
    // for a newer connection. One being answered or streaming may not.
    bool MayMakeRoom() const { return Open() && (mode_ == Mode::Request || mode_ == Mode::Closing); }
    quint64 WaitingSince() const { return waitingSince_; }
    void MakeRoom() { cut(); }

    void RequestArrived()
    {
        received_ = 0;
        mode_ = Mode::Answering;
        deadline_.stop();
    }

    void Answered(bool close)
    {
        if (mode_ != Mode::Answering)
            return;
        mode_ = Mode::Request;
        waitingSince_ = ++shared_->waits;
        if (close)
            socket_->disconnectFromHost();
        else
            deadline_.start(limits_.requestDeadline);
    }

    void StartStream()
    {
        mode_ = Mode::Streaming;
        deadline_.stop();
        // The parser sees nothing more: anything the client sends is read and dropped.
        QObject::disconnect(socket_, &QIODevice::readyRead, parser_, nullptr);
        socket_->readAll();
        // A small kernel buffer, so a client that stops reading shows in the backlog soon.
        socket_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 32 * 1024);
    }

    // Answers 413 and closes, letting the client finish sending for a moment first so
    // that the answer is not lost in a reset.
    void RefuseTooLarge()
    {
        mode_ = Mode::Closing;
        deadline_.stop();
        QObject::disconnect(socket_, &QIODevice::readyRead, parser_, nullptr);
        socket_->readAll();
        QByteArray head = "HTTP/1.1 413 Payload Too Large\r\n" + commonHead_;
        head += "Content-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\n";
        head += "Content-Length: " + QByteArray::number(kTooLargeBody.size()) + "\r\n\r\n";
        socket_->write(head + kTooLargeBody);
        if (auto* tls = qobject_cast<QSslSocket*>(socket_)) {
            tls->disconnectFromHost();
        } else {
            QObject::connect(socket_, &QIODevice::bytesWritten, this, [this] { shutDownWhenSent(); });
            shutDownWhenSent();
        }
        QTimer::singleShot(kLingerMs, this, [this] { cut(); });
    }

private:
    void readyRead()
    {
        if (mode_ == Mode::Streaming || mode_ == Mode::Closing) {
            socket_->readAll();
            return;
        }
        received_ += socket_->bytesAvailable();
        if (received_ > limits_.maxBody + limits_.maxHead)
            RefuseTooLarge();
    }

    void shutDownWhenSent()
    {
        if (socket_->bytesToWrite() == 0 && socket_->socketDescriptor() >= 0)
            ::shutdown(static_cast<int>(socket_->socketDescriptor()), SHUT_WR);
    }

    void cut()
    {
        cut_ = true;
        socket_->abort();
        socket_->deleteLater();
    }

    QTcpSocket* socket_;
    std::shared_ptr<Shared> shared_;
    const HttpLimits limits_;
    const QByteArray commonHead_;
    QObject* parser_;
    QTimer deadline_{this};
    const std::string peer_;
    const std::string group_;
    quint64 waitingSince_;
    Mode mode_ = Mode::Request;
    qint64 received_ = 0;
    bool cut_ = false;
};

class Stream final : public HttpStream, public std::enable_shared_from_this<Stream> {
public:
    Stream(QTcpSocket* socket, qint64 maxBacklog) : socket_(socket), maxBacklog_(maxBacklog) {}

    ~Stream() override
    {
        QObject::disconnect(disconnected_);
        QObject::disconnect(destroyed_);
    }

    void Watch()
    {
        std::weak_ptr<Stream> weak = shared_from_this();
        auto end = [weak] {
            if (auto self = weak.lock())
                self->end();
        };
        disconnected_ = QObject::connect(socket_, &QAbstractSocket::disconnected, socket_, end);
        destroyed_ = QObject::connect(socket_, &QObject::destroyed, end);
    }

    bool Write(const QByteArray& bytes) override
    {
        if (!Open())
            return false;
        if (socket_->bytesToWrite() + bytes.size() > maxBacklog_) {
            socket_->abort();
            socket_->deleteLater();
            end();
            return false;
        }
        socket_->write(bytes);
        return true;
    }

    bool Open() const override
    {
        return !ended_ && socket_ && socket_->state() == QAbstractSocket::ConnectedState;
    }

    void Close() override
    {
        if (socket_)
            socket_->disconnectFromHost();
        end();
    }

    void OnClosed(std::function<void()> closed) override { closed_ = std::move(closed); }

private:
    void end()
    {
        if (ended_)
            return;
        ended_ = true;
        auto self = shared_from_this();  // the callback may drop the last other owner
        if (auto closed = std::move(closed_))
            closed();
    }

    QPointer<QTcpSocket> socket_;
    const qint64 maxBacklog_;
    bool ended_ = false;
    std::function<void()> closed_;
    QMetaObject::Connection disconnected_;
    QMetaObject::Connection destroyed_;
};

void writeHeaders(QHttpServerResponder& responder, const HttpHeaders& headers)
{
    for (const auto& [name, value] : headers)
        responder.writeHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
}

class Exchange final : public HttpExchange {
public:
    Exchange(HttpRequest request, QTcpSocket* socket, QHttpServerResponder responder, Connection* connection,
             const HttpHeaders& common, qint64 maxBacklog)
        : request_(std::move(request)), socket_(socket), responder_(std::move(responder)), connection_(connection),
          common_(common), maxBacklog_(maxBacklog)
    {
    }

    ~Exchange() override
    {
        // A handler that forgot to answer must not leave the client waiting.
        if (!answered_)
            Respond(HttpResponse{500, {{"Content-Type", "application/json"}}, R"({"error":"No answer"})"});
    }

    const HttpRequest& Request() const override { return request_; }
    bool Answered() const override { return answered_; }

    void Respond(const HttpResponse& response) override
    {
        if (answered_)
            return;
        answered_ = true;
        if (!alive())
            return;
        responder_.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(response.status));
        writeHeaders(responder_, common_);
        writeHeaders(responder_, response.headers);
        responder_.writeHeader("Content-Length", QByteArray::number(response.body.size()));
        responder_.writeBody(response.body);
        // Out now, not on the event loop's next turn: an answer is small and whole.
        socket_->flush();
        if (connection_)
            connection_->Answered(LowerCase(request_.Header("connection")) == "close");
    }

    std::shared_ptr<HttpStream> OpenStream(int status, const HttpHeaders& headers) override
    {
        auto stream = std::make_shared<Stream>(socket_, maxBacklog_);
        if (answered_ || !alive()) {
            answered_ = true;
            return stream;
        }
        answered_ = true;
        responder_.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(status));
        writeHeaders(responder_, common_);
        writeHeaders(responder_, headers);
        responder_.writeBody(QByteArray());
        if (connection_)
            connection_->StartStream();
        stream->Watch();
        return stream;
    }

private:
    bool alive() const { return socket_ && socket_->state() == QAbstractSocket::ConnectedState; }

    HttpRequest request_;
    QPointer<QTcpSocket> socket_;
    QHttpServerResponder responder_;
    QPointer<Connection> connection_;
    const HttpHeaders common_;
    const qint64 maxBacklog_;
    bool answered_ = false;
};

}  // namespace

struct HttpServer::Impl {
    class Parser final : public QAbstractHttpServer {
    public:
        explicit Parser(Impl& impl) : impl_(impl) {}

    protected:
        bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
        {
            impl_.handle(request, socket);
            return true;
        }
        void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

    private:
        Impl& impl_;
        friend struct Impl;
        static QHttpServerResponder responder(const QHttpServerRequest& request, QTcpSocket* socket)
        {
            return makeResponder(request, socket);
        }
    };

    class PlainListener final : public QTcpServer {
    public:
        explicit PlainListener(Impl& impl) : impl_(impl) {}

    protected:
        void incomingConnection(qintptr descriptor) override
        {
            impl_.accepted(*this);
            if (!impl_.admit(peerOf(descriptor))) {
                ::close(static_cast<int>(descriptor));
                return;
            }
            auto* socket = new QTcpSocket(this);
            if (!socket->setSocketDescriptor(descriptor)) {
                delete socket;
                ::close(static_cast<int>(descriptor));
                return;
            }
            impl_.track(socket);
            addPendingConnection(socket);
        }

    private:
        Impl& impl_;
    };

    class TlsListener final : public QSslServer {
    public:
        explicit TlsListener(Impl& impl) : impl_(impl)
        {
            // The handshake is announced before the parser takes the socket, so the
            // connection's own reader comes first here too.
            QObject::connect(this, &QSslServer::startedEncryptionHandshake, this,
                             [this](QSslSocket* socket) { impl_.track(socket); });
        }

    protected:
        void incomingConnection(qintptr descriptor) override
        {
            impl_.accepted(*this);
            if (!impl_.admit(peerOf(descriptor))) {
                ::close(static_cast<int>(descriptor));
                return;
            }
            QSslServer::incomingConnection(descriptor);
        }

    private:
        Impl& impl_;
    };

    Impl(HttpLimits limits, HttpHeaders common, Handler handler)
        : limits(limits), common(std::move(common)), handler(std::move(handler)), shared(std::make_shared<Shared>())
    {
        for (const auto& [name, value] : this->common)
            commonHead += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
    }

    // A listener goes on accepting for as long as connections arrive, reading no other
    // socket meanwhile: a host that reconnects as fast as it is closed would hold the
    // loop. So each turn of the loop takes this many at most, then serves the others.
    static constexpr int kAcceptsPerTurn = 16;

    void accepted(QTcpServer& listener)
    {
        if (acceptsThisTurn++ == 0)
            QTimer::singleShot(0, &listener, [this, &listener] { nextTurn(listener); });
        if (acceptsThisTurn == kAcceptsPerTurn) {
            // A listener accepts only while fewer than this many wait to be taken: 0 stops it.
            pendingLimit = listener.maxPendingConnections();
            listener.setMaxPendingConnections(0);
        }
    }

    void nextTurn(QTcpServer& listener)
    {
        if (acceptsThisTurn >= kAcceptsPerTurn) {
            listener.setMaxPendingConnections(pendingLimit);
            listener.resumeAccepting();
        }
        acceptsThisTurn = 0;
    }

    int open() const
    {
        int count = 0;
        for (const Connection* connection : std::as_const(shared->bySocket))
            count += connection->Open() ? 1 : 0;
        return count;
    }

    // Whether a new connection from `peer` may be served, after closing the connection
    // that makes room for it where one must.
    bool admit(const std::string& peer)
    {
        const std::string group = AddressGroup(peer);
        int fromGroup = 0;
        for (const Connection* connection : std::as_const(shared->bySocket))
            fromGroup += connection->Open() && connection->Group() == group ? 1 : 0;
        if (fromGroup >= limits.maxPerAddress &&
            !makeRoom(peer, &group, std::to_string(limits.maxPerAddress) + " open from that address"))
            return false;
        return open() < limits.maxConnections ||
               makeRoom(peer, nullptr, std::to_string(limits.maxConnections) + " open in all");
    }

    // Closes the connection that has waited longest for a request, of `group` or of any
    // address; false (and `peer` is refused) when every one is busy.
    bool makeRoom(const std::string& peer, const std::string* group, const std::string& why)
    {
        Connection* oldest = nullptr;
        for (Connection* connection : std::as_const(shared->bySocket))
            if (connection->MayMakeRoom() && (!group || connection->Group() == *group) &&
                (!oldest || connection->WaitingSince() < oldest->WaitingSince()))
                oldest = connection;
        if (!oldest) {
            notify(peer, "Connection from " + peer + " refused: " + why);
            return false;
        }
        notify(oldest->Peer(), "Connection from " + oldest->Peer() + " closed to make room: " + why);
        oldest->MakeRoom();
        return true;
    }

    void notify(const std::string& peer, const std::string& line) const
    {
        if (refused)
            refused(peer, line);
    }

    void track(QTcpSocket* socket) { new Connection(socket, shared, limits, commonHead, parser.get()); }

    void handle(const QHttpServerRequest& qrequest, QTcpSocket* socket)
    {
        Connection* connection = shared->bySocket.value(socket, nullptr);
        if (connection)
            connection->RequestArrived();

        HttpRequest request;
        request.method = methodText(qrequest.method());
        request.path = qrequest.url().path(QUrl::FullyDecoded).toStdString();
        request.query = qrequest.url().query(QUrl::FullyEncoded).toStdString();
        for (const auto& [name, value] : qrequest.headers())
            request.headers.emplace_back(LowerCase(name.toStdString()), value.trimmed().toStdString());
        request.body = qrequest.body();
        request.peer = peerText(qrequest.remoteAddress());
        request.secure = secure;

        auto exchange = std::make_shared<Exchange>(std::move(request), socket, Parser::responder(qrequest, socket),
                                                   connection, common, limits.maxStreamBacklog);
        if (exchange->Request().body.size() > limits.maxBody) {
            exchange->Respond(HttpResponse{413, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                                           kTooLargeBody});
            return;
        }
        try {
            handler(exchange);
        } catch (...) {
            exchange->Respond(HttpResponse{500, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                                           R"({"error":"Internal error"})"});
        }
    }

    void close()
    {
        delete listener.data();
        listener.clear();
        secure = false;
        acceptsThisTurn = 0;
    }

    const HttpLimits limits;
    const HttpHeaders common;
    QByteArray commonHead;
    const Handler handler;
    ConnectionNotice refused;
    int acceptsThisTurn = 0;
    int pendingLimit = 30;
    std::shared_ptr<Shared> shared;
    std::unique_ptr<Parser> parser;
    QPointer<QTcpServer> listener;
    bool secure = false;
};

HttpServer::HttpServer(HttpLimits limits, HttpHeaders common, Handler handler)
    : impl_(std::make_unique<Impl>(limits, std::move(common), std::move(handler)))
{
}

HttpServer::~HttpServer()
{
    Close();
}

namespace {

QByteArray readPem(const std::string& path, const char* what)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(std::string("Cannot read the HTTPS ") + what + " \"" + path + "\"");
    return file.readAll();
}

// Qt's HTTP server keeps a TLS configuration even when it serves plain HTTP, and making
// one loads the TLS backend: OpenSSL, 4 MB resident, a third of this program. For plain
// HTTP the server is made while Qt's plugin folders are out of sight, so that no backend
// loads (nor warns that it found none); HTTPS loads it as it must.
class TlsBackendOutOfSight {
public:
    TlsBackendOutOfSight() : paths_(QCoreApplication::libraryPaths())
    {
        QCoreApplication::setLibraryPaths({});
        previous_ = QLoggingCategory::installFilter(&quiet);
    }
    ~TlsBackendOutOfSight()
    {
        QLoggingCategory::installFilter(previous_);
        QCoreApplication::setLibraryPaths(paths_);
    }
    TlsBackendOutOfSight(const TlsBackendOutOfSight&) = delete;
    TlsBackendOutOfSight& operator=(const TlsBackendOutOfSight&) = delete;

private:
    static void quiet(QLoggingCategory* category)
    {
        if (qstrcmp(category->categoryName(), "qt.network.ssl") == 0)
            category->setEnabled(QtWarningMsg, false);
        else if (previous_)
            previous_(category);
    }

    const QStringList paths_;
    static inline QLoggingCategory::CategoryFilter previous_ = nullptr;
};

QSslConfiguration tlsConfiguration(const TlsFiles& files)
{
    const QByteArray certificatePem = readPem(files.certificate, "certificate");
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificatePem, QSsl::Pem);
    if (chain.isEmpty())
        throw Exception("No certificate in \"" + files.certificate + "\"");
    const QByteArray keyPem = readPem(files.key, "key");
    QSslKey key;
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(keyPem, algorithm, QSsl::Pem);
        if (!key.isNull())
            break;
    }
    if (key.isNull())
        throw Exception("No private key in \"" + files.key + "\"");
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setProtocol(QSsl::SecureProtocols);
    return configuration;
}

}  // namespace

void HttpServer::Listen(const QHostAddress& address, quint16 port, const TlsFiles* tls)
{
    Close();
    if (!impl_->parser) {
        std::optional<TlsBackendOutOfSight> plain;
        if (tls == nullptr)
            plain.emplace();
        impl_->parser = std::make_unique<Impl::Parser>(*impl_);
    }
    QTcpServer* listener = nullptr;
    if (tls != nullptr) {
        if (!QSslSocket::supportsSsl())
            throw Exception("HTTPS is not available: no TLS library was found");
        const QSslConfiguration configuration = tlsConfiguration(*tls);
        auto* secure = new Impl::TlsListener(*impl_);
        secure->setSslConfiguration(configuration);
        secure->setHandshakeTimeout(static_cast<int>(impl_->limits.requestDeadline.count()));
        listener = secure;
    } else {
        listener = new Impl::PlainListener(*impl_);
    }
    // A server answers on the address it was given: no proxy to look up (which would load
    // the system's proxy configuration for nothing).
    listener->setProxy(QNetworkProxy::NoProxy);
    if (!listener->listen(address, port)) {
        delete listener;
        throw Exception(CouldNotBindMessage(port));
    }
    impl_->listener = listener;
    impl_->secure = tls != nullptr;
    impl_->parser->bind(listener);
}

void HttpServer::Close()
{
    impl_->close();
}

void HttpServer::OnConnectionRefused(ConnectionNotice notice)
{
    impl_->refused = std::move(notice);
}

bool HttpServer::Listening() const
{
    return impl_->listener && impl_->listener->isListening();
}

quint16 HttpServer::Port() const
{
    return impl_->listener ? impl_->listener->serverPort() : 0;
}

bool HttpServer::Secure() const
{
    return impl_->secure;
}

int HttpServer::Connections() const
{
    return impl_->open();
}

}  // namespace x10::web
