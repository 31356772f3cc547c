#include "RemoteDisplay/AnnexB.h"

#include <cstring>

namespace orbilane {
namespace {

// The position of the next 00 00 01 at or after `from`, or the size.
std::size_t findStartCode(std::span<const std::uint8_t> s, std::size_t from) {
    const std::uint8_t* data = s.data();
    const std::size_t size = s.size();
    std::size_t i = from;
    while (i + 3 <= size) {
        const void* hit = std::memchr(data + i + 2, 1, size - i - 2);
        if (hit == nullptr) return size;
        const std::size_t one = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
        if (data[one - 1] == 0 && data[one - 2] == 0) return one - 2;
        i = one - 1;
    }
    return size;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> AnnexB::split(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t start = findStartCode(stream, 0);
    while (start < stream.size()) {
        const std::size_t begin = start + 3;
        const std::size_t next = findStartCode(stream, begin);
        std::size_t end = next;
        // Zero bytes before the next start code (its leading zero, trailing_zero_8bits) are
        // not part of this unit.
        while (end > begin && stream[end - 1] == 0) --end;
        if (end > begin) units.push_back(stream.subspan(begin, end - begin));
        start = next;
    }
    return units;
}

void AnnexB::appendLengthPrefixed(std::span<const std::uint8_t> nal, std::vector<std::uint8_t>& out) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), prefix, prefix + 4);
    out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace orbilane
