// A Level as the steps an X10 module can take, from what is known of it.

#include "control/level_steps.h"

#include <gtest/gtest.h>

namespace x10 {
namespace {

std::string describe(const std::vector<DeviceCommand>& steps)
{
    std::string text;
    for (const DeviceCommand& step : steps)
        text += (text.empty() ? "" : ", ") + step.Text();
    return text;
}

DeviceState known(PowerState power, std::optional<int> level)
{
    DeviceState state;
    state.power = power;
    state.level = level;
    return state;
}

TEST(LevelSteps, FromWhatIsKnown)
{
    const auto a1 = X10Address::Unit('A', 1);
    const struct {
        DeviceCommand command;
        DeviceState state;
        const char* steps;
    } cases[] = {
        // Unknown, off, or on at no known level: on (full), then down to the level.
        {{a1, X10Function::Level, 30}, {}, "A1 ON, A1 DIM 70"},
        {{a1, X10Function::Level, 0}, {}, "A1 ON, A1 DIM 100"},
        {{a1, X10Function::Level, 100}, {}, "A1 ON"},
        {{a1, X10Function::Level, 30}, known(PowerState::Off, 30), "A1 ON, A1 DIM 70"},  // the kept level says nothing
        {{a1, X10Function::Level, 30}, known(PowerState::On, std::nullopt), "A1 ON, A1 DIM 70"},
        // On at a known level: by the difference, either way, or not at all.
        {{a1, X10Function::Level, 45}, known(PowerState::On, 30), "A1 BRIGHT 15"},
        {{a1, X10Function::Level, 5}, known(PowerState::On, 45), "A1 DIM 40"},
        {{a1, X10Function::Level, 100}, known(PowerState::On, 0), "A1 BRIGHT 100"},
        {{a1, X10Function::Level, 60}, known(PowerState::On, 60), ""},
        // Anything else goes as it is, whatever is known.
        {{a1, X10Function::Dim, 20}, known(PowerState::On, 50), "A1 DIM 20"},
        {{a1, X10Function::Off}, {}, "A1 OFF"},
        {{X10Address::House('B'), X10Function::AllUnitsOff}, {}, "B ALL UNITS OFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(LevelSteps(c.command, c.state)), c.steps) << c.command.Text();
}

TEST(LevelSteps, KeepTheAddressAndThePath)
{
    const DeviceCommand level{X10Address::Unit('C', 3), X10Function::Level, 25, CommandPath::Radio};
    for (const DeviceCommand& step : LevelSteps(level, {})) {
        EXPECT_EQ(step.address, level.address);
        EXPECT_EQ(step.path, CommandPath::Radio);
    }
}

}  // namespace
}  // namespace x10
