#include "RemoteDisplay/NalWalk.h"

#include <algorithm>

namespace orbilane {

int NalWalk::nalType(std::uint8_t firstByte, bool hevc) {
    return hevc ? (firstByte >> 1) & 63 : firstByte & 31;
}

bool NalWalk::isParameterSet(std::uint8_t firstByte, bool hevc) {
    const int type = nalType(firstByte, hevc);
    return hevc ? (type == 32 || type == 33 || type == 34) : (type == 7 || type == 8);
}

std::optional<NalWalk::Result> NalWalk::walk(std::span<const std::uint8_t> unit, bool hevc) {
    Result result;
    result.picture.reserve(unit.size());
    std::size_t offset = 0;
    while (unit.size() - offset >= 4) {
        const std::size_t length = (std::size_t{unit[offset]} << 24) | (std::size_t{unit[offset + 1]} << 16) |
                                   (std::size_t{unit[offset + 2]} << 8) | unit[offset + 3];
        if (length == 0 || length > unit.size() - offset - 4) return std::nullopt;
        const auto nal = unit.subspan(offset + 4, length);
        if (isParameterSet(nal[0], hevc)) {
            result.parameterSets.emplace_back(nal.begin(), nal.end());
        } else {
            result.picture.insert(result.picture.end(), unit.begin() + offset, unit.begin() + offset + 4 + length);
        }
        offset += 4 + length;
    }
    std::stable_sort(result.parameterSets.begin(), result.parameterSets.end(), [hevc](const auto& a, const auto& b) {
        return nalType(a[0], hevc) < nalType(b[0], hevc);
    });
    return result;
}

void NalWalk::appendAnnexB(std::span<const std::uint8_t> lengthPrefixed, std::vector<std::uint8_t>& out) {
    static constexpr std::uint8_t startCode[4] = {0, 0, 0, 1};
    out.reserve(out.size() + lengthPrefixed.size());
    std::size_t offset = 0;
    while (lengthPrefixed.size() - offset >= 4) {
        const std::size_t length =
            (std::size_t{lengthPrefixed[offset]} << 24) | (std::size_t{lengthPrefixed[offset + 1]} << 16) |
            (std::size_t{lengthPrefixed[offset + 2]} << 8) | lengthPrefixed[offset + 3];
        if (length > lengthPrefixed.size() - offset - 4) return;
        out.insert(out.end(), startCode, startCode + 4);
        out.insert(out.end(), lengthPrefixed.begin() + offset + 4, lengthPrefixed.begin() + offset + 4 + length);
        offset += 4 + length;
    }
}

}  // namespace orbilane
