/*
 * Implements DeviceControl's text entry: the action word picks the path, and the text is trimmed,
 * upper-cased and parsed; a parsed command goes to Execute, while an invalid or empty reading
 * fails with the parse error before any interface is touched.
 */
#include "control/device_control.h"

#include "common/strconv.h"
#include "control/command_text.h"

namespace x10 {

CommandResult DeviceControl::ExecuteText(const std::string& action, const std::string& text, CommandOrigin origin)
{
    // Only "sendrf", in any case, means radio; anything else is the power line.
    const CommandPath path = LowerCase(TrimBlanks(action)) == "sendrf" ? CommandPath::Radio : CommandPath::PowerLine;
    const TextCommand parsed = ParseCommandText(UpperCase(TrimBlanks(text)), path);
    switch (parsed.kind) {
    case TextCommand::Kind::Command:
        return Execute(parsed.command, origin);
    case TextCommand::Kind::NoFunction:
        return CommandResult::Done();
    case TextCommand::Kind::Invalid:
    case TextCommand::Kind::Empty:
        break;
    }
    return CommandResult::Failed(parsed.error);
}

}  // namespace x10
