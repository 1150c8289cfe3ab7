// The request handler as a function of one received line and the connection's
// password state: it never fails, answers only in the protocol's four forms, and
// never reaches the device list or the dispatch without the password.

#include "server/protocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class NullLogger : public x10::Logger {
public:
    void AddLogEntry(const std::string&, const std::string&) override {}
};

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool authenticatedBefore = data[0] & 1;
    const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);

    NullLogger log;
    int reached = 0;
    x10::ProtocolHooks hooks;
    hooks.password = [] { return std::string("lanterns5086"); };
    hooks.versionText = [] { return std::string("1.0.0.0"); };
    hooks.runOnMainThread = [](const std::function<void()>& call) { call(); };
    hooks.sendDeviceList = [&reached] { ++reached; };
    hooks.executeDeviceCommand = [&reached](const std::string& action, const std::string&) {
        ++reached;
        if (action == "fail")
            throw x10::Exception("the dispatch failed");
    };
    x10::CommandProtocol protocol(log, hooks);

    bool authenticated = authenticatedBefore;
    const x10::ProtocolReply reply = protocol.Handle(line, authenticated);

    const bool wellFormed = reply.line.empty() || startsWith(reply.line, "VER~") || startsWith(reply.line, "MSG~") ||
                            startsWith(reply.line, "ERR~");
    if (!wellFormed || reply.error != startsWith(reply.line, "ERR~"))
        std::abort();
    if (reached > 0 && !authenticatedBefore)
        std::abort();  // the device list or the dispatch without the password
    if (reply.line.find('\n') != std::string::npos && !startsWith(reply.line, "MSG~"))
        std::abort();  // only an echoed command text may carry what the client sent
    return 0;
}
