#include "DisplayTestSupport.h"
#include "RemoteDisplay/DisplayPacket.h"
#include "RemoteDisplay/DisplayStreamReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

// Datagrams to the receiver's port from a loopback address of the test's choice.
class LoopbackSender {
public:
    explicit LoopbackSender(const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    ~LoopbackSender() { ::close(fd_); }
    void send(std::uint16_t port, const std::vector<std::uint8_t>& datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
};

struct ReceiverFixture {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<AccessUnit, bool>> units;
    int keyframeRequests = 0;
    std::shared_ptr<DisplayStreamReceiver> receiver;

    ReceiverFixture() {
        DisplayStreamReceiver::Options options;
        options.bindAddress = "127.0.0.1";
        receiver = DisplayStreamReceiver::create(
            [this](AccessUnit&& unit, bool key) {
                std::lock_guard lock(mutex);
                units.emplace_back(std::move(unit), key);
                changed.notify_all();
            },
            [this] {
                std::lock_guard lock(mutex);
                ++keyframeRequests;
                changed.notify_all();
            },
            options);
    }
    bool waitForUnits(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return units.size() >= count; });
    }
};

TEST(DisplayStreamReceiverTest, ReassemblesAndCountsOverLoopback) {
    ReceiverFixture f;
    ASSERT_TRUE(f.receiver->start());
    ASSERT_NE(f.receiver->boundPort(), 0);
    LoopbackSender sender;
    const std::uint16_t port = f.receiver->boundPort();

    const auto refused = testing::refusedDatagrams(DisplayPacket::fragments(1, AccessUnit(10, 1), false)[0]);
    for (const auto* d : {&refused.tooShort, &refused.otherMagic, &refused.countZero, &refused.indexAtCount}) {
        sender.send(port, *d);
    }

    const AccessUnit unit(5000, 0x42);
    const auto datagrams = DisplayPacket::fragments(2, unit, true);
    for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) sender.send(port, *it);
    for (const auto& d : datagrams) sender.send(port, d);  // the repeat
    ASSERT_TRUE(f.waitForUnits(1));
    // The repeat is read too; then a marker frame says everything before it was handled.
    sender.send(port, DisplayPacket::fragments(3, AccessUnit(1, 9), false)[0]);
    ASSERT_TRUE(f.waitForUnits(2));
    std::lock_guard lock(f.mutex);
    EXPECT_EQ(f.units[0].first, unit);
    EXPECT_TRUE(f.units[0].second);
    EXPECT_EQ(f.receiver->framesCompleted(), 2);
    // Two malformed ones with the magic, 2 × 5 fragments, the marker.
    EXPECT_EQ(f.receiver->packetsReceived(), 2 + 10 + 1);
    EXPECT_EQ(f.keyframeRequests, 0);
}

TEST(DisplayStreamReceiverTest, OnlyAllowedSendersAreRead) {
    ReceiverFixture f;
    ASSERT_TRUE(f.receiver->start());
    f.receiver->setAllowedSources({"127.0.0.2"});
    LoopbackSender stranger("127.0.0.1");
    LoopbackSender device("127.0.0.2");
    stranger.send(f.receiver->boundPort(), DisplayPacket::fragments(1, AccessUnit(10, 1), true)[0]);
    device.send(f.receiver->boundPort(), DisplayPacket::fragments(2, AccessUnit(10, 2), true)[0]);
    ASSERT_TRUE(f.waitForUnits(1));
    std::lock_guard lock(f.mutex);
    ASSERT_EQ(f.units.size(), 1u);
    EXPECT_EQ(f.units[0].first, AccessUnit(10, 2));
    EXPECT_EQ(f.receiver->foreignDatagrams(), 1);
}

TEST(DisplayStreamReceiverTest, WithoutKnownAddressesTheFirstStreamingSenderIsTheOnlyOne) {
    ReceiverFixture f;
    ASSERT_TRUE(f.receiver->start());
    f.receiver->lockOntoFirstSender();
    LoopbackSender noise("127.0.0.3");
    LoopbackSender first("127.0.0.2");
    LoopbackSender later("127.0.0.4");
    const auto port = f.receiver->boundPort();
    // A datagram without the magic claims nothing.
    noise.send(port, std::vector<std::uint8_t>(40, 0x55));
    first.send(port, DisplayPacket::fragments(1, AccessUnit(10, 1), true)[0]);
    ASSERT_TRUE(f.waitForUnits(1));
    later.send(port, DisplayPacket::fragments(2, AccessUnit(10, 2), true)[0]);
    noise.send(port, DisplayPacket::fragments(3, AccessUnit(10, 3), true)[0]);
    first.send(port, DisplayPacket::fragments(4, AccessUnit(10, 4), true)[0]);
    ASSERT_TRUE(f.waitForUnits(2));
    std::lock_guard lock(f.mutex);
    ASSERT_EQ(f.units.size(), 2u);
    EXPECT_EQ(f.units[1].first, AccessUnit(10, 4));
    EXPECT_EQ(f.receiver->foreignDatagrams(), 2);
}

TEST(DisplayStreamReceiverTest, StopClosesTheSocketAndEndsCallbacks) {
    ReceiverFixture f;
    ASSERT_TRUE(f.receiver->start());
    const auto port = f.receiver->boundPort();
    f.receiver->stop();
    f.receiver->stop();
    // The port is free again: a new socket can bind it.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(probe);
    EXPECT_FALSE(f.receiver->start());
    std::lock_guard lock(f.mutex);
    EXPECT_TRUE(f.units.empty());
}

TEST(DisplayStreamReceiverTest, AnnouncedAddressesKeepOrderAndSkipLoopback) {
    std::vector<NetworkUtils::LocalAddressInfo> interfaces(4);
    interfaces[0].ipString = "192.168.1.20";
    interfaces[1].ipString = "127.0.0.1";
    interfaces[2].ipString = "fe80::1";
    interfaces[3].ipString = "10.0.0.5";
    EXPECT_EQ(DisplayStreamReceiver::addresses(interfaces), (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
}

}  // namespace
}  // namespace orbilane
