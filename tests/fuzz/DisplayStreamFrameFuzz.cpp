// The reader of "ODSU" stream frames, fed a byte stream cut into pieces of any size: it hands
// on exactly the frames a plain reading of the whole stream finds, and ends as that reading
// says; a header that promises more than the stream holds costs no more than what came.

#include "FuzzSupport.h"
#include "RemoteDisplay/DisplayPacket.h"
#include "RemoteDisplay/StreamFrameReader.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the cuts; the rest is the stream.
    const std::uint8_t cutSeed = data[0];
    const std::size_t growStep = 1 + data[1] * 16u;
    const std::span<const std::uint8_t> stream(data + 2, size - 2);

    // The plain reading.
    std::vector<std::pair<AccessUnit, bool>> expected;
    auto expectedEnd = StreamFrameReader::End::closed;
    for (std::size_t at = 0;;) {
        if (stream.size() - at < StreamFrame::headerSize) break;
        std::array<std::uint8_t, StreamFrame::headerSize> header{};
        std::copy_n(stream.begin() + at, header.size(), header.begin());
        const auto parsed = StreamFrame::parseHeader(header);
        if (!parsed.header) {
            expectedEnd = parsed.error == StreamFrame::HeaderError::badMagic ? StreamFrameReader::End::framingLost
                                                                              : StreamFrameReader::End::badLength;
            break;
        }
        at += header.size();
        if (stream.size() - at < parsed.header->length) break;
        expected.emplace_back(AccessUnit(stream.begin() + at, stream.begin() + at + parsed.header->length),
                              parsed.header->keyframe);
        at += parsed.header->length;
    }

    std::size_t offset = 0;
    std::uint32_t cut = cutSeed;
    const auto read = [&](std::uint8_t* buffer, std::size_t want) -> std::ptrdiff_t {
        if (offset == stream.size()) return cut % 3 == 0 ? -1 : 0;
        cut = cut * 1103515245u + 12345u;
        const std::size_t piece = 1 + (cut >> 16) % 97;
        const std::size_t n = std::min({want, piece, stream.size() - offset});
        std::copy_n(stream.begin() + offset, n, buffer);
        offset += n;
        return static_cast<std::ptrdiff_t>(n);
    };
    std::vector<std::pair<AccessUnit, bool>> got;
    const auto end = StreamFrameReader::run(read, [&](AccessUnit&& unit, bool key) {
        FUZZ_CHECK(unit.capacity() <= 2 * unit.size() + growStep);
        got.emplace_back(std::move(unit), key);
        return true;
    }, growStep);
    FUZZ_CHECK(got == expected);
    FUZZ_CHECK(end == expectedEnd);
    return 0;
}
