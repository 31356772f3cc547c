// The viewer's decoder fed a peer's access units: the walk of length-prefixed NAL units keeps
// every byte it accepts (parameter sets apart, the rest as picture data), and decoding what
// it accepts never crashes, never shows a picture over the size limit, and every picture's
// buffer matches its size.
//
// Input: one byte (bit 0: HEVC), then records of a flags byte (bit 0: keyframe), a 4-byte
// big-endian length and that many bytes (the last record takes what is left).

#include "FuzzSupport.h"
#include "ManualMainQueue.h"
#include "RemoteDisplay/DisplayStreamDecoder.h"
#include "RemoteDisplay/NalWalk.h"

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool hevc = (data[0] & 1) != 0;
    DisplayStreamDecoder::Options options;
    options.queue = std::make_shared<testing::ManualMainQueue>();
    options.maxPixels = 1024 * 1024;
    options.threads = 1;
    auto decoder = DisplayStreamDecoder::create(hevc, options);
    FUZZ_CHECK(decoder != nullptr);

    std::size_t at = 1;
    while (size - at >= 5) {
        const bool key = (data[at] & 1) != 0;
        const std::size_t length = std::min<std::size_t>(
            (std::size_t{data[at + 1]} << 24) | (std::size_t{data[at + 2]} << 16) | (std::size_t{data[at + 3]} << 8) |
                data[at + 4],
            size - at - 5);
        const std::span<const std::uint8_t> unit(data + at + 5, length);
        at += 5 + length;

        if (const auto walked = NalWalk::walk(unit, hevc)) {
            std::size_t kept = walked->picture.size();
            for (const auto& set : walked->parameterSets) {
                FUZZ_CHECK(!set.empty() && NalWalk::isParameterSet(set[0], hevc));
                kept += 4 + set.size();
            }
            FUZZ_CHECK(kept <= unit.size() && unit.size() - kept <= 3);
        }
        decoder->decodeNow(unit, key);
        if (auto picture = decoder->mailbox()->take()) {
            FUZZ_CHECK(picture->width > 0 && picture->height > 0);
            FUZZ_CHECK(static_cast<std::int64_t>(picture->width) * picture->height <= options.maxPixels);
            FUZZ_CHECK(picture->pixels.size() == static_cast<std::size_t>(picture->stride) * picture->height);
        }
    }
    return 0;
}
