#pragma once
// Puts "ODSP" datagrams back together into access units: one frame in assembly at a time,
// delivered as soon as its last fragment arrives, whatever the order. A frame left incomplete
// when another starts is lost, and asks for a keyframe, at most once per back-off interval
// (0.25 s, doubling to 2 s, back to 0.25 s after a complete frame).
//
// Peers are hostile: the frame in assembly holds at most `maxFrameBytes`; a datagram of a
// frame delivered a moment ago (a keyframe's second copy, a late straggler) is ignored rather
// than abandoning the frame in assembly.

#include "RemoteDisplay/DisplayFrameSink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orbilane {

class FrameReassembler {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t maxFrameBytes = 32u << 20;
        // A datagram whose frame index lies this many frames or fewer behind the last
        // delivered one (serial order) belongs to a frame already delivered or given up.
        std::uint32_t staleWindow = 64;
    };
    struct Callbacks {
        std::function<void(AccessUnit&& accessUnit, bool isKeyframe)> onAccessUnit;
        std::function<void()> onKeyframeNeeded;
    };

    enum class Outcome {
        notOurs,    // under 16 bytes or another magic: not counted
        malformed,  // fragment count 0, index not below it, or beyond the frame's slots
        duplicate,  // its slot was filled already
        stale,      // of a frame delivered already
        oversized,  // the frame would pass maxFrameBytes: it is dropped
        stored,     // kept; the frame is still incomplete
        completed,  // kept, and the frame was delivered
    };

    explicit FrameReassembler(Callbacks callbacks);
    FrameReassembler(Callbacks callbacks, Limits limits);

    Outcome handle(std::span<const std::uint8_t> datagram, Clock::time_point now);

    std::uint64_t framesCompleted() const { return framesCompleted_; }
    std::uint64_t framesLost() const { return framesLost_; }
    std::uint64_t framesOversized() const { return framesOversized_; }
    std::uint64_t keyframeRequests() const { return keyframeRequests_; }
    // Payload bytes held for the frame in assembly.
    std::size_t bytesHeld() const { return arena_.size(); }
    // The current back-off, for tests.
    std::chrono::duration<double> keyframeBackoff() const { return backoff_; }

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    void startFrame(std::uint32_t index, std::uint16_t count, bool keyframe, Clock::time_point now);
    void requestKeyframe(Clock::time_point now);
    void abandonCurrent();
    void flush();
    bool isStale(std::uint32_t index) const;

    Callbacks callbacks_;
    Limits limits_;
    std::uint32_t frameIndex_ = UINT32_MAX;
    // Per slot: offset and length of its bytes in arena_ (length kEmpty: not yet filled).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> slots_;
    std::vector<std::uint8_t> arena_;
    std::size_t seen_ = 0;
    std::size_t expected_ = 0;
    bool keyframe_ = false;
    bool dropped_ = false;  // the frame in assembly passed the size cap
    std::int64_t lastCompleted_ = -1;
    std::optional<Clock::time_point> nextKeyframeRequestAt_;
    std::chrono::duration<double> backoff_{0.25};
    std::uint64_t framesCompleted_ = 0;
    std::uint64_t framesLost_ = 0;
    std::uint64_t framesOversized_ = 0;
    std::uint64_t keyframeRequests_ = 0;
};

}  // namespace orbilane
