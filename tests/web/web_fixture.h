// The web remote on loopback for API tests: the endpoint runs on the main thread as in
// the program; each test's client runs on a thread of its own (an HTTP client library,
// or raw sockets for the limits) while the main thread serves.
#pragma once

#include "support/fake_device_control.h"
#include "support/recording_logger.h"
#include "support/test_client.h"
#include "model/settings.h"
#include "web/web_remote.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace x10test {

using namespace std::chrono_literals;

inline QCoreApplication& TestApplication()
{
    static int argc = 1;
    static char name[] = "test_web";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                  : new QCoreApplication(argc, argv);
    return *app;
}

// Calls from client threads to the main thread, which runs them while it serves. A
// pipe wakes the main thread, and only std::mutex guards the queue, so the thread
// sanitizer sees every hand-over (Qt's own queue locks are invisible to it).
class MainThreadCalls {
public:
    static MainThreadCalls& Instance()
    {
        static MainThreadCalls calls;
        return calls;
    }

    void Run(std::function<void()> call)
    {
        std::unique_lock lock(mutex_);
        const uint64_t ticket = ++queued_;
        queue_.push_back(std::move(call));
        lock.unlock();
        Wake();
        lock.lock();
        ran_.wait(lock, [&] { return finished_ >= ticket; });
    }

    void Wake()
    {
        const char byte = 1;
        (void)!::write(fds_[1], &byte, 1);
    }

private:
    MainThreadCalls()
    {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            std::abort();
        notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
            char bytes[64];
            while (::read(fds_[0], bytes, sizeof bytes) > 0) {
            }
            for (;;) {
                std::unique_lock lock(mutex_);
                if (queue_.empty())
                    break;
                std::function<void()> call = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                call();
                lock.lock();
                ++finished_;
                ran_.notify_all();
            }
        });
    }

    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    std::mutex mutex_;
    std::condition_variable ran_;
    std::deque<std::function<void()>> queue_;
    uint64_t queued_ = 0;
    uint64_t finished_ = 0;
};

// Runs a call on the main thread from a client thread and waits for its result.
template <typename F>
auto OnMain(F call) -> decltype(call())
{
    using Result = decltype(call());
    if constexpr (std::is_void_v<Result>) {
        MainThreadCalls::Instance().Run(call);
    } else {
        std::optional<Result> result;
        MainThreadCalls::Instance().Run([&] { result = call(); });
        return *result;
    }
}

