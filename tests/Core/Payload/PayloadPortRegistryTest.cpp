// The process-wide list of payload ports: no sockets here, only the list and its announcements.

#include "Core/Payload/PayloadPortRegistry.h"
#include "Platform/NotificationCenter.h"
#include "fakes/ManualMainQueue.h"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <memory>
#include <vector>

namespace orbilane {
namespace {

using testing::ManualMainQueue;
using testing::ScopedMainQueue;

// Ports outside the payload range, so nothing else in the process can hold them.
constexpr std::uint16_t kPortA = 40001;
constexpr std::uint16_t kPortB = 40002;

class PayloadPortRegistryTest : public ::testing::Test {
protected:
    void TearDown() override {
        PayloadPortRegistry::releasePort(kPortA);
        PayloadPortRegistry::releasePort(kPortB);
    }

    std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scoped{main};
    std::vector<std::uint16_t> announced;
    ObserverToken observer = NotificationCenter::defaultCenter().addObserver(
        PayloadPortRegistry::portReleaseNotification,
        [this](const Notification& n) { announced.push_back(std::any_cast<std::uint16_t>(n.userInfo)); });
};

TEST_F(PayloadPortRegistryTest, ListsPortsOnceInTheOrderTaken) {
    EXPECT_FALSE(PayloadPortRegistry::isPortUsed(kPortA));
    PayloadPortRegistry::usePort(kPortB);
    PayloadPortRegistry::usePort(kPortA);
    PayloadPortRegistry::usePort(kPortB);
    EXPECT_TRUE(PayloadPortRegistry::isPortUsed(kPortA));
    EXPECT_EQ(PayloadPortRegistry::usedPorts(), (std::vector<std::uint16_t>{kPortB, kPortA}));
}

TEST_F(PayloadPortRegistryTest, ReleaseAnnouncesOnTheMainQueueOnlyWhatWasListed) {
    PayloadPortRegistry::usePort(kPortA);
    PayloadPortRegistry::releasePort(kPortA);
    EXPECT_FALSE(PayloadPortRegistry::isPortUsed(kPortA));
    // Posted, not delivered on the releasing thread.
    EXPECT_TRUE(announced.empty());
    main->runPending();
    EXPECT_EQ(announced, std::vector<std::uint16_t>{kPortA});

    PayloadPortRegistry::releasePort(kPortA);
    PayloadPortRegistry::releasePort(kPortB);
    main->runPending();
    EXPECT_EQ(announced, std::vector<std::uint16_t>{kPortA});
}

}  // namespace
}  // namespace orbilane
