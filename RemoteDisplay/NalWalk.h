#pragma once
// Walks an access unit's length-prefixed NAL units: parameter sets are collected apart (sorted
// by NAL type, stable), everything else stays picture data. A zero length or a unit running
// past the end fails the whole walk; 1 to 3 stray bytes at the end are ignored.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orbilane {

struct NalWalk {
    struct Result {
        // Each without its length prefix, in decoding order (VPS, SPS, PPS / SPS, PPS).
        std::vector<std::vector<std::uint8_t>> parameterSets;
        // The other NAL units, length prefixes included.
        std::vector<std::uint8_t> picture;
    };

    static std::optional<Result> walk(std::span<const std::uint8_t> accessUnit, bool hevc);
    // The NAL type of a unit's first byte, and whether that type is a parameter set.
    static int nalType(std::uint8_t firstByte, bool hevc);
    static bool isParameterSet(std::uint8_t firstByte, bool hevc);
    // Length-prefixed units (4 bytes each) as Annex-B with 4-byte start codes; the input must
    // walk cleanly.
    static void appendAnnexB(std::span<const std::uint8_t> lengthPrefixed, std::vector<std::uint8_t>& out);
};

}  // namespace orbilane
