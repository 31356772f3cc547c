#pragma once
// The sending end of encoded video: every transport's streamer takes access units through this.
//
// An access unit is one encoded frame as NAL units, each preceded by its length as 4 bytes
// big-endian, no start codes. A keyframe's unit begins with the codec's parameter sets (H.264:
// SPS, PPS; HEVC: VPS, SPS, PPS) in the same form.

#include <cstdint>
#include <vector>

namespace orbilane {

using AccessUnit = std::vector<std::uint8_t>;

class DisplayFrameSink {
public:
    virtual ~DisplayFrameSink() = default;

    // Hands over one access unit. Any thread; returns at once and never waits for the network:
    // the sink keeps the data and transmits it on a queue of its own. A sink never reorders
    // units; it may drop some by its own rule.
    virtual void send(AccessUnit accessUnit, bool isKeyframe) = 0;
    // Ends the sink. Any thread; returns at once. Units handed over afterwards are not sent.
    // A second call does no harm.
    virtual void stop() = 0;
};

}  // namespace orbilane
