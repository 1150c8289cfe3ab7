// The command grammar fed any text: it never raises, what it reads as a command passes
// every check a typed command passes, and the command's own text reads back to the same
// command (so a command logged is the command sent).

#include "control/command_text.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "command text fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const x10::TextCommand read = x10::ParseCommandText(text);
    if (read.kind != x10::TextCommand::Kind::Command) {
        require(!read.error.empty(), "a refusal without a message");
        return 0;
    }
    require(!x10::CheckCommand(read.command), "a command read that its checks refuse");
    const x10::TextCommand again = x10::ParseCommandText(read.command.Text());
    require(again.kind == x10::TextCommand::Kind::Command && again.command == read.command,
            "a command whose text does not read back to it");
    return 0;
}
