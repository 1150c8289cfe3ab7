// The libusb transport where no CM15A/CM19A is attached (as on a build machine).
#include "interfaces/cm15/cm15_driver.h"
#include "interfaces/cm15/cm15_interface.h"
#include "interfaces/cm15/libusb_transport.h"
#include "support/recording_logger.h"

#include <gtest/gtest.h>

#include <regex>

using namespace x10;

namespace {

// Ignores every event. It exists only because the interface's constructor needs an observer.
class NoObserver : public InterfaceObserver {
public:
    void Heard(const HeardEvent&) override {}
    void LateFailure(const std::string&, const std::string&) override {}
};

class LibUsbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every expectation below assumes no device is present, so the test is skipped when one is
        // attached. The temporary transport is used only for counting.
        if (LibUsbTransport().CountDevices() > 0)
            GTEST_SKIP() << "a CM15A/CM19A is attached to this machine";
        // The second argument is handed functions to run and discards every one, so nothing the
        // driver queues is ever run in these tests.
        driver = Cm15Driver::Create(std::make_unique<LibUsbTransport>(), [](std::function<void()>) {});
    }

    std::shared_ptr<Cm15Driver> driver;
};

TEST_F(LibUsbTest, TheDriverReportsLibusbsVersionAndNoDeviceAtStart)
{
    const std::string version = driver->Version();
    // Expects four dot-separated numbers starting with 1, the major.minor.micro.nano form of
    // libusb's version.
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(1\.\d+\.\d+\.\d+)"))) << version;
    EXPECT_EQ(version, LibUsbTransport().Version());
    EXPECT_EQ(driver->AttachedAtStart(), 0);  // none attached at start-up
}

TEST_F(LibUsbTest, SendingWithoutADeviceSaysSo)
{
    x10test::RecordingLogger log;
    NoObserver observer;
    Cm15Interface usb(log, observer);
    usb.SetDriver(driver);
    // Available is true with no device attached, because it reports a loaded driver, not a device.
    EXPECT_TRUE(usb.Available());
    try {
        usb.Send(InterfaceRequest{}, DeviceCommand{X10Address::Unit('A', 1), X10Function::On, 0, CommandPath::PowerLine},
                 nullptr);
        ADD_FAILURE() << "sent without a device";
    } catch (const Exception& e) {
        // The driver's not-found message reaches the caller unchanged as the exception text.
        EXPECT_STREQ(e.what(), "CM15A/CM19A not found");
    }
    try {
        LibUsbTransport().Open();
        ADD_FAILURE() << "opened without a device";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), kCm15NotFound);
    }
}

}  // namespace
