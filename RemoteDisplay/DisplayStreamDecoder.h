#pragma once
// Decodes the access units a device streams (H.264 or HEVC, said once at creation) on the
// serial queue "org.zentrovia.Orbilane.displaydecode" and puts each picture, as 32-bit RGB,
// into a single-slot mailbox the viewer paints from. Every unit is decoded, however busy the
// viewer: skipping one would spoil the pictures until the next keyframe; only the pictures
// replace one another. When more than about half a second of units waits to be decoded,
// non-keyframes are dropped until a keyframe, and one keyframe is asked for. What waited behind
// the decoder's start (units sent before the first picture came out) and a late unit with hardly
// anything behind it are no backlog: they are decoded.

#include "RemoteDisplay/DisplayFrameSink.h"
#include "RemoteDisplay/FrameMailbox.h"
#include "Platform/MainQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace orbilane {

class DisplayStreamDecoder : public std::enable_shared_from_this<DisplayStreamDecoder> {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::shared_ptr<MainQueue> queue;  // default: a serial queue of its own
        std::chrono::milliseconds maxBacklog{500};
        // How long a unit has waited is read on this clock.
        std::function<Clock::time_point()> clock;
        // Pictures larger than this are refused.
        std::int64_t maxPixels = 8192LL * 4320LL;
        int threads = 2;
    };

    // Null (logged) when libavcodec has no decoder for the codec.
    static std::shared_ptr<DisplayStreamDecoder> create(bool hevc, Options options);
    static std::shared_ptr<DisplayStreamDecoder> create(bool hevc);
    ~DisplayStreamDecoder();
    DisplayStreamDecoder(const DisplayStreamDecoder&) = delete;
    DisplayStreamDecoder& operator=(const DisplayStreamDecoder&) = delete;

    // Set before the first submit; both run on the decode queue.
    void setOnDimensions(std::function<void(int width, int height)> handler);
    void setOnKeyframeNeeded(std::function<void()> handler);

    // Any thread: queues the unit for decoding.
    void submit(AccessUnit unit, bool isKeyframe);
    // Behind what is queued: forgets the parameter sets and the size, flushes the decoder and
    // empties the mailbox.
    void reset();
    // The same work as the queue does for one unit, on the calling thread (tests, fuzzing).
    void decodeNow(std::span<const std::uint8_t> unit, bool isKeyframe);

    const std::shared_ptr<FrameMailbox>& mailbox() const { return mailbox_; }

    // Pictures put into the mailbox.
    std::int64_t framesShown() const { return framesShown_.load(std::memory_order_relaxed); }
    // Pictures that replaced one the viewer had not taken.
    std::int64_t droppedWhileBusy() const { return droppedWhileBusy_.load(std::memory_order_relaxed); }
    // Units not decoded: malformed, before any parameter sets, or dropped from a backlog.
    std::int64_t unitsDropped() const { return unitsDropped_.load(std::memory_order_relaxed); }
    // Units the decoder reported errors for.
    std::int64_t decodeErrors() const { return decodeErrors_.load(std::memory_order_relaxed); }

    struct Impl;

private:
    DisplayStreamDecoder() = default;
    // Units that must wait behind a late one before it counts as a backlog.
    static constexpr std::int64_t minUnitsBehind = 2;
    void decodeQueued(AccessUnit unit, bool isKeyframe, Clock::time_point submitted, bool afterFirstPicture);

    std::unique_ptr<Impl> impl_;
    std::shared_ptr<MainQueue> queue_;
    std::shared_ptr<FrameMailbox> mailbox_ = std::make_shared<FrameMailbox>();
    std::chrono::milliseconds maxBacklog_{500};
    std::function<Clock::time_point()> clock_;
    std::atomic<std::int64_t> framesShown_{0};
    std::atomic<std::int64_t> droppedWhileBusy_{0};
    std::atomic<std::int64_t> unitsDropped_{0};
    std::atomic<std::int64_t> decodeErrors_{0};
    std::atomic<std::int64_t> waiting_{0};  // submitted, not yet taken up by the queue
};

}  // namespace orbilane
