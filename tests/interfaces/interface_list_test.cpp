// The one list of interfaces that the settings, the window, the web settings and the hub
// read: every line is made, named once, and in the order of the stored choices.

#include "interfaces/interface_list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace x10 {
namespace {

struct Lines : Logger, InterfaceObserver {
    std::vector<std::string> lines;
    void AddLogEntry(const std::string& title, const std::string& description) override
    {
        lines.push_back(title + description);
    }
    void Heard(const HeardEvent&) override {}
    void LateFailure(const std::string&, const std::string&) override {}
};

TEST(InterfaceListTest, EveryInterfaceIsMadeNamedOnceAndInTheOrderOfItsSetting)
{
    Lines log;
    const InterfaceServices services{log, log, nullptr};
    std::set<std::string> windowNames, words, models;
    int expected = 0;
    for (const InterfaceKind& kind : InterfaceKinds()) {
        EXPECT_EQ(ToInt(kind.choice), expected++) << "the stored value is the window's list position";
        EXPECT_EQ(FindInterfaceKind(kind.choice), &kind);
        EXPECT_TRUE(windowNames.insert(kind.windowName).second) << kind.windowName;
        EXPECT_TRUE(words.insert(kind.settingsWord).second) << kind.settingsWord;
        EXPECT_TRUE(models.insert(kind.modelName).second) << kind.modelName;
        const auto made = kind.make(services);
        ASSERT_NE(made, nullptr) << kind.windowName;
        EXPECT_FALSE(made->Name().empty());
        EXPECT_EQ(made->StartUp(true), "") << "no driver factory: nothing is loaded";
    }
    EXPECT_EQ(ToInt(InterfaceChoice::Last) + 1, expected) << "every stored choice has its line";
    EXPECT_EQ(FindInterfaceKind(InterfaceChoice::None), nullptr);
    EXPECT_TRUE(log.lines.empty()) << "making an interface logs nothing";
}

}  // namespace
}  // namespace x10
