#include "RemoteDisplay/FrameReassembler.h"

#include "Platform/Log.h"
#include "RemoteDisplay/DisplayPacket.h"

#include <algorithm>

namespace orbilane {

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
    if (expected_ > 0 && seen_ != expected_ && !dropped_) {
        // The frame in assembly never completed.
        ++framesLost_;
        requestKeyframe(now);
    }
    frameIndex_ = index;
    slots_.assign(count, {0, kEmpty});
    arena_.clear();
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
    arena_.clear();
    arena_.shrink_to_fit();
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
    arena_.insert(arena_.end(), payload.begin(), payload.end());
    ++seen_;
    if (seen_ == expected_) {
        flush();
        return Outcome::completed;
    }
    return Outcome::stored;
}

void FrameReassembler::flush() {
    if (expected_ == 0 || seen_ != expected_) return;
    AccessUnit unit;
    unit.reserve(arena_.size());
    for (const auto& [offset, length] : slots_) {
        if (length == kEmpty) return;
        unit.insert(unit.end(), arena_.begin() + offset, arena_.begin() + offset + length);
    }
    lastCompleted_ = frameIndex_;
    ++framesCompleted_;
    backoff_ = std::chrono::duration<double>(0.25);
    arena_.clear();
    if (callbacks_.onAccessUnit) callbacks_.onAccessUnit(std::move(unit), keyframe_);
}

}  // namespace orbilane
