// Commands read from the protocol's text form, and the checks every typed command passes.

#include "control/command_text.h"

#include <gtest/gtest.h>

namespace x10 {
namespace {

// Folds both results into one string, so a case can expect either the command's text or its error.
std::string describe(const TextCommand& parsed)
{
    return parsed.kind == TextCommand::Kind::Command ? parsed.command.Text() : "refused: " + parsed.error;
}

// One strict grammar: an address and one function, nothing else. What the first design read
// by substring ("A1 BUTTON" as ON, "Z99 DIM 5" as every device OFF) is refused.
TEST(CommandText, OneStrictGrammar)
{
    // The grammar read off these cases: a house letter A-P with a unit 1-16 and no leading zero
    // takes ON or OFF, or DIM or BRIGHT with a whole amount 0 to 100; a letter alone takes the
    // three house-wide functions; Z99, in any case, means all devices and takes only ON or OFF.
    const struct {
        const char* text;
        const char* expected;  // the command read, or "refused"
    } cases[] = {
        // The forms the phone client, the tray and scripts send, in any case and spacing.
        {"A1 ON", "A1 ON"},
        {"B2 OFF", "B2 OFF"},
        {"C3 DIM 5", "C3 DIM 5"},
        {"D4 BRIGHT 2", "D4 BRIGHT 2"},
        {"P16 BRIGHT 100", "P16 BRIGHT 100"},
        {"C3 DIM 0", "C3 DIM 0"},
        {"a1 on", "A1 ON"},
        {"  A1 \t  OFF  ", "A1 OFF"},
        {"Z99 ON", "Z99 ON"},
        {"z99 off", "Z99 OFF"},
        {"A ALL UNITS OFF", "A ALL UNITS OFF"},
        {"b all lights on", "B ALL LIGHTS ON"},
        {"P ALL  LIGHTS OFF", "P ALL LIGHTS OFF"},
        // Everything else.
        {"A1 BUTTON", "refused"},
        {"A1 ONOFF", "refused"},
        {"A1 OFF CONFIRMED", "refused"},
        {"A1 ON ON", "refused"},
        {"A1 DIMMER 7", "refused"},
        {"A1 DIM BRIGHT 3", "refused"},
        {"A1 ON 5", "refused"},  // an amount where none is taken
        {"A1 OFF\nB1 ON", "refused"},  // a second line
        {"A1 ON\r\n", "A1 ON"},  // a line end around the command does not count
        {"A1", "refused"},  // an address alone
        {"Z99", "refused"},
        {"Z99 DIM 5", "refused"},
        {"Z99 STATUS", "refused"},
        {"Z99 ALL UNITS OFF", "refused"},
        {"C3 DIM", "refused"},
        {"C3 DIM X", "refused"},
        {"C3 DIM 101", "refused"},
        {"C3 BRIGHT -1", "refused"},
        {"C3 DIM 5.5", "refused"},
        {"A1 LEVEL 50", "refused"},  // a level is the web remote's and the bridge's, not a word of the grammar
        {"A257 ON", "refused"},
        {"A0 ON", "refused"},
        {"A01 ON", "refused"},
        {"A17 OFF", "refused"},
        {"A ON", "refused"},
        {"A1 ALL UNITS OFF", "refused"},
        {"A ALL UNITS", "refused"},
        {"A ALL UNITS OFF NOW", "refused"},
        {"Q1 ON", "refused"},
        {"1A ON", "refused"},
        {"\"A1\" ON", "refused"},
        {"", "refused"},
        {"   ", "refused"},
    };
    // Parsed with the default path; a refusal is compared only as the word, and its text is
    // checked below.
    for (const auto& c : cases) {
        const TextCommand parsed = ParseCommandText(c.text);
        const std::string got = parsed.kind == TextCommand::Kind::Command ? parsed.command.Text() : "refused";
        EXPECT_EQ(got, c.expected) << '"' << c.text << '"';
    }
    // The refusal quotes the text, trimmed, with its control bytes shown, not passed on:
    // a reply that quotes it stays one line.
    EXPECT_EQ(ParseCommandText("  Z99 dim 5 ").error, "Unknown command \"Z99 dim 5\"");
    // The trailing line end is trimmed, but the one inside stays and is shown as \x0A.
    EXPECT_EQ(ParseCommandText("A1 OFF\nB1 ON\r\n").error, "Unknown command \"A1 OFF\\x0AB1 ON\"");
}

TEST(CommandText, KeepsTheAddressWordAndThePath)
{
    // The address word keeps the text as typed, lower case included, while the command holds the
    // parsed address and the given path.
    const TextCommand parsed = ParseCommandText("b12 ON", CommandPath::Radio);
    EXPECT_EQ(parsed.addressWord, "b12");
    EXPECT_EQ(parsed.command, (DeviceCommand{X10Address::Unit('B', 12), X10Function::On, 0, CommandPath::Radio}));
    EXPECT_EQ(ParseCommandText("Z99 ON", CommandPath::Radio).command.address, X10Address::All());
}

TEST(CommandText, ReadingsOfTheWaysInThatSendText)
{
    // The DEVICE request, a slot of the all-devices command, a tray item: each read once,
    // the way it has always been read, into the text the log shows and the typed reading.
    const struct {
        // request.text is the text the log shows; request.command is the typed reading of it, with
        // the address word as read.
        CommandRequest request;
        const char* text;
        CommandPath path;
        const char* reading;
        const char* addressWord;
    } cases[] = {
        {ReadDeviceRequest("sendplc", " a1 on "), "A1 ON", CommandPath::PowerLine, "A1 ON", "A1"},
        {ReadDeviceRequest(" SendRF ", "c3 dim 5"), "C3 DIM 5", CommandPath::Radio, "C3 DIM 5", "C3"},
        {ReadDeviceRequest("anything", "b2 off"), "B2 OFF", CommandPath::PowerLine, "B2 OFF", "B2"},
        {ReadDeviceRequest("sendplc", "z99 dim 5"), "Z99 DIM 5", CommandPath::PowerLine,
         "refused: Unknown command \"Z99 DIM 5\"", ""},
        {ReadDeviceRequest("sendplc", "A1"), "A1", CommandPath::PowerLine, "refused: Unknown command \"A1\"", ""},
        {ReadDeviceRequest("sendplc", "  "), "", CommandPath::PowerLine, "refused: Unknown command \"\"", ""},
        {ReadSlotSwitch(" b7 ", true, CommandPath::Radio), "B7  ON", CommandPath::Radio, "B7 ON", "B7"},
        {ReadSlotSwitch("A1", false, CommandPath::PowerLine), "A1 OFF", CommandPath::PowerLine, "A1 OFF", "A1"},
        {ReadSlotSwitch("Q1", true, CommandPath::PowerLine), "Q1 ON", CommandPath::PowerLine,
         "refused: Unknown command \"Q1 ON\"", ""},
        // The tray reads the slot's id as typed: the address word keeps its case.
        {ReadTrayItem("b1", X10Function::Dim, CommandPath::Radio), "b1 DIM 10", CommandPath::Radio, "B1 DIM 10", "b1"},
        {ReadTrayItem("C1", X10Function::Bright, CommandPath::PowerLine), "C1 BRIGHT 10", CommandPath::PowerLine,
         "C1 BRIGHT 10", "C1"},
        {ReadTrayItem("A1", X10Function::On, CommandPath::PowerLine), "A1 ON", CommandPath::PowerLine, "A1 ON", "A1"},
        {ReadTrayItem("Z99", X10Function::Dim, CommandPath::Radio), "Z99 DIM 10", CommandPath::Radio,
         "refused: Unknown command \"Z99 DIM 10\"", ""},
        {ReadTrayItem("z99", X10Function::On, CommandPath::Radio), "z99 ON", CommandPath::Radio, "Z99 ON", "z99"},
    };
    // ReadDeviceRequest reads " SendRF " as Radio and both "sendplc" and "anything" as PowerLine;
    // its text is trimmed and upper-cased. A refused reading leaves the address word empty.
    for (const auto& c : cases) {
        EXPECT_EQ(c.request.text, c.text) << c.text;
        EXPECT_EQ(c.request.command.command.path, c.path) << c.text;
        // ReadSlotSwitch joins the id with ON or OFF: with " b7 " the log text keeps a blank of
        // the id, "B7  ON", but the reading is still B7 ON.
        EXPECT_EQ(describe(c.request.command), c.reading) << c.text;
        // ReadTrayItem gives DIM and BRIGHT an amount of 10 and keeps the id's case in both the
        // text and the address word.
        EXPECT_EQ(c.request.command.addressWord, c.addressWord) << c.text;
    }

    // TrayWords gives the words a tray item sends, and empty text for functions that have none,
    // such as Level and AllUnitsOff.
    EXPECT_EQ(TrayWords(X10Function::Off), "OFF");
    EXPECT_EQ(TrayWords(X10Function::Level), "");
    EXPECT_EQ(TrayWords(X10Function::AllUnitsOff), "");
}

TEST(CommandText, SlotsThatReadAsAllDevices)
{
    // True for an id that begins with Z99 in any case, with blanks around it, a word after it or
    // inside quotes.
    for (const char* id : {"Z99", "z99", " z99 ", "Z99 ON", "\"Z99\""})
        EXPECT_TRUE(ReadsAsAllDevices(id)) << id;
    // False for a shorter or longer number, for an empty id and for Z99 anywhere but first.
    for (const char* id : {"A1", "Z9", "Z999", "", "A1 Z99"})
        EXPECT_FALSE(ReadsAsAllDevices(id)) << id;
}

TEST(CommandText, Addresses)
{
    // ParseAddress takes the address word alone: no blank, sign or leading zero, a unit only from
    // 1 to 16, and Z99 in either case for all devices.
    const struct {
        const char* text;
        std::optional<X10Address> address;
    } cases[] = {
        {"A1", X10Address::Unit('A', 1)}, {"p16", X10Address::Unit('P', 16)}, {"C", X10Address::House('C')},
        {"Z99", X10Address::All()},       {"z99", X10Address::All()},         {"A0", std::nullopt},
        {"A17", std::nullopt},            {"A01", std::nullopt},              {"A1 ", std::nullopt},
        {"Q1", std::nullopt},             {"", std::nullopt},                 {"A+1", std::nullopt},
        {"A100", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseAddress(c.text), c.address) << c.text;
}

TEST(CommandText, ChecksOfTypedCommands)
{
    const auto unit = X10Address::Unit('A', 1);
    // CheckCommand gives no text for a command that can be sent, else the reason: house codes must
    // be upper-case A-P, DIM and LEVEL amounts 0 to 100, all devices take ON or OFF, a house code
    // alone takes only the three house-wide functions, and those functions refuse a unit.
    const struct {
        DeviceCommand command;
        const char* error;  // null: it can be sent
    } cases[] = {
        {{unit, X10Function::On}, nullptr},
        {{unit, X10Function::Dim, 100}, nullptr},
        {{unit, X10Function::Level, 0}, nullptr},
        {{X10Address::House('B'), X10Function::AllUnitsOff}, nullptr},
        {{X10Address::House('P'), X10Function::AllLightsOn}, nullptr},
        {{X10Address::All(), X10Function::Off}, nullptr},
        {{X10Address::Unit('Q', 1), X10Function::On}, "Invalid housecode (A-P or empty for all)"},
        {{X10Address::Unit('a', 1), X10Function::On}, "Invalid housecode (A-P or empty for all)"},
        {{X10Address::House('Z'), X10Function::AllUnitsOff}, "Invalid housecode (A-P or empty for all)"},
        {{X10Address::Unit('A', 0), X10Function::On}, "Invalid devicecode (1-16)"},
        {{X10Address::Unit('A', 17), X10Function::On}, "Invalid devicecode (1-16)"},
        {{unit, X10Function::Dim, 101}, "The DIM amount must be 0 to 100, not 101"},
        {{unit, X10Function::Level, -1}, "The LEVEL amount must be 0 to 100, not -1"},
        {{X10Address::All(), X10Function::Dim, 5}, "All devices (Z99) take ON or OFF only, not DIM"},
        {{X10Address::House('C'), X10Function::On},
         "A house code alone (C) takes ALL UNITS OFF, ALL LIGHTS ON or ALL LIGHTS OFF, not ON"},
        {{unit, X10Function::AllLightsOff}, "ALL LIGHTS OFF addresses a whole house: give the house code alone (A), not A1"},
    };
    for (const auto& c : cases) {
        const auto error = CheckCommand(c.command);
        if (c.error == nullptr)
            EXPECT_FALSE(error) << c.command.Text() << ": " << error.value_or("");
        else
            EXPECT_EQ(error.value_or("(none)"), c.error) << c.command.Text();
    }
}

TEST(CommandText, TextsOfTypedCommandsReadBackAsThemselves)
{
    for (const DeviceCommand& command :
         {DeviceCommand{X10Address::Unit('A', 1), X10Function::On}, DeviceCommand{X10Address::Unit('P', 16), X10Function::Off},
          DeviceCommand{X10Address::Unit('C', 3), X10Function::Dim, 5},
          DeviceCommand{X10Address::Unit('D', 4), X10Function::Bright, 100}}) {
        // Text, parsed back with the default path, gives an equal command for each of these.
        const TextCommand parsed = ParseCommandText(command.Text());
        EXPECT_EQ(parsed.kind, TextCommand::Kind::Command) << command.Text();
        EXPECT_EQ(parsed.command, command);
    }
    // House-wide and LEVEL commands have a text too, but the grammar refuses "A1 LEVEL 50", so
    // LEVEL is checked here by its text only.
    EXPECT_EQ((DeviceCommand{X10Address::House('B'), X10Function::AllLightsOn}).Text(), "B ALL LIGHTS ON");
    EXPECT_EQ((DeviceCommand{X10Address::Unit('B', 2), X10Function::Level, 40}).Text(), "B2 LEVEL 40");
    // FunctionFromWord takes a multi-word name whole and gives nullopt for a name it does not
    // know.
    EXPECT_EQ(FunctionFromWord("ALL UNITS OFF"), X10Function::AllUnitsOff);
    EXPECT_EQ(FunctionFromWord("STATUS ON"), std::nullopt);
}

}  // namespace
}  // namespace x10