// Runs `client` on its own thread while this (the main) thread serves.
inline void ServeWhile(const std::function<void()>& client)
{
    std::atomic<bool> done{false};
    MainThreadCalls& calls = MainThreadCalls::Instance();
    std::thread thread([&] {
        client();
        done = true;
        calls.Wake();
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    thread.join();
    QCoreApplication::processEvents();
}

inline QJsonObject Json(const httplib::Result& response)
{
    return response ? QJsonDocument::fromJson(QByteArray::fromStdString(response->body)).object() : QJsonObject();
}

struct Session {
    std::string cookie;  // "x10session=..."
    std::string csrf;
};

// Binds a client socket to `source` before it connects: Linux loopback answers on all of
// 127/8, so one test can play several hosts.
inline bool BindSource(int fd, const std::string& source)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    return ::inet_pton(AF_INET, source.c_str(), &address.sin_addr) == 1 &&
           ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A raw client from a chosen loopback address, for requests sent in part or not at all.
class RawClient {
public:
    explicit RawClient(std::string source) : source_(std::move(source)) {}
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connect(int port)
    {
        Close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && BindSource(fd_, source_) &&
               ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    // False when the server has closed the connection.
    bool Send(const std::string& bytes)
    {
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives until `count` bytes, the close or the deadline.
    std::string Read(size_t count, std::chrono::milliseconds timeout = 10s)
    {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < count && !closed_) {
            const char* chunk = nullptr;
            const size_t n = receive(deadline, chunk);
            if (n == 0)
                break;
            bytes.append(chunk, n);
        }
        return bytes.substr(0, count);
    }
    // The status line's start ("HTTP/1.1 200 OK") of the answer to one GET request; what
    // is left of an earlier answer is dropped first.
    std::string Get(const std::string& path, const std::string& headers = "")
    {
        const char* chunk = nullptr;
        while (!closed_ && receive(std::chrono::steady_clock::now(), chunk) > 0) {
        }
        if (!Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n"))
            return {};
        return Read(15);
    }
    // True when the server closes the connection within `timeout` (0: has closed it);
    // what arrives first is dropped.
    bool WaitClosed(std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const char* chunk = nullptr;
        while (!closed_ && receive(deadline, chunk) > 0) {
        }
        return closed_;
    }
    int Fd() const { return fd_; }
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        closed_ = false;
    }

private:
    // Bytes received into the buffer; 0 when closed (closed_ set) or at the deadline.
    size_t receive(std::chrono::steady_clock::time_point deadline, const char*& chunk)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return 0;
        const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
        if (n <= 0) {
            closed_ = true;
            return 0;
        }
        chunk = buffer_;
        return static_cast<size_t>(n);
    }

    const std::string source_;
    int fd_ = -1;
    bool closed_ = false;
    char buffer_[4096];
};

// A clock that stands still until a test moves it; read on the main thread, moved on any.
class TestClock {
public:
    std::chrono::steady_clock::time_point Now() const
    {
        return std::chrono::steady_clock::time_point{} + 24h + std::chrono::milliseconds(elapsed_.load());
    }
    void Advance(std::chrono::milliseconds by) { elapsed_ += by.count(); }

private:
    std::atomic<long long> elapsed_{0};
};

class WebFixture : public ::testing::Test {
protected:
    WebFixture()
    {
        TestApplication();
        store_ = std::make_unique<x10::SettingsStore>(SettingsFile());
        x10::WebSettings web;
        web.httpPort = FreePort();
        web.allowedHosts = "x10.home.arpa, lamps";
        settings_.SetWeb(web);
        // Slots 1 to 5 enabled by default (A1 to E1); two more kinds for the tests.
        for (int n = 1; n <= x10::kSlotCount; ++n)
            control_.SetSlot(n, settings_.Slot(n));
        setSlot(6, x10::DeviceSlot{"Porch", "F6", x10::DeviceType::Radio, true, x10::DeviceModule::Appliance});
        setSlot(7, x10::DeviceSlot{"Hall motion", "G7", x10::DeviceType::PowerLine, true, x10::DeviceModule::Sensor});
    }

    ~WebFixture() override
    {
        remote_.reset();
        // Sockets closed at the stop go away on the next turn of the loop.
        QCoreApplication::processEvents();
    }

    void setSlot(int n, const x10::DeviceSlot& slot)
    {
        settings_.SetSlot(n, slot);
        control_.SetSlot(n, slot);
    }

    // `log`: where the remote writes (the recording log when none).
    x10::web::WebRemote& Start(x10::web::WebRemoteOptions options = {}, x10::Logger* log = nullptr)
    {
        options.listenAddress = [] { return std::string("127.0.0.1"); };
        if (options.machineName.empty())
            options.machineName = "halvorine-test";
        x10::web::WebRemoteHooks hooks;
        hooks.interfaceChanged = [this] { ++interfaceChanges_; };
        hooks.comPortChanged = [this] { ++comPortChanges_; };
        hooks.settingsChanged = [this] { ++settingsChanges_; };
        hooks.locationRefused = [this](const std::string&, const std::string&) { return locationRefusal_; };
        hooks.tcpPortRefused = [this](int port) {
            return port == tcpPortTaken_ ? std::string("is in use by another program") : std::string();
        };
        remote_ = std::make_unique<x10::web::WebRemote>(control_, settings_, *store_, log ? *log : log_, hooks,
                                                        options);
        remote_->Start();
        return *remote_;
    }

    int Port() const { return settings_.Web().httpPort; }

    // Options whose password throttle and log limit go by clock_.
    x10::web::WebRemoteOptions OnTestClock()
    {
        x10::web::WebRemoteOptions options;
        options.clock = [this] { return clock_.Now(); };
        return options;
    }

    // Runs `client` on its own thread while this (the main) thread serves.
    void Serve(const std::function<void()>& client) { ServeWhile(client); }

    // A client of the API; from `source` (a loopback address) where given.
    std::unique_ptr<httplib::Client> Client(const std::string& source = "") const
    {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", Port());
        if (!source.empty())
            client->set_socket_options([source](int fd) {
                if (!BindSource(fd, source))
                    ADD_FAILURE() << "cannot connect from " << source;
            });
        client->set_connection_timeout(10);
        client->set_read_timeout(20);
        client->set_write_timeout(20);
        return client;
    }

    // The page's own origin, as a browser sends it.
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(Port()); }

    // Signs in with the password; fails the test when refused.
    Session Login(const std::string& password = x10::kDefaultPassword)
    {
        auto response = Client()->Post("/api/login", R"({"password":")" + password + R"("})", "application/json");
        EXPECT_TRUE(response);
        if (!response)
            return {};
        EXPECT_EQ(response->status, 200) << response->body;
        const std::string setCookie = response->get_header_value("Set-Cookie");
        Session session;
        session.cookie = setCookie.substr(0, setCookie.find(';'));
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(response->body)).object();
        session.csrf = body.value("csrf").toString().toStdString();
        return session;
    }

    static httplib::Headers SessionHeaders(const Session& session)
    {
        return {{"Cookie", session.cookie}, {"X-CSRF-Token", session.csrf}};
    }

    static std::string Error(const httplib::Result& response)
    {
        return Json(response).value("error").toString().toStdString();
    }

    QString SettingsFile() const { return dir_.filePath("X10Halvorine.conf"); }

    QTemporaryDir dir_;
    x10::test::FakeDeviceControl control_;
    x10::LiveSettings settings_;
    std::unique_ptr<x10::SettingsStore> store_;
    RecordingLogger log_;
    TestClock clock_;
    std::unique_ptr<x10::web::WebRemote> remote_;
    std::atomic<int> interfaceChanges_{0};
    std::atomic<int> comPortChanges_{0};
    std::atomic<int> settingsChanges_{0};
    // What the location hook answers (set before Start): why automation cannot take a new location.
    std::string locationRefusal_;
    // The TCP port that the TCP server could not listen on (0: none).
    int tcpPortTaken_ = 0;
};

// Reads a live feed on a thread of its own until the server ends it.
class FeedReader {
public:
    FeedReader(int port, httplib::Headers headers)
    {
        thread_ = std::thread([this, port, headers] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(60);
            auto response = client.Get(
                "/api/events", headers,
                [this](const httplib::Response& r) {
                    std::lock_guard lock(mutex_);
                    status_ = r.status;
                    changed_.notify_all();
                    return true;
                },
                [this](const char* data, size_t length) {
                    std::lock_guard lock(mutex_);
                    text_.append(data, length);
                    changed_.notify_all();
                    return true;
                });
            std::lock_guard lock(mutex_);
            if (response && status_ == 0)
                status_ = response->status;
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~FeedReader()
    {
        if (thread_.joinable())
            thread_.join();
    }

    // Waits until the text received holds `part`.
    bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return text_.find(part) != std::string::npos; });
    }
    bool WaitEnded(std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ended_; });
    }
    int Status()
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return status_ != 0 || ended_; });
        return status_;
    }
    std::string Text()
    {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void Join() { thread_.join(); }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    int status_ = 0;
    bool ended_ = false;
};

}  // namespace x10test
