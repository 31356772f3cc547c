#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "RemoteDisplay/DisplayPacket.h"
#include "RemoteDisplay/DisplayStreamer.h"

#include <gtest/gtest.h>

#include <map>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

// A UDP flow that records every datagram handed to it, and can refuse (no room) or fail.
class RecordingDatagramPort final : public DatagramPort {
public:
    std::vector<std::vector<Datagram>> batches;
    bool full = false;          // every send would block
    std::size_t failAfter = SIZE_MAX;  // the datagram with this running number fails
    std::size_t handed = 0;
    bool closed = false;

    SendResult send(std::span<const Datagram* const> batch) override {
        if (closed) return {0, EBADF};
        if (full) return {0, EAGAIN};
        std::vector<Datagram> sent;
        for (const Datagram* d : batch) {
            if (handed == failAfter) {
                ++handed;
                batches.push_back(std::move(sent));
                return {batches.back().size(), ECONNREFUSED};
            }
            ++handed;
            sent.push_back(*d);
        }
        batches.push_back(std::move(sent));
        return {batch.size(), 0};
    }
    bool waitWritable(std::chrono::milliseconds) override { return !full; }
    void close() override { closed = true; }

    // Frame index of every datagram, in sending order.
    std::vector<std::uint32_t> frameIndexes() const {
        std::vector<std::uint32_t> out;
        for (const auto& b : batches)
            for (const auto& d : b) out.push_back(DisplayPacket::parseHeader(d)->frameIndex);
        return out;
    }
    std::vector<std::size_t> batchSizes() const {
        std::vector<std::size_t> out;
        for (const auto& b : batches) out.push_back(b.size());
        return out;
    }
};

struct StreamerFixture {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    std::shared_ptr<RecordingDatagramPort> port = std::make_shared<RecordingDatagramPort>();
    std::shared_ptr<DisplayStreamer> streamer;

    StreamerFixture() { streamer = DisplayStreamer::create("127.0.0.1", 9, DisplayStreamer::Options{queue, port}); }
    void send(std::size_t bytes, bool key) {
        streamer->send(AccessUnit(bytes, static_cast<std::uint8_t>(bytes)), key);
        queue->runPending();
    }
    // Frame indexes in the order their first datagram went out.
    std::vector<std::uint32_t> framesSent() const {
        std::vector<std::uint32_t> out;
        for (const auto index : port->frameIndexes())
            if (out.empty() || out.back() != index) out.push_back(index);
        return out;
    }
};

TEST(DisplayStreamerTest, BatchesOfEightAndKeyframesTwice) {
    StreamerFixture f;
    f.send(3 * 1200, true);
    ASSERT_EQ(f.port->batchSizes(), (std::vector<std::size_t>{6}));
    const auto& keyBatch = f.port->batches[0];
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(keyBatch[i], keyBatch[i + 3]);
        EXPECT_EQ(DisplayPacket::parseHeader(keyBatch[i])->fragmentIndex, i);
    }
    f.port->batches.clear();
    f.send(20 * 1200, false);
    EXPECT_EQ(f.port->batchSizes(), (std::vector<std::size_t>{8, 8, 4}));
    f.port->batches.clear();
    f.send(20 * 1200, true);
    EXPECT_EQ(f.port->batchSizes(), (std::vector<std::size_t>{8, 8, 8, 8, 8}));
    EXPECT_EQ(f.streamer->sentFrames(), 3);
}

TEST(DisplayStreamerTest, WhichWaitingFrameSurvives) {
    struct Case {
        std::string name;
        std::vector<bool> keys;  // frames after A, which is sending
        std::vector<std::uint32_t> sent;
        std::int64_t dropped;
    };
    const std::vector<Case> cases = {
        {"B, C", {false, false}, {0, 2}, 1},
        {"K, D", {true, false}, {0, 1}, 1},
        {"K1, K2", {true, true}, {0, 2}, 1},
        {"B, K", {false, true}, {0, 2}, 1},
        {"B, C, D", {false, false, false}, {0, 3}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamerFixture f;
        f.port->full = true;
        f.send(100, false);  // A stays in sending
        for (const bool key : c.keys) f.send(100, key);
        f.port->full = false;
        f.queue->advance(5ms);
        EXPECT_EQ(f.framesSent(), c.sent);
        EXPECT_EQ(f.streamer->droppedFrames(), c.dropped);
    }
}

TEST(DisplayStreamerTest, StalledFrameIsAbandonedAtTheNextTick) {
    testing::LogCapture log;
    StreamerFixture f;
    f.port->full = true;
    f.send(100, false);  // A
    f.send(100, false);  // B waits
    f.queue->advance(250ms);
    EXPECT_EQ(f.streamer->stalls(), 0);
    f.queue->advance(250ms);  // 500 ms without progress
    EXPECT_EQ(f.streamer->stalls(), 1);
    EXPECT_EQ(f.streamer->droppedFrames(), 1);
    EXPECT_TRUE(log.contains("services", "Display send stalled for 500ms; abandoning the frame (stall #1)"));
    // B is sending now; once there is room it goes out, once, and nothing of A does.
    f.port->full = false;
    f.queue->advance(5ms);
    EXPECT_EQ(f.port->frameIndexes(), (std::vector<std::uint32_t>{1}));
    f.queue->advance(1s);
    EXPECT_EQ(f.port->frameIndexes(), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(f.streamer->sentFrames(), 1);
}

TEST(DisplayStreamerTest, IdleStreamAndFrameAfterAnIdleGap) {
    StreamerFixture f;
    f.queue->advance(2s);
    EXPECT_EQ(f.streamer->stalls(), 0);
    // The last progress was long ago: a frame that cannot start is abandoned at the next tick.
    f.port->full = true;
    f.send(100, false);
    f.queue->advance(250ms);
    EXPECT_EQ(f.streamer->stalls(), 1);
}

TEST(DisplayStreamerTest, OneFailedDatagramDropsTheWholeFrame) {
    testing::LogCapture log;
    StreamerFixture f;
    f.port->failAfter = 3;
    f.send(6 * 1200, false);  // datagram 3 of 6 fails
    f.send(100, false);
    EXPECT_EQ(f.streamer->droppedFrames(), 1);
    EXPECT_EQ(f.streamer->sentFrames(), 1);
    EXPECT_EQ(f.framesSent(), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(log.contains("services", "Display fragment send failed"));
}

TEST(DisplayStreamerTest, StopLogsTheCountsOnceEvenWhenTheStreamerIsLetGoAtOnce) {
    testing::LogCapture log;
    StreamerFixture f;
    f.send(10, false);
    f.streamer->stop();
    f.streamer->stop();
    f.streamer->send(AccessUnit(10, 10), false);
    // Its owner lets go right after stopping, before the queue runs.
    std::weak_ptr<DisplayStreamer> weak = f.streamer;
    auto port = f.port;
    f.streamer.reset();
    f.queue->runPending();
    std::size_t stopped = 0;
    for (const auto& r : log.records())
        if (r.message == "Display stream stopped after 1 frames sent, 0 dropped, 0 stalls") ++stopped;
    EXPECT_EQ(stopped, 1u);
    EXPECT_EQ(port->frameIndexes().size(), 1u);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(f.queue->timerCount(), 0u);
}

}  // namespace
}  // namespace orbilane
