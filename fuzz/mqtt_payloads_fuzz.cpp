// The MQTT bridge's command payloads fed any bytes, as anyone on the broker may send
// them: the set topic's (a word or a JSON light command) for a lamp and for an
// appliance, the all topic's and the text form. None raises; a refusal says why; what
// is read is a command that every check passes, for the address the topic named, with
// no more than the module takes; and the text form's command reads back to itself.

#include "control/command_text.h"
#include "mqtt/mqtt_messages.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "mqtt payloads fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using x10::X10Function;
    const std::string_view payload(reinterpret_cast<const char*>(data), size);

    const x10::X10Address unit = x10::X10Address::Unit('C', 3);
    for (const bool lamp : {true, false}) {
        const x10::mqtt::ParsedCommand set = x10::mqtt::ParseSetPayload(unit, payload, lamp);
        if (!set.command) {
            require(!set.error.empty(), "a set payload refused without a reason");
            continue;
        }
        const x10::DeviceCommand& command = *set.command;
        require(command.address == unit, "a set command for another address than its topic's");
        require(command.function == X10Function::On || command.function == X10Function::Off ||
                    (lamp && command.function == X10Function::Level),
                "a set command the module does not take");
        require(command.function != X10Function::Level || (command.amount >= 1 && command.amount <= 100),
                "a level a lit lamp cannot have");
        require(!x10::CheckCommand(command), "a set command its checks refuse");
    }

    const x10::mqtt::ParsedCommand all = x10::mqtt::ParseAllPayload(payload);
    if (all.command)
        require(all.command->address == x10::X10Address::All() &&
                    (all.command->function == X10Function::On || all.command->function == X10Function::Off),
                "the all topic gave more than on or off for every device");
    else
        require(!all.error.empty(), "an all payload refused without a reason");

    const x10::mqtt::ParsedCommand text = x10::mqtt::ParseCommandText(payload);
    if (!text.command) {
        require(!text.error.empty(), "a text command refused without a reason");
        return 0;
    }
    require(!x10::CheckCommand(*text.command), "a text command its checks refuse");
    const x10::mqtt::ParsedCommand again = x10::mqtt::ParseCommandText(text.command->Text());
    require(again.command && *again.command == *text.command, "a command whose text does not read back to it");
    return 0;
}
