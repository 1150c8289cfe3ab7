// A core for in-process tests and benchmarks: its settings file, log and port in a
// temporary folder of its own.
#pragma once

#include "app/core.h"
#include "app/endpoints/endpoints.h"
#include "support/test_client.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace x10test {

// The application object a test needs (QCoreApplication, or QApplication for windows).
template <typename App>
std::unique_ptr<App> MakeTestApplication()
{
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    return std::make_unique<App>(argc, argv);
}

// Serves the main thread's event loop until `condition` holds; false when `timeout` passed first.
inline bool SpinUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class TestCore {
public:
    TestCore() : port_(FreePort()) {}
    ~TestCore() { Stop(); }

    // Writes the settings (the port always in them) and starts a core. The serial
    // read time-out is generous, so a loaded machine does not turn a slow answer into
    // a retry; tests of a silent interface shorten it. Raises when start-up fails.
    x10::HalvorineCore& Start(x10::FrontEnd& frontEnd, const std::string& settings = "",
                              const std::function<void(x10::HalvorineCore&)>& beforeStart = {},
                              std::chrono::milliseconds serialReadTimeout = std::chrono::milliseconds(2000))
    {
        // The web remote stays off unless a test gives it a port.
        const std::string web = settings.find("HttpPort=") == std::string::npos ? "HttpPort=0\n" : "";
        std::ofstream(SettingsFile().toStdString()) << "[General]\nTcpPort=" << port_ << "\n" << web << settings;
        store_ = std::make_unique<x10::SettingsStore>(SettingsFile());
        x10::CoreOptions options;
        options.logFileName = LogFile();
        options.serialReadTimeout = serialReadTimeout;
        // The ways in linked in, not loaded from their plugins.
        options.makeWebRemote = x10::MakeWebRemote;
        options.makeMqttBridge = x10::MakeMqttBridge;
        options.automationClock = automationClock_;
        core_ = std::make_unique<x10::HalvorineCore>(frontEnd, *store_, options);
        if (usbDriver_)
            core_->SetUsbDriverFactory(usbDriver_);
        if (beforeStart)
            beforeStart(*core_);
        if (core_->Start() != 0)
            throw std::runtime_error("start-up failed:\n" + LogText());
        return *core_;
    }
    // The CM15A/CM19A driver the next Start gives the core (none: the USB interface does nothing).
    void SetUsbDriver(x10::HalvorineCore::UsbDriverFactory factory) { usbDriver_ = std::move(factory); }
    // The automation engine's clock for the next Start (none: the system's).
    void SetAutomationClock(std::shared_ptr<x10::automation::EngineClock> clock) { automationClock_ = std::move(clock); }
    void Stop()
    {
        core_.reset();
        store_.reset();
    }

    x10::HalvorineCore& Core() { return *core_; }
    int Port() const { return port_; }
    QString SettingsFile() const { return dir_.filePath("X10Halvorine.conf"); }
    std::string LogFile() const { return dir_.filePath("x10halvorine.log").toStdString(); }
    std::string LogText() const
    {
        std::ifstream in(LogFile(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Whether the log holds the line "...]" + title + ">" + text.
    bool Logged(const std::string& title, const std::string& text) const
    {
        return LogText().find("]" + title + ">" + text + "\r\n") != std::string::npos;
    }
    QString FilePath(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    int port_;
    std::unique_ptr<x10::SettingsStore> store_;
    x10::HalvorineCore::UsbDriverFactory usbDriver_;
    std::shared_ptr<x10::automation::EngineClock> automationClock_;
    std::unique_ptr<x10::HalvorineCore> core_;
};

}  // namespace x10test
