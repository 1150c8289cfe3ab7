/*
 * Turns an action heard by the USB interface into one log line and, when its parameters parse, a
 * Heard event for the observer. The first parameter is the address and the second the function
 * name, matched against the names of the sixteen function codes. The third parameter is an
 * optional amount.
 */
#include "dispatch/interface_events.h"

#include "common/errors.h"
#include "common/strconv.h"
#include "control/command_text.h"

namespace x10 {
namespace {

std::optional<int> amountOf(const std::string& text)
{
    try {
        // An empty or non-numeric amount gives no amount rather than raising, so a heard command
        // without a number is still reported.
        return text.empty() ? std::nullopt : std::optional<int>(StrToInt(text));
    } catch (const Exception&) {
        return std::nullopt;
    }
}

std::optional<FunctionCode> codeNamed(const std::string& name)
{
    for (int code = 0; code < 16; ++code)
        if (name == FunctionName(static_cast<FunctionCode>(code)))
            return static_cast<FunctionCode>(code);
    return std::nullopt;
}

}  // namespace

InterfaceEvents::InterfaceEvents(Logger& log, InterfaceObserver& observer) : log_(log), observer_(observer) {}

void InterfaceEvents::ActiveHomeRecvAction(const std::string& action, const std::string& parm1,
                                           const std::string& parm2, const std::string& parm3,
                                           const std::string& parm4, const std::string& parm5,
                                           const std::string& reserved)
{
    // The action word alone ("recvplc") would not say what was heard: the address,
    // function and amount follow it.
    std::string text = "ActiveHome: " + action;
    for (const std::string* parm : {&parm1, &parm2, &parm3, &parm4, &parm5})
        if (!parm->empty())
            text += " " + *parm;
    LogQuietly(log_, " EVENT", text);
    const auto address = ParseAddress(parm1);
    const auto function = codeNamed(parm2);
    // All-units addresses are logged but not passed on as heard events.
    if (!address || !function || address->kind == X10Address::Kind::All)
        return;
    // An empty reserved parameter names the interface "CM15A/CM19A". Any action other than
    // "recvrf" counts as power line.
    observer_.Heard(HeardEvent{*address, *function, amountOf(parm3), reserved.empty() ? "CM15A/CM19A" : reserved,
                               action == "recvrf" ? CommandPath::Radio : CommandPath::PowerLine});
}

}  // namespace x10
