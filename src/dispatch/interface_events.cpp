#include "dispatch/interface_events.h"

#include "activehome/cm15_receive.h"
#include "common/errors.h"
#include "common/strconv.h"

namespace x10 {
namespace {

std::optional<int> amountOf(const std::string& text)
{
    try {
        return text.empty() ? std::nullopt : std::optional<int>(StrToInt(text));
    } catch (const Exception&) {
        return std::nullopt;
    }
}

}  // namespace

InterfaceEvents::InterfaceEvents(Logger& log, ShowErrorLater showErrorLater, InterfaceObserver& observer)
    : log_(log), showErrorLater_(std::move(showErrorLater)), observer_(observer)
{
}

void InterfaceEvents::log(const std::string& title, const std::string& text) noexcept
{
    LogQuietly(log_, title, text);
}

void InterfaceEvents::Bind(TvyrX10& controller)
{
    controller.OnAllSent = [this](Object* s) { X10CM11AllSent(s); };
    controller.OnCommsError = [this](Object* s, bool& abort) { X10CM11CommsError(s, abort); };
    controller.OnPowerFail = [this](Object* s, char& h, std::tm& c, bool& b, bool& m) { X10CM11PowerFail(s, h, c, b, m); };
    controller.OnRecvX10 = [this](Object* s, char h, int d, TvyrX10Functions f, int v, int e) {
        X10CM11RecvX10(s, h, d, f, v, e);
    };
    controller.OnSendX10 = [this](Object* s, char h, int d, TvyrX10Functions f, int v, int e) {
        X10CM11SendX10(s, h, d, f, v, e);
    };
}

void InterfaceEvents::X10CM11AllSent(Object*)
{
    log("X10 CM11", "All Sent");
}

void InterfaceEvents::X10CM11CommsError(Object*, bool&)
{
    log("X10 CM11", "ERROR");
    if (showErrorLater_)
        showErrorLater_("X10 CM11 Error Reported");
    // The command's reply went out long ago: the feed is where a way in hears of it.
    observer_.LateFailure(kCommsErrorMessage);
}

void InterfaceEvents::X10CM11PowerFail(Object*, char&, std::tm&, bool&, bool&)
{
    log("X10 CM11", "Power Fail");
}

void InterfaceEvents::X10CM11RecvX10(Object*, char houseCode, int deviceCode, TvyrX10Functions func, int value,
                                     int)
{
    log("X10 CM11", "Recieve: " + std::string(1, houseCode) + std::to_string(deviceCode));
    // Whole-house functions and status replies come with no unit (-1 or 0): the house alone.
    HeardEvent heard;
    heard.address = std::string(1, houseCode) + (deviceCode >= 1 ? std::to_string(deviceCode) : std::string());
    heard.function = FunctionName(func);
    if (func == fX10Dim || func == fX10Bright)
        heard.amount = value;
    heard.interfaceName = "CM11A";
    observer_.Heard(heard);
}

void InterfaceEvents::X10CM11SendX10(Object*, char houseCode, int deviceCode, TvyrX10Functions, int, int)
{
    log("X10 CM11", "Send: " + std::string(1, houseCode) + std::to_string(deviceCode));
}

void InterfaceEvents::ActiveHomeRecvAction(Object*, const std::string& action, const std::string& parm1,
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
    log(" EVENT", text);
    // The parameters are the address, the function and the amount; the driver names
    // its model in the reserved one.
    HeardEvent heard;
    heard.address = parm1;
    heard.function = parm2;
    heard.amount = amountOf(parm3);
    heard.interfaceName = reserved.empty() ? "CM15A/CM19A" : reserved;
    observer_.Heard(heard);
}

}  // namespace x10
