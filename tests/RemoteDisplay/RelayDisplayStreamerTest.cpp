#include "LogCapture.h"
#include "RemoteDisplay/DisplayPacket.h"
#include "RemoteDisplay/RelayDisplayStreamer.h"
#include "RemoteDisplay/StreamFrameReader.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

// A relay channel: the streamer gets one end of a socket pair when the test lets the open
// call return; the test reads the other.
struct RelayChannelFixture {
    int ours = -1;
    int theirs = -1;
    std::promise<bool> openGate;  // true: succeed
    std::shared_future<bool> openResult = openGate.get_future().share();

    RelayChannelFixture() {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        ours = pair[0];
        theirs = pair[1];
    }
    ~RelayChannelFixture() {
        if (ours >= 0) ::close(ours);
    }
    RelayChannelOpener opener() {
        return [this](const std::string& token) -> RelayResult<int> {
            EXPECT_EQ(token, "T0KEN");
            if (!openResult.get()) return unexpected(RelayControlError{RelayControlError::Code::relayError, "no"});
            return theirs;
        };
    }
    // Frames read until the end of the stream.
    std::vector<std::pair<AccessUnit, bool>> readAll() {
        std::vector<std::pair<AccessUnit, bool>> frames;
        StreamFrameReader::run([this](std::uint8_t* b, std::size_t n) { return ::read(ours, b, n); },
                               [&](AccessUnit&& unit, bool key) {
                                   frames.emplace_back(std::move(unit), key);
                                   return true;
                               });
        return frames;
    }
};

std::shared_ptr<RelayDisplayStreamer> relayStreamer(RelayChannelFixture& channel) {
    RelayDisplayStreamer::Options options;
    options.openChannel = channel.opener();
    return RelayDisplayStreamer::create("T0KEN", options);
}

void waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 10000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
}

TEST(RelayDisplayStreamerTest, FramesWaitWhileOpeningAndTheLimitSparesKeyframes) {
    testing::LogCapture log;
    RelayChannelFixture channel;
    auto streamer = relayStreamer(channel);
    for (std::uint8_t i = 0; i < 4; ++i) streamer->send(AccessUnit(10, i), false);
    EXPECT_EQ(streamer->framesDropped(), 1);  // the fourth non-keyframe
    streamer->send(AccessUnit(100, 9), true);
    EXPECT_EQ(streamer->queued(), 4);
    channel.openGate.set_value(true);
    streamer->stop();
    const auto frames = channel.readAll();
    ASSERT_EQ(frames.size(), 4u);
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].first, AccessUnit(10, i));
    EXPECT_EQ(frames[3].first, AccessUnit(100, 9));
    EXPECT_TRUE(frames[3].second);
    EXPECT_EQ(streamer->framesSent(), 4);
    waitUntil([&] { return log.contains("services", "Relay video: sent 4, dropped 1"); });
    EXPECT_TRUE(log.contains("services", "Relay video channel connected"));
    EXPECT_TRUE(log.contains("services", "Relay video: sent 4, dropped 1"));
}

TEST(RelayDisplayStreamerTest, FailedOpenDiscardsFramesQuietly) {
    testing::LogCapture log;
    RelayChannelFixture channel;
    auto streamer = relayStreamer(channel);
    streamer->send(AccessUnit(10, 1), true);
    channel.openGate.set_value(false);
    streamer->send(AccessUnit(10, 2), true);
    streamer->stop();
    waitUntil([&] { return log.contains("services", "Relay video: sent"); });
    EXPECT_TRUE(log.contains("services", "Relay video channel failed: no"));
    EXPECT_TRUE(log.contains("services", "Relay video: sent 0, dropped 0"));
    ::close(channel.theirs);
}

TEST(RelayDisplayStreamerTest, ClosedPeerCountsFailuresWithoutSignals) {
    testing::LogCapture log;
    RelayChannelFixture channel;
    channel.openGate.set_value(true);
    ::close(channel.ours);
    channel.ours = -1;
    auto streamer = relayStreamer(channel);
    for (int i = 0; i < 240; ++i) streamer->send(AccessUnit(10, 1), true);  // keyframes are never refused
    waitUntil([&] { return streamer->framesDropped() == 240; });
    EXPECT_EQ(streamer->framesDropped(), 240);
    std::vector<std::string> failures;
    for (const auto& r : log.records())
        if (r.message.rfind("Relay video write failed", 0) == 0) failures.push_back(r.message);
    EXPECT_EQ(failures, (std::vector<std::string>{"Relay video write failed (1 total)", "Relay video write failed (120 total)",
                                                  "Relay video write failed (240 total)"}));
    EXPECT_TRUE(streamer->isOpen());  // nothing was cut off: the channel stays
}

TEST(RelayDisplayStreamerTest, StopEndsAWriteBlockedOnARelayThatStoppedReading) {
    testing::LogCapture log;
    RelayChannelFixture channel;
    channel.openGate.set_value(true);
    RelayDisplayStreamer::Options options;
    options.openChannel = channel.opener();
    options.sendTimeout = std::chrono::hours(1);
    auto streamer = RelayDisplayStreamer::create("T0KEN", options);
    streamer->send(AccessUnit(16 << 20, 7), true);
    // The write has begun once bytes wait on our end.
    waitUntil([&] {
        int pending = 0;
        ::ioctl(channel.ours, FIONREAD, &pending);
        return pending > 0;
    });
    streamer->stop();
    waitUntil([&] { return !streamer->isOpen(); });
    EXPECT_FALSE(streamer->isOpen());
    EXPECT_EQ(streamer->framesDropped(), 1);
    EXPECT_TRUE(log.contains("services", "closing the channel"));
}

}  // namespace
}  // namespace orbilane
