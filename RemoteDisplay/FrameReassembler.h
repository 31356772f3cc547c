#pragma once
// Puts "ODSP" datagrams back together into access units: one frame in assembly at a time,
// delivered as soon as its last fragment arrives, whatever the order. A frame left incomplete
// when another starts is lost, and so are frames skipped in the numbering before a frame that
// is not a keyframe; a loss asks for a keyframe, at most once per back-off interval (0.25 s,
// doubling to 2 s, back to 0.25 s after a complete frame).
//
// Peers are hostile: the frame in assembly holds at most `maxFrameBytes`, which the viewer sets
// from the picture it asked for; a datagram of a frame delivered a moment ago (a keyframe's
// second copy, a late straggler) is ignored rather than abandoning the frame in assembly. The
// room a large frame took goes back once it is delivered or dropped.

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

    // An encoded frame needs at most about its raw picture (I420: 1.5 bytes a pixel; a
    // keyframe coded at the highest quality comes near it). Small pictures still get a few MiB,
    // and no picture more than the ceiling, which a 4K one at 1.5 bytes a pixel is under.
    static constexpr std::size_t kMinFrameBytes = 4u << 20;
    static constexpr std::size_t kMaxFrameBytesAnyPicture = 12u << 20;
    // The frame bound for a picture of this size: its raw I420 size, within the two above.
    static std::size_t maxFrameBytesFor(int width, int height);

    struct Limits {
        std::size_t maxFrameBytes = kMaxFrameBytesAnyPicture;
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

    // A frame in assembly whose last datagram came this long ago is given up, and its bytes
    // go: the sender stopped in the middle of it.
    static constexpr std::chrono::milliseconds kIdleFrameTimeout{500};
    // Gives up the frame in assembly when it has been idle for kIdleFrameTimeout.
    void expire(Clock::time_point now);
    // A frame is in assembly, holding bytes or slots.
    bool holdsFrame() const { return !slots_.empty() || arena_.capacity() > 0; }

    // A new bound, from the next datagram on; a frame in assembly already past it is dropped
    // when its next datagram comes.
    void setMaxFrameBytes(std::size_t bytes) { limits_.maxFrameBytes = bytes; }
    std::size_t maxFrameBytes() const { return limits_.maxFrameBytes; }

    std::uint64_t framesCompleted() const { return framesCompleted_; }
    // Frames never delivered: left incomplete, over the cap, or missing from the numbering.
    std::uint64_t framesLost() const { return framesLost_; }
    std::uint64_t framesOversized() const { return framesOversized_; }
    std::uint64_t keyframeRequests() const { return keyframeRequests_; }
    // Payload bytes held for the frame in assembly, and the room reserved for them.
    std::size_t bytesHeld() const { return arena_.size(); }
    std::size_t bytesReserved() const { return arena_.capacity(); }
    // The current back-off, for tests.
    std::chrono::duration<double> keyframeBackoff() const { return backoff_; }

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    void startFrame(std::uint32_t index, std::uint16_t count, bool keyframe, Clock::time_point now);
    void requestKeyframe(Clock::time_point now);
    void abandonCurrent();
    void flush();
    void append(std::span<const std::uint8_t> payload);
    void releaseLargeArena();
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
    Clock::time_point lastStoredAt_{};
    std::chrono::duration<double> backoff_{0.25};
    std::uint64_t framesCompleted_ = 0;
    std::uint64_t framesLost_ = 0;
    std::uint64_t framesOversized_ = 0;
    std::uint64_t keyframeRequests_ = 0;
};

}  // namespace orbilane
