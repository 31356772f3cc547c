#pragma once
// The UDP sink: each access unit goes out as "ODSP" datagrams (a keyframe's twice) in batches
// of at most 8, on the serial queue "org.zentrovia.Orbilane.displaystream". It holds at most
// two frames, the one going out and one waiting: a newer frame replaces the waiting one,
// except that a waiting keyframe gives way only to a newer keyframe. A frame whose sending
// fails is dropped; one that makes no progress for 400 ms is abandoned (watchdog every 0.25 s).

#include "Platform/MainQueue.h"
#include "RemoteDisplay/DatagramPort.h"
#include "RemoteDisplay/DisplayFrameSink.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class DisplayStreamer final : public DisplayFrameSink, public std::enable_shared_from_this<DisplayStreamer> {
public:
    static constexpr std::size_t batchSize = 8;
    static constexpr std::chrono::milliseconds watchdogInterval{250};
    static constexpr std::chrono::milliseconds stallLimit{400};

    struct Options {
        // Default: a serial queue of its own. Its clock drives the watchdog.
        std::shared_ptr<MainQueue> queue;
        // Default: makeUdpDatagramPort(host, port).
        std::shared_ptr<DatagramPort> port;
    };

    static std::shared_ptr<DisplayStreamer> create(std::string host, std::uint16_t port, Options options);
    static std::shared_ptr<DisplayStreamer> create(std::string host, std::uint16_t port);
    ~DisplayStreamer() override;

    void send(AccessUnit accessUnit, bool isKeyframe) override;
    void stop() override;

    std::int64_t sentFrames() const { return sentFrames_.load(std::memory_order_relaxed); }
    std::int64_t droppedFrames() const { return droppedFrames_.load(std::memory_order_relaxed); }
    std::int64_t stalls() const { return stalls_.load(std::memory_order_relaxed); }

private:
    struct PendingFrame {
        std::uint32_t index = 0;
        std::vector<DatagramPort::Datagram> datagrams;
        bool isKeyframe = false;
        std::size_t next = 0;         // first datagram not yet handed to the network
        std::size_t batchEnd = 0;     // end of the batch going out
        std::uint64_t generation = 0;  // tags work scheduled for this frame
    };

    DisplayStreamer(std::string host, std::uint16_t port, Options options);
    void start();
    void enqueue(AccessUnit accessUnit, bool isKeyframe);
    void pump();
    void resumeAfterBlock(std::uint64_t generation);
    void dropSending();
    void advance();
    void armWatchdog();
    void watchdogTick();
    void finish();

    const std::string host_;
    const std::uint16_t portNumber_;
    std::shared_ptr<MainQueue> queue_;
    std::shared_ptr<DatagramPort> port_;

    // Touched only on queue_.
    std::uint32_t frameIndex_ = 0;
    MainQueue::Clock::time_point lastProgress_;
    std::shared_ptr<ScheduledCall> watchdog_;
    std::optional<PendingFrame> sending_;
    std::optional<PendingFrame> queued_;
    std::uint64_t nextGeneration_ = 1;

    std::atomic<std::int64_t> sentFrames_{0};
    std::atomic<std::int64_t> droppedFrames_{0};
    std::atomic<std::int64_t> stalls_{0};
    std::atomic<bool> stopped_{false};
};

}  // namespace orbilane
