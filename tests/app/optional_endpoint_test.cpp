// A way in that the settings can switch off is made only when it starts on, once, and a
// way in that cannot be made ends the start as a port that cannot be bound does.

#include "app/optional_endpoint.h"
#include "support/fake_device_control.h"
#include "support/recording_logger.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <string>
#include <vector>

namespace {

using x10::Endpoint;
using x10::EndpointContext;
using x10::EndpointStartError;
using x10::OptionalEndpoint;

// What happened, in order, to the endpoints a factory made.
struct Journal {
    // Each entry is "off", "made", "start" or "stop", appended in the order the calls happen.
    std::vector<std::string> events;
};

// Records its Start and Stop in the fixture's journal, so it must not outlive the fixture it
// refers to.
class FakeEndpoint : public Endpoint {
public:
    explicit FakeEndpoint(Journal& journal) : journal_(journal) {}
    std::string Name() const override { return "fake"; }
    void Start() override { journal_.events.push_back("start"); }
    void Stop() override { journal_.events.push_back("stop"); }

private:
    Journal& journal_;
};

class OptionalEndpointTest : public ::testing::Test {
protected:
    // `on` is captured by reference, so flipping it between calls changes what the next Start
    // sees. The off callback journals "off" instead of making anything.
    OptionalEndpoint make(bool& on, x10::EndpointFactory factory)
    {
        return OptionalEndpoint("fake way in", [&on] { return on; }, [this] { journal_.events.push_back("off"); },
                                std::move(factory), context_);
    }
    // Checks that the context handed to the factory is the fixture's own, then journals "made" for
    // each endpoint it builds.
    x10::EndpointFactory counting()
    {
        return [this](const EndpointContext& context) {
            EXPECT_EQ(&context.control, &control_);
            journal_.events.push_back("made");
            return std::make_unique<FakeEndpoint>(journal_);
        };
    }

    // Declared before store_ because members are built in declaration order and store_'s path
    // comes from dir_.
    QTemporaryDir dir_;
    x10test::RecordingLogger log_;
    x10::test::FakeDeviceControl control_;
    x10::LiveSettings settings_;
    x10::SettingsStore store_{dir_.filePath("settings.conf")};
    // Holds references to the four members above, so it must stay declared after them.
    EndpointContext context_{log_, control_, settings_, store_};
    Journal journal_;
};

TEST_F(OptionalEndpointTest, MadeOnceWhenOnAndNeverWhenOff)
{
    bool on = false;
    OptionalEndpoint endpoint = make(on, counting());
    endpoint.Start();
    endpoint.Stop();
    // While off, only the off callback ran: the factory was never called and Stop had nothing to
    // stop.
    EXPECT_EQ(journal_.events, (std::vector<std::string>{"off"}));

    on = true;
    journal_.events.clear();
    endpoint.Start();
    endpoint.Stop();
    endpoint.Start();
    endpoint.Stop();
    EXPECT_EQ(endpoint.Name(), "fake way in");
    // While on, the factory ran once for two start-stop rounds, and the same endpoint was started
    // again.
    EXPECT_EQ(journal_.events, (std::vector<std::string>{"made", "start", "stop", "start", "stop"}));
}

TEST_F(OptionalEndpointTest, AWayInThatCannotBeMadeEndsTheStart)
{
    struct Case {
        const char* what;
        x10::EndpointFactory factory;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the factory refuses",
         [](const EndpointContext&) -> std::unique_ptr<Endpoint> { throw EndpointStartError("refused"); },
         "refused"},
        {"no factory in this build", nullptr, "X10Halvorine has no fake way in in this build"},
        {"the plugin is not there", x10::PluginEndpointFactory({"x10halvorine-none.so", "x10_none"}, "fake way in"),
         "X10Halvorine could not load the fake way in ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool on = true;
        OptionalEndpoint endpoint = make(on, c.factory);
        try {
            endpoint.Start();
            ADD_FAILURE() << "started";
        } catch (const EndpointStartError& e) {
            // rfind from position 0 returns 0 only when the message begins with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        endpoint.Stop();  // harmless: nothing was made
        // Not even "off" is recorded: the setting was on, so the off callback never ran.
        EXPECT_TRUE(journal_.events.empty());
    }
}

}  // namespace
