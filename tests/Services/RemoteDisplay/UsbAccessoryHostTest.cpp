#include "Services/RemoteDisplay/UsbAccessoryHost.h"

#include "fakes/SimulatedUsbPhone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace orbilane {
namespace {

using testing::SimulatedUsbBus;

struct UsbFixture {
    std::shared_ptr<SimulatedUsbBus> bus = std::make_shared<SimulatedUsbBus>();
    std::vector<std::chrono::milliseconds> sleeps;
    UsbAccessoryHost host{bus, [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
};

bool hasNote(const UsbAccessoryHost& host, const std::string& text) {
    const auto& notes = host.diagnostics();
    return std::find(notes.begin(), notes.end(), text) != notes.end();
}

TEST(UsbAccessoryHostTest, HandshakeSwitchesThePhoneAndFindsItAgain) {
    UsbFixture f;
    f.bus->addOtherDevice();
    auto phone = f.bus->addPhone();
    phone->pollsUntilBack = 4;

    ASSERT_FALSE(f.host.connect());
    EXPECT_TRUE(f.host.isConnected());
    EXPECT_EQ(phone->getProtocolRequests, 1);
    EXPECT_EQ(phone->startRequests, 1);
    ASSERT_EQ(phone->strings.size(), 6u);
    const auto& ids = UsbAccessoryHost::identification();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(phone->strings[i], ids[i] + std::string(1, '\0')) << i;
    EXPECT_EQ(phone->strings[3], std::string("1.0\0", 4));
    EXPECT_EQ(f.sleeps.size(), 4u);
    EXPECT_TRUE(hasNote(f.host, "pipe open after 1000ms"));
    // Pipe 1 is bulk-in, pipe 2 bulk-out; both are noted.
    EXPECT_TRUE(hasNote(f.host, "pipe 1: direction=1 type=2 maxPacket=512"));
    EXPECT_TRUE(hasNote(f.host, "using bulk-out pipe 2, max packet 512"));
    EXPECT_EQ(f.host.outEndpoint(), 0x02);
    EXPECT_TRUE(hasNote(f.host, "set configuration 1 -> 0x0"));
    EXPECT_TRUE(phone->detachedKernelDriver);
}

TEST(UsbAccessoryHostTest, APhoneAlreadyInAccessoryModeIsUsedAtOnce) {
    UsbFixture f;
    auto phone = f.bus->addPhone();
    phone->accessoryMode = true;
    phone->configurationValue = 1;
    ASSERT_FALSE(f.host.connect());
    EXPECT_EQ(phone->getProtocolRequests, 0);
    EXPECT_TRUE(phone->strings.empty());
    EXPECT_TRUE(f.sleeps.empty());
}

TEST(UsbAccessoryHostTest, ConnectFailuresSayWhy) {
    struct Case {
        std::string name;
        std::function<void(SimulatedUsbBus&)> setUp;
        std::string description;
    };
    const std::string none =
        "No Android device is connected by USB. Plug it in with a cable that carries data, not only power.";
    const std::vector<Case> cases = {
        {"empty bus", [](SimulatedUsbBus&) {}, none},
        {"version 0", [](SimulatedUsbBus& bus) { bus.addPhone()->protocolVersion = 0; }, none},
        {"short reply", [](SimulatedUsbBus& bus) { bus.addPhone()->protocolReplyLength = 1; }, none},
        {"forbidden", [](SimulatedUsbBus& bus) { bus.addForbiddenDevice(); },
         "This user may not open the USB device. Install Orbilane's udev rule (70-orbilane-accessory.rules) and plug "
         "the device in again."},
        {"string refused", [](SimulatedUsbBus& bus) { bus.addPhone()->refuseString = 2; },
         "The USB connection could not be set up: identifying the accessory failed at string 2"},
        {"start refused", [](SimulatedUsbBus& bus) { bus.addPhone()->refuseStart = true; },
         "The USB connection could not be set up: the device refused to enter accessory mode"},
        {"never back", [](SimulatedUsbBus& bus) { bus.addPhone()->pollsUntilBack = 1000; },
         "The USB data connection could not be opened: the device did not reappear in accessory mode"},
        {"no bulk out", [](SimulatedUsbBus& bus) { bus.addPhone()->withoutBulkOut = true; },
         "The USB data connection could not be opened: the device did not reappear in accessory mode"},
    };
    for (const auto& c : cases) {
        UsbFixture f;
        c.setUp(*f.bus);
        auto error = f.host.connect();
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->description(), c.description) << c.name;
        EXPECT_FALSE(f.host.isConnected()) << c.name;
    }
}

TEST(UsbAccessoryHostTest, WritesGoOutInChunksAndTheFirstIsNoted) {
    UsbFixture f;
    auto phone = f.bus->addPhone();
    phone->accessoryMode = true;
    ASSERT_FALSE(f.host.connect());
    std::vector<std::uint8_t> data(40000);
    std::iota(data.begin(), data.end(), std::uint8_t(0));
    ASSERT_FALSE(f.host.write(data));
    EXPECT_EQ(phone->writeSizes, (std::vector<int>{16384, 16384, 7232}));
    EXPECT_EQ(phone->received, data);
    EXPECT_TRUE(hasNote(f.host, "first 40000 B written to pipe 2"));
    const auto notes = f.host.diagnostics().size();
    ASSERT_FALSE(f.host.write(std::vector<std::uint8_t>(10, 1)));
    EXPECT_EQ(f.host.diagnostics().size(), notes);
    EXPECT_EQ(f.host.bytesWritten(), 40010u);
}

TEST(UsbAccessoryHostTest, StallsAreClearedAndAThirdFailureIsReported) {
    UsbFixture f;
    auto phone = f.bus->addPhone();
    phone->accessoryMode = true;
    ASSERT_FALSE(f.host.connect());

    phone->stallWrites = 2;
    ASSERT_FALSE(f.host.write(std::vector<std::uint8_t>(100, 7)));
    EXPECT_EQ(phone->clearHalts, 2);
    EXPECT_EQ(phone->received.size(), 100u);

    phone->stallWrites = 3;
    auto error = f.host.write(std::vector<std::uint8_t>(100, 7));
    ASSERT_TRUE(error);
    EXPECT_EQ(phone->clearHalts, 4);
    EXPECT_EQ(error->description(),
              "The USB data connection could not be opened: write of 100 B failed (0xfffffff7) after 3 attempts");
    EXPECT_EQ(f.host.lastWriteError(), "write of 100 B failed (0xfffffff7) after 3 attempts");
    // Still connected: the next frame goes out.
    EXPECT_FALSE(f.host.write(std::vector<std::uint8_t>(5, 1)));
}

TEST(UsbAccessoryHostTest, AShortWriteSendsOnlyWhatIsMissing) {
    UsbFixture f;
    auto phone = f.bus->addPhone();
    phone->accessoryMode = true;
    ASSERT_FALSE(f.host.connect());
    phone->shortWriteLimit = 1000;
    std::vector<std::uint8_t> data(2500);
    std::iota(data.begin(), data.end(), std::uint8_t(3));
    ASSERT_FALSE(f.host.write(data));
    EXPECT_EQ(phone->writeSizes, (std::vector<int>{1000, 1000, 500}));
    EXPECT_EQ(phone->received, data);
}

TEST(UsbAccessoryHostTest, WriteBeforeConnectAndCloseTwice) {
    UsbFixture f;
    auto error = f.host.write(std::vector<std::uint8_t>(1, 0));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The USB data connection could not be opened: not connected");
    f.host.close();
    f.host.close();
}

TEST(UsbAccessoryHostTest, TheRealBusHasNoPhoneHere) {
    auto backend = makeLibusbBackend();
    if (!backend) GTEST_SKIP() << "libusb cannot start here";
    UsbAccessoryHost host(backend, [](std::chrono::milliseconds) {});
    auto error = host.connect();
    ASSERT_TRUE(error);
    if (error->kind == UsbAccessoryHost::Error::Kind::noPermission) GTEST_SKIP() << "a USB device here refuses this user";
    EXPECT_EQ(error->description(),
              "No Android device is connected by USB. Plug it in with a cable that carries data, not only power.");
}

}  // namespace
}  // namespace orbilane
