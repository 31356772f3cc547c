#include "RemoteDisplay/FrameReassembler.h"

#include "Platform/FreedMemory.h"
#include "Platform/Log.h"
#include "RemoteDisplay/DisplayPacket.h"

#include <algorithm>

namespace orbilane {

namespace {

// The room kept between frames: what a frame of a 1080p stream takes, keyframes included.
// Past it, the arena is given back once its frame is gone.
constexpr std::size_t kKeptArenaBytes = 1u << 20;

}  // namespace

std::size_t FrameReassembler::maxFrameBytesFor(int width, int height) {
    if (width <= 0 || height <= 0) return kMaxFrameBytesAnyPicture;
    const std::uint64_t raw = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3 / 2;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(raw, kMinFrameBytes, kMaxFrameBytesAnyPicture));
}

FrameReassembler::FrameReassembler(Callbacks callbacks) : FrameReassembler(std::move(callbacks), Limits{}) {}

FrameReassembler::FrameReassembler(Callbacks callbacks, Limits limits)
    : callbacks_(std::move(callbacks)), limits_(limits) {}

bool FrameReassembler::isStale(std::uint32_t index) const {
    if (lastCompleted_ < 0) return false;
    // Serial distance behind the last delivered frame; a sender that starts over at 0 is far
    // behind and starts frames again.
    const std::uint32_t behind = static_cast<std::uint32_t>(lastCompleted_) - index;
    return behind <= limits_.staleWindow;
}

void FrameReassembler::startFrame(std::uint32_t index, std::uint16_t count, bool keyframe, Clock::time_point now) {
    const bool incomplete = expected_ > 0 && seen_ != expected_ && !dropped_;
    // Frames missing altogether (all their datagrams lost, or dropped by the sender) leave a
    // gap in the numbers; the frames after them refer to pictures we never had, so only a
    // keyframe helps, unless this is one.
    const std::uint32_t ahead = index - frameIndex_;
    const bool gap = lastCompleted_ >= 0 && !keyframe && ahead > 1 && ahead < 0x80000000u;
    if (incomplete) ++framesLost_;
    if (gap) framesLost_ += ahead - 1;
    if (incomplete || gap) requestKeyframe(now);
    frameIndex_ = index;
    slots_.assign(count, {0, kEmpty});
    arena_.clear();
    releaseLargeArena();
    seen_ = 0;
    expected_ = count;
    keyframe_ = keyframe;
    dropped_ = false;
}

void FrameReassembler::requestKeyframe(Clock::time_point now) {
    if (nextKeyframeRequestAt_ && *nextKeyframeRequestAt_ > now) return;
    nextKeyframeRequestAt_ = now + std::chrono::duration_cast<Clock::duration>(backoff_);
    backoff_ = std::min(backoff_ * 2, std::chrono::duration<double>(2.0));
    ++keyframeRequests_;
    if (callbacks_.onKeyframeNeeded) callbacks_.onKeyframeNeeded();
}

void FrameReassembler::abandonCurrent() {
    slots_.clear();
    slots_.shrink_to_fit();
    arena_.clear();
    arena_.shrink_to_fit();
    releaseFreedMemory();
    seen_ = 0;
    dropped_ = true;
}

FrameReassembler::Outcome FrameReassembler::handle(std::span<const std::uint8_t> datagram, Clock::time_point now) {
    if (!DisplayPacket::hasMagic(datagram)) return Outcome::notOurs;
    const auto header = DisplayPacket::parseHeader(datagram);
    if (!header) return Outcome::malformed;

    if (header->frameIndex != frameIndex_) {
        if (isStale(header->frameIndex)) return Outcome::stale;
        startFrame(header->frameIndex, header->fragmentCount, header->keyframe, now);
    }
    if (dropped_) return Outcome::oversized;
    if (header->fragmentIndex >= slots_.size()) return Outcome::malformed;
    auto& slot = slots_[header->fragmentIndex];
    if (slot.second != kEmpty) return Outcome::duplicate;

    const auto payload = datagram.subspan(DisplayPacket::headerSize);
    if (arena_.size() + payload.size() > limits_.maxFrameBytes) {
        ++framesOversized_;
        Logger::services().error("Display frame {} is over {} bytes; dropping it", header->frameIndex,
                                 limits_.maxFrameBytes);
        // Lost at once: its bytes go, and the keyframe is asked for now.
        abandonCurrent();
        ++framesLost_;
        requestKeyframe(now);
        return Outcome::oversized;
    }
    slot = {static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(payload.size())};
    append(payload);
    lastStoredAt_ = now;
    ++seen_;
    if (seen_ == expected_) {
        flush();
        return Outcome::completed;
    }
    return Outcome::stored;
}

void FrameReassembler::expire(Clock::time_point now) {
    if (!holdsFrame() || now - lastStoredAt_ < kIdleFrameTimeout) return;
    if (expected_ > 0 && seen_ != expected_ && !dropped_) ++framesLost_;
    abandonCurrent();
}

void FrameReassembler::append(std::span<const std::uint8_t> payload) {
    // Grows by doubling, but never past the frame bound: a frame at the bound holds its bytes
    // once, not up to twice.
    const std::size_t needed = arena_.size() + payload.size();
    if (needed > arena_.capacity()) {
        arena_.reserve(std::max(needed, std::min(arena_.capacity() * 2, limits_.maxFrameBytes)));
    }
    arena_.insert(arena_.end(), payload.begin(), payload.end());
}

void FrameReassembler::releaseLargeArena() {
    if (arena_.capacity() <= kKeptArenaBytes) return;
    std::vector<std::uint8_t>().swap(arena_);
    releaseFreedMemory();
}

void FrameReassembler::flush() {
    if (expected_ == 0 || seen_ != expected_) return;
    bool inOrder = true;
    std::size_t next = 0;
    for (const auto& [offset, length] : slots_) {
        if (length == kEmpty) return;
        inOrder = inOrder && offset == next;
        next += length;
    }
    AccessUnit unit;
    if (inOrder) {
        // Fragments came in order, as they nearly always do: the arena is the unit.
        unit = std::move(arena_);
        arena_ = {};
    } else {
        unit.reserve(arena_.size());
        for (const auto& [offset, length] : slots_) {
            unit.insert(unit.end(), arena_.begin() + offset, arena_.begin() + offset + length);
        }
        arena_.clear();
        releaseLargeArena();
    }
    lastCompleted_ = frameIndex_;
    ++framesCompleted_;
    backoff_ = std::chrono::duration<double>(0.25);
    if (callbacks_.onAccessUnit) callbacks_.onAccessUnit(std::move(unit), keyframe_);
}

}  // namespace orbilane
