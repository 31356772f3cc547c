// The line decoder fed a peer's byte stream in pieces of any size, with the line bound of a
// link before and after it opens: every line it hands on is exactly what lies between two
// 0x0A, none longer than the bound, nothing after a refusal, and what it keeps is exactly the
// unfinished line.

#include "Core/Network/KDEConnectPacketDecoder.h"
#include "FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>
#include <vector>

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    auto bound = [&]() -> std::optional<std::size_t> {
        if (input.ConsumeBool()) return std::nullopt;
        return input.ConsumeIntegralInRange<std::size_t>(0, 300);
    };

    std::vector<std::string> lines;
    std::optional<std::size_t> maxLength = bound();
    KDEConnectPacketDecoder decoder([&](std::string_view line) { lines.emplace_back(line); }, maxLength);

    // The model: the unfinished line, and whether the decoder has refused the stream.
    std::string pending;
    bool refused = false;
    while (input.remaining_bytes() > 0) {
        if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
            maxLength = bound();  // as a link does once the peer is trusted
            decoder.setMaxLineLength(maxLength);
        }
        const std::string chunk = input.ConsumeRandomLengthString(512);
        lines.clear();
        const auto status = decoder.feed(chunk);

        std::vector<std::string> expected;
        bool refuseNow = refused;
        if (!refused) {
            pending += chunk;
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                if (maxLength && end - start > *maxLength) {
                    refuseNow = true;
                    break;
                }
                expected.push_back(pending.substr(start, end - start));
            }
            pending.erase(0, refuseNow ? pending.size() : start);
            if (maxLength && pending.size() > *maxLength) refuseNow = true;
            if (refuseNow) pending.clear();
        }
        FUZZ_CHECK(lines == expected);
        FUZZ_CHECK((status == KDEConnectPacketDecoder::Status::lineTooLong) == refuseNow);
        FUZZ_CHECK(decoder.overflowed() == refuseNow);
        FUZZ_CHECK(decoder.bufferedByteCount() == pending.size());
        refused = refuseNow;
    }
    FUZZ_CHECK(decoder.takeUnconsumedBytes() == pending);
    FUZZ_CHECK(decoder.bufferedByteCount() == 0);
    return 0;
}
