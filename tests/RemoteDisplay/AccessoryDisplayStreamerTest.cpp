#include "LogCapture.h"
#include "RemoteDisplay/AccessoryDisplayStreamer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

// Records each write; a write waits until the test lets it finish, with the result it names.
class GatedAccessoryHost final : public AccessoryStreamHost {
public:
    Result<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        std::unique_lock lock(mutex_);
        writes_.emplace_back(bytes.begin(), bytes.end());
        changed_.notify_all();
        changed_.wait(lock, [&] { return !outcomes_.empty(); });
        const bool ok = outcomes_.front();
        outcomes_.pop_front();
        if (ok) return {};
        return unexpected(std::string("pipe stalled"));
    }
    void close() override {
        std::lock_guard lock(mutex_);
        ++closes_;
        closedWhileWriting_ = writes_.size() > finished();
        changed_.notify_all();
    }

    // Lets the next write finish.
    void finishWrite(bool ok) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(ok);
        ++released_;
        changed_.notify_all();
    }
    // Waits until `count` writes have begun.
    bool waitForWrites(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return writes_.size() >= count; });
    }
    bool waitForClose() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return closes_ > 0; });
    }
    std::vector<std::vector<std::uint8_t>> writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    int closes() {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    bool closedWhileWriting() {
        std::lock_guard lock(mutex_);
        return closedWhileWriting_;
    }

private:
    std::size_t finished() const { return released_ - outcomes_.size(); }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::uint8_t>> writes_;
    std::deque<bool> outcomes_;
    std::size_t released_ = 0;
    int closes_ = 0;
    bool closedWhileWriting_ = false;
};

struct AccessoryFixture {
    std::shared_ptr<GatedAccessoryHost> host = std::make_shared<GatedAccessoryHost>();
    std::shared_ptr<AccessoryDisplayStreamer> streamer = AccessoryDisplayStreamer::create(host);
    std::atomic<int> dropsReported{0};

    AccessoryFixture() {
        streamer->setOnFrameDropped([this] { ++dropsReported; });
    }
    bool waitForDrops(int count) {
        for (int i = 0; i < 10000 && dropsReported.load() < count; ++i) std::this_thread::sleep_for(1ms);
        return dropsReported.load() >= count;
    }
    // The byte that marks a test unit: its first, after the 12-byte header.
    static std::uint8_t mark(const std::vector<std::uint8_t>& frame) { return frame.size() > 12 ? frame[12] : 0; }
};

TEST(AccessoryDisplayStreamerTest, OneFramePerWriteWithItsHeader) {
    AccessoryFixture f;
    f.streamer->send(AccessUnit(5, 0xEE), true);
    ASSERT_TRUE(f.host->waitForWrites(1));
    const auto frame = f.host->writes()[0];
    EXPECT_EQ(frame.size(), 17u);
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 12),
              (std::vector<std::uint8_t>{'O', 'D', 'S', 'U', 0, 0, 0, 5, 1, 0, 0, 0}));
    f.host->finishWrite(true);
}

TEST(AccessoryDisplayStreamerTest, ReplacementWhileAFrameIsWritten) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::uint8_t, bool>> waiting;  // sent while frame 1 is being written
        std::uint8_t writtenNext;
        std::int64_t dropped;
    };
    const std::vector<Case> cases = {
        {"three non-keyframes", {{2, false}, {3, false}, {4, false}}, 4, 2},
        {"keyframe then non-keyframe", {{2, true}, {3, false}}, 2, 1},
        {"non-keyframe then keyframe", {{2, false}, {3, true}}, 3, 1},
        {"keyframe then keyframe", {{2, true}, {3, true}}, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccessoryFixture f;
        f.streamer->send(AccessUnit(5, 1), false);
        ASSERT_TRUE(f.host->waitForWrites(1));
        for (const auto& [marker, key] : c.waiting) f.streamer->send(AccessUnit(5, marker), key);
        f.host->finishWrite(true);
        ASSERT_TRUE(f.host->waitForWrites(2));
        EXPECT_EQ(AccessoryFixture::mark(f.host->writes()[1]), c.writtenNext);
        f.host->finishWrite(true);
        f.streamer->stop();
        ASSERT_TRUE(f.host->waitForClose());
        EXPECT_EQ(f.streamer->droppedFrames(), c.dropped);
        EXPECT_EQ(f.streamer->sentFrames(), 2);
        EXPECT_EQ(f.host->writes().size(), 2u);
    }
}

TEST(AccessoryDisplayStreamerTest, FailedWriteDropsTheWaitingFrameAndTellsTheOwner) {
    testing::LogCapture log;
    AccessoryFixture f;
    f.streamer->send(AccessUnit(5, 1), false);
    ASSERT_TRUE(f.host->waitForWrites(1));
    f.streamer->send(AccessUnit(5, 2), false);
    f.host->finishWrite(false);
    ASSERT_TRUE(f.waitForDrops(1));
    // Frame 2 was discarded with the failure: the next write is frame 3.
    f.streamer->send(AccessUnit(5, 3), false);
    ASSERT_TRUE(f.host->waitForWrites(2));
    EXPECT_EQ(AccessoryFixture::mark(f.host->writes()[1]), 3);
    EXPECT_EQ(f.dropsReported.load(), 1);
    EXPECT_EQ(f.streamer->droppedFrames(), 1);
    f.host->finishWrite(false);
    ASSERT_TRUE(f.waitForDrops(2));
    f.streamer->send(AccessUnit(5, 4), false);
    ASSERT_TRUE(f.host->waitForWrites(3));
    f.host->finishWrite(true);
    f.streamer->stop();
    ASSERT_TRUE(f.host->waitForClose());
    EXPECT_TRUE(log.contains("services", "USB accessory frame send failed (1 in a row): pipe stalled"));
    EXPECT_FALSE(log.contains("services", "(2 in a row)"));
    EXPECT_TRUE(log.contains("services", "USB accessory stream recovered after 2 failed frames"));
}

TEST(AccessoryDisplayStreamerTest, StopClosesTheHostAfterTheWriteInProgress) {
    testing::LogCapture log;
    AccessoryFixture f;
    f.streamer->send(AccessUnit(5, 1), false);
    ASSERT_TRUE(f.host->waitForWrites(1));
    f.streamer->send(AccessUnit(5, 2), false);  // waiting: never written
    f.streamer->stop();
    f.streamer->send(AccessUnit(5, 3), true);   // after stop: ignored
    f.host->finishWrite(true);
    ASSERT_TRUE(f.host->waitForClose());
    EXPECT_FALSE(f.host->closedWhileWriting());
    f.streamer->stop();
    f.streamer.reset();
    EXPECT_EQ(f.host->writes().size(), 1u);
    EXPECT_EQ(f.host->closes(), 1);
}

}  // namespace
}  // namespace orbilane
