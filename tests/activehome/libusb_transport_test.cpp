// The libusb transport where no CM15A/CM19A is attached (as on a build machine).
#include "activehome/activehome.h"
#include "activehome/cm15_driver.h"
#include "activehome/libusb_transport.h"

#include <gtest/gtest.h>

#include <regex>

using namespace x10;

namespace {

// Each test needs a machine with no CM15A/CM19A attached, so SetUp skips the test when the
// transport counts a device. Otherwise it registers a factory that builds a Cm15UsbDriver over a
// fresh LibUsbTransport, with a callback that ignores what it is handed. TearDown registers
// nullptr so that later tests do not inherit the driver.
class LibUsbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (LibUsbTransport().CountDevices() > 0)
            GTEST_SKIP() << "a CM15A/CM19A is attached to this machine";
        RegisterX10UsbDriver(
            [] { return Cm15UsbDriver::Create(std::make_unique<LibUsbTransport>(), [](std::function<void()>) {}); });
    }
    void TearDown() override { RegisterX10UsbDriver(nullptr); }
};

TEST_F(LibUsbTest, TheLayerIsInstalledAndReportsLibusbsVersion)
{
    EXPECT_TRUE(IsX10ComInstalled());
    const std::string version = GetX10DllVersion();
    // The reported version must be four dot-separated numbers with a leading 1, and it must equal
    // what the transport itself reports.
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(1\.\d+\.\d+\.\d+)"))) << version;
    EXPECT_EQ(version, LibUsbTransport().Version());
    EXPECT_EQ(TX10Interface().Property31(), 0);  // none attached at start-up
}

TEST_F(LibUsbTest, SendingWithoutADeviceSaysSo)
{
    // The send has to throw: ADD_FAILURE is reached only if it returns normally. The message must
    // name the missing device.
    try {
        TActiveHome().SendAction("sendplc", "A1 ON");
        ADD_FAILURE() << "sent without a device";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "CM15A/CM19A not found");
    }
    try {
        // Opening the transport directly fails the same way, and its message must match the
        // driver's kCm15NotFound constant.
        LibUsbTransport().Open();
        ADD_FAILURE() << "opened without a device";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), kCm15NotFound);
    }
}

}  // namespace
