// The request handler as a function of one received line and the connection's
// password state: it never fails, answers only in the protocol's four forms, and
// never reaches the device list or device control without the password.

#include "common/strconv.h"
#include "server/protocol.h"
#include "support/fake_device_control.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class NullLogger : public x10::Logger {
public:
    void AddLogEntry(const std::string&, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool authenticatedBefore = data[0] & 1;
    const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);

    NullLogger log;
    // Counts every way to the devices: the list, typed commands and read requests.
    class CountingControl : public x10::test::FakeDeviceControl {
    public:
        std::vector<x10::DeviceInfo> Devices() const override
        {
            ++lists;
            return FakeDeviceControl::Devices();
        }
        mutable int lists = 0;
    } control;
    control.SetResult(line.find("fail") != std::string::npos ? x10::CommandResult::Failed("the interface failed")
                                                              : x10::CommandResult::Done());
    int reached = 0;
    x10::ProtocolHooks hooks;
    hooks.password = [] { return std::string("lanterns5086"); };
    hooks.versionText = [] { return std::string("1.0.0.0"); };
    hooks.sendToAuthenticated = [&reached](const std::vector<std::string>&) { ++reached; };
    x10::CommandProtocol protocol(log, control, hooks);
    bool authenticated = authenticatedBefore;
    const x10::ProtocolReply reply = protocol.Handle(line, authenticated);

    const bool wellFormed = reply.line.empty() || x10::StartsWith(reply.line, "VER~") || x10::StartsWith(reply.line, "MSG~") ||
                            x10::StartsWith(reply.line, "ERR~");
    if (!wellFormed || reply.error != x10::StartsWith(reply.line, "ERR~"))
        std::abort();
    reached += control.lists + static_cast<int>(control.ExecutedRequests().size() + control.ExecutedCommands().size());
    if (reached > 0 && !authenticatedBefore)
        std::abort();  // the device list or a device command without the password
    if (reply.line.find('\n') != std::string::npos && !x10::StartsWith(reply.line, "MSG~"))
        std::abort();  // only an echoed command text may carry what the client sent
    return 0;
}
