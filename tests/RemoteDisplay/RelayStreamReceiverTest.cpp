#include "LogCapture.h"
#include "RemoteDisplay/DisplayPacket.h"
#include "RemoteDisplay/RelayStreamReceiver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

struct RelayViewerFixture {
    int device = -1;  // the device's end of the channel
    int viewer = -1;  // what the open call hands the receiver
    std::promise<bool> openGate;
    std::shared_future<bool> openResult = openGate.get_future().share();

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<AccessUnit, bool>> units;
    std::vector<std::string> endings;
    std::shared_ptr<RelayStreamReceiver> receiver;

    RelayViewerFixture() {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        device = pair[0];
        viewer = pair[1];
        RelayStreamReceiver::Options options;
        options.openChannel = [this](const std::string&) -> RelayResult<int> {
            if (!openResult.get()) return unexpected(RelayControlError{RelayControlError::Code::relayError, "refused"});
            return viewer;
        };
        receiver = RelayStreamReceiver::create(
            "tok",
            [this](AccessUnit&& unit, bool key) {
                std::lock_guard lock(mutex);
                units.emplace_back(std::move(unit), key);
                changed.notify_all();
            },
            [this](const std::string& reason) {
                std::lock_guard lock(mutex);
                endings.push_back(reason);
                changed.notify_all();
            },
            options);
    }
    ~RelayViewerFixture() {
        if (device >= 0) ::close(device);
    }
    void write(const std::vector<std::uint8_t>& bytes, std::size_t piece) const {
        for (std::size_t i = 0; i < bytes.size(); i += piece) {
            [[maybe_unused]] auto n = ::write(device, bytes.data() + i, std::min(piece, bytes.size() - i));
        }
    }
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, condition);
    }
    // True once the viewer's end is closed: reading the device's end gives end of stream.
    bool viewerEndClosed() const {
        std::uint8_t byte;
        return ::read(device, &byte, 1) == 0;
    }
};

TEST(RelayStreamReceiverTest, FramesInSmallPiecesThenTheEnd) {
    RelayViewerFixture f;
    f.receiver->start();
    f.openGate.set_value(true);
    auto key = *StreamFrame::encode(AccessUnit(3000, 1), true);
    key[9] = 0xAB;  // reserved bytes may hold anything
    const auto other = *StreamFrame::encode(AccessUnit(7, 2), false);
    std::thread writer([&] {
        f.write(key, 3);
        f.write(other, 1);
        ::shutdown(f.device, SHUT_WR);
    });
    ASSERT_TRUE(f.waitFor([&] { return !f.endings.empty(); }));
    writer.join();
    std::lock_guard lock(f.mutex);
    ASSERT_EQ(f.units.size(), 2u);
    EXPECT_EQ(f.units[0], std::make_pair(AccessUnit(3000, 1), true));
    EXPECT_EQ(f.units[1], std::make_pair(AccessUnit(7, 2), false));
    EXPECT_EQ(f.endings, (std::vector<std::string>{RelayStreamReceiver::closed}));
    EXPECT_EQ(f.receiver->packetsReceived(), 2);
    EXPECT_EQ(f.receiver->framesCompleted(), 2);
}

TEST(RelayStreamReceiverTest, BadHeadersEndTheChannel) {
    struct Case {
        std::vector<std::uint8_t> header;
        bool framingLog;
    };
    const std::vector<Case> cases = {
        {{'O', 'D', 'S', 'U', 0x02, 0, 0, 1, 0, 0, 0, 0}, false},
        {{'O', 'D', 'S', 'U', 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {{'O', 'D', 'S', 'P', 0, 0, 0, 1, 0, 0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        RelayViewerFixture f;
        f.receiver->start();
        f.openGate.set_value(true);
        f.write(c.header, c.header.size());
        ASSERT_TRUE(f.waitFor([&] { return !f.endings.empty(); }));
        EXPECT_EQ(f.endings[0], RelayStreamReceiver::closed);
        EXPECT_EQ(log.contains("services", "Viewer relay framing lost"), c.framingLog);
    }
}

TEST(RelayStreamReceiverTest, ChannelThatCannotOpen) {
    testing::LogCapture log;
    RelayViewerFixture f;
    f.receiver->start();
    f.openGate.set_value(false);
    ASSERT_TRUE(f.waitFor([&] { return !f.endings.empty(); }));
    EXPECT_EQ(f.endings[0], RelayStreamReceiver::couldNotOpen);
    EXPECT_TRUE(log.contains("services", "Viewer relay channel failed: refused"));
    ::close(f.viewer);
}

TEST(RelayStreamReceiverTest, StopWhileOpeningOrReadingIsQuietAndLeavesNoSocket) {
    {
        RelayViewerFixture f;
        f.receiver->start();
        f.receiver->stop();
        f.openGate.set_value(true);  // the socket arrives after the stop
        EXPECT_TRUE(f.viewerEndClosed());
        std::lock_guard lock(f.mutex);
        EXPECT_TRUE(f.endings.empty());
    }
    {
        RelayViewerFixture f;
        f.receiver->start();
        f.openGate.set_value(true);
        f.write(*StreamFrame::encode(AccessUnit(5, 5), false), 100);
        ASSERT_TRUE(f.waitFor([&] { return !f.units.empty(); }));
        // Now blocked in a read.
        f.receiver->stop();
        EXPECT_TRUE(f.viewerEndClosed());
        std::lock_guard lock(f.mutex);
        EXPECT_TRUE(f.endings.empty());
    }
}

}  // namespace
}  // namespace orbilane
