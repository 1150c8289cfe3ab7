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

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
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

    x10::web::WebRemote& Start(x10::web::WebRemoteOptions options = {})
    {
        options.listenAddress = [] { return std::string("127.0.0.1"); };
        if (options.machineName.empty())
            options.machineName = "halvorine-test";
        x10::web::WebRemoteHooks hooks;
        hooks.interfaceChanged = [this] { ++interfaceChanges_; };
        hooks.comPortChanged = [this] { ++comPortChanges_; };
        hooks.settingsChanged = [this] { ++settingsChanges_; };
        remote_ = std::make_unique<x10::web::WebRemote>(control_, settings_, *store_, log_, hooks, options);
        remote_->Start();
        return *remote_;
    }

    int Port() const { return settings_.Web().httpPort; }

    // Runs `client` on its own thread while this (the main) thread serves.
    void Serve(const std::function<void()>& client) { ServeWhile(client); }

    std::unique_ptr<httplib::Client> Client() const
    {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", Port());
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
    std::unique_ptr<x10::web::WebRemote> remote_;
    std::atomic<int> interfaceChanges_{0};
    std::atomic<int> comPortChanges_{0};
    std::atomic<int> settingsChanges_{0};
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
