#pragma once
// Annex-B byte streams (NAL units behind 00 00 01 or 00 00 00 01 start codes), as encoders
// write them, cut into their NAL units.

#include <cstdint>
#include <span>
#include <vector>

namespace orbilane {

struct AnnexB {
    // The NAL units of an Annex-B stream, without start codes or trailing zero bytes; bytes
    // before the first start code are skipped.
    static std::vector<std::span<const std::uint8_t>> split(std::span<const std::uint8_t> stream);
    // Appends the unit behind its length as 4 bytes big-endian.
    static void appendLengthPrefixed(std::span<const std::uint8_t> nal, std::vector<std::uint8_t>& out);
};

}  // namespace orbilane
