#include "RemoteDisplay/DisplayStreamer.h"

#include "Platform/Log.h"
#include "Platform/SerialQueue.h"
#include "RemoteDisplay/DisplayPacket.h"

#include <algorithm>
#include <cstring>

namespace orbilane {
namespace {

// Stands in for a socket that could not be made: every send fails, so every frame is dropped
// through the failure path.
class BrokenDatagramPort final : public DatagramPort {
public:
    SendResult send(std::span<const Datagram* const>) override { return {0, ENOTCONN}; }
    bool waitWritable(std::chrono::milliseconds) override { return true; }
    void close() override {}
};

constexpr std::chrono::milliseconds kRoomWait{10};
constexpr std::chrono::milliseconds kRoomRetry{1};

}  // namespace

DisplayStreamer::DisplayStreamer(std::string host, std::uint16_t port, Options options)
    : host_(std::move(host)), portNumber_(port), queue_(std::move(options.queue)), port_(std::move(options.port)) {}

std::shared_ptr<DisplayStreamer> DisplayStreamer::create(std::string host, std::uint16_t port, Options options) {
    if (!options.queue) options.queue = std::make_shared<SerialQueue>("org.zentrovia.Orbilane.displaystream");
    if (!options.port) options.port = makeUdpDatagramPort(host, port);
    if (!options.port) options.port = std::make_shared<BrokenDatagramPort>();
    std::shared_ptr<DisplayStreamer> streamer(new DisplayStreamer(std::move(host), port, std::move(options)));
    streamer->start();
    return streamer;
}

std::shared_ptr<DisplayStreamer> DisplayStreamer::create(std::string host, std::uint16_t port) {
    return create(std::move(host), port, Options{});
}

DisplayStreamer::~DisplayStreamer() {
    if (watchdog_) watchdog_->cancel();
    port_->close();
}

void DisplayStreamer::start() {
    // Runs before anything can reach the queue.
    lastProgress_ = queue_->now();
    armWatchdog();
}

void DisplayStreamer::send(AccessUnit accessUnit, bool isKeyframe) {
    queue_->post([weakSelf = weak_from_this(), unit = std::move(accessUnit), isKeyframe]() mutable {
        if (auto self = weakSelf.lock()) self->enqueue(std::move(unit), isKeyframe);
    });
}

void DisplayStreamer::stop() {
    if (stopped_.exchange(true)) return;
    // Holds the streamer: its owner usually lets go of it right after stopping, and the counts
    // are still logged.
    queue_->post([self = shared_from_this()] { self->finish(); });
    port_->close();
}

void DisplayStreamer::enqueue(AccessUnit accessUnit, bool isKeyframe) {
    const std::uint32_t index = frameIndex_++;
    PendingFrame frame;
    frame.index = index;
    frame.isKeyframe = isKeyframe;
    frame.generation = nextGeneration_++;
    frame.datagrams = DisplayPacket::fragments(index, accessUnit, isKeyframe);
    if (frame.datagrams.empty()) {
        droppedFrames_.fetch_add(1, std::memory_order_relaxed);
        Logger::services().error("Display access unit of {} bytes needs more than {} fragments; dropping it",
                                 accessUnit.size(), DisplayPacket::maxFragments);
        return;
    }
    if (isKeyframe) {
        // Keyframes go out twice: a receiver that lost a fragment finds it in the copy.
        const std::size_t count = frame.datagrams.size();
        frame.datagrams.reserve(count * 2);
        for (std::size_t i = 0; i < count; ++i) frame.datagrams.push_back(frame.datagrams[i]);
    }
    if (!sending_) {
        sending_ = std::move(frame);
        pump();
    } else if (!queued_) {
        queued_ = std::move(frame);
    } else if (queued_->isKeyframe && !frame.isKeyframe) {
        droppedFrames_.fetch_add(1, std::memory_order_relaxed);
    } else {
        droppedFrames_.fetch_add(1, std::memory_order_relaxed);
        queued_ = std::move(frame);
    }
}

void DisplayStreamer::pump() {
    if (!sending_) return;
    PendingFrame& frame = *sending_;
    if (frame.next >= frame.datagrams.size()) {
        const auto sent = sentFrames_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (sent % 120 == 1) {
            Logger::services().debug("Display stream: {} frames sent, {} dropped", sent,
                                     droppedFrames_.load(std::memory_order_relaxed));
        }
        advance();
        return;
    }
    if (frame.batchEnd <= frame.next) frame.batchEnd = std::min(frame.datagrams.size(), frame.next + batchSize);
    std::array<const DatagramPort::Datagram*, batchSize> batch{};
    const std::size_t count = frame.batchEnd - frame.next;
    for (std::size_t i = 0; i < count; ++i) batch[i] = &frame.datagrams[frame.next + i];
    const auto result = port_->send(std::span<const DatagramPort::Datagram* const>(batch.data(), count));
    frame.next += std::min(result.sent, count);

    if (result.error == 0 && frame.next == frame.batchEnd) {
        // The batch is out. The next one starts from the queue, so new frames and the watchdog
        // get their turn in between.
        lastProgress_ = queue_->now();
        queue_->post([weakSelf = weak_from_this(), generation = frame.generation] {
            auto self = weakSelf.lock();
            if (!self || !self->sending_ || self->sending_->generation != generation) return;
            self->pump();
        });
        return;
    }
    if (result.error == 0 || result.error == EAGAIN) {
        // No room: wait for the socket, then carry on with the rest of the batch.
        const auto generation = frame.generation;
        queue_->post([weakSelf = weak_from_this(), generation] {
            if (auto self = weakSelf.lock()) self->resumeAfterBlock(generation);
        });
        return;
    }
    Logger::services().error("Display fragment send failed: {}; dropping the frame", std::strerror(result.error));
    lastProgress_ = queue_->now();
    dropSending();
}

void DisplayStreamer::resumeAfterBlock(std::uint64_t generation) {
    // Work for a frame that was abandoned or dropped meanwhile does nothing.
    if (!sending_ || sending_->generation != generation) return;
    if (!port_->waitWritable(kRoomWait)) {
        queue_->postAfter(kRoomRetry, [weakSelf = weak_from_this(), generation] {
            if (auto self = weakSelf.lock()) self->resumeAfterBlock(generation);
        });
        return;
    }
    pump();
}

void DisplayStreamer::dropSending() {
    droppedFrames_.fetch_add(1, std::memory_order_relaxed);
    advance();
}

void DisplayStreamer::advance() {
    sending_ = std::move(queued_);
    queued_.reset();
    if (sending_) pump();
}

void DisplayStreamer::armWatchdog() {
    watchdog_ = queue_->postAfter(watchdogInterval, [weakSelf = weak_from_this()] {
        if (auto self = weakSelf.lock()) self->watchdogTick();
    });
}

void DisplayStreamer::watchdogTick() {
    armWatchdog();
    if (!sending_) return;
    const auto elapsed = queue_->now() - lastProgress_;
    if (elapsed <= stallLimit) return;
    const auto stalls = stalls_.fetch_add(1, std::memory_order_relaxed) + 1;
    Logger::services().error("Display send stalled for {}ms; abandoning the frame (stall #{})",
                             std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), stalls);
    lastProgress_ = queue_->now();
    dropSending();
}

void DisplayStreamer::finish() {
    if (watchdog_) {
        watchdog_->cancel();
        watchdog_.reset();
    }
    sending_.reset();
    queued_.reset();
    Logger::services().info("Display stream stopped after {} frames sent, {} dropped, {} stalls",
                            sentFrames_.load(std::memory_order_relaxed), droppedFrames_.load(std::memory_order_relaxed),
                            stalls_.load(std::memory_order_relaxed));
}

}  // namespace orbilane
