// The viewer's reassembly of "ODSP" datagrams, fed the fragments of real access units dropped,
// repeated and reordered as the input says, mixed with datagrams made up from the input: every
// unit it hands on for a real frame is exactly that frame's unit with its keyframe flag, and
// the frame in assembly never holds, nor reserves room for, more than its cap.

#include "FuzzSupport.h"
#include "RemoteDisplay/DisplayPacket.h"
#include "RemoteDisplay/FrameReassembler.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <map>

using namespace orbilane;

namespace {

// Real frames use indexes below this; made-up datagrams carry indexes at or above it.
constexpr std::uint32_t kMadeUp = 0x80000000u;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    FrameReassembler::Limits limits;
    limits.maxFrameBytes = input.ConsumeIntegralInRange<std::size_t>(1, 64 * 1024);
    limits.staleWindow = input.ConsumeIntegralInRange<std::uint32_t>(0, 100);

    std::optional<std::pair<AccessUnit, bool>> delivered;
    FrameReassembler reassembler({[&](AccessUnit&& unit, bool key) { delivered.emplace(std::move(unit), key); },
                                  [] {}},
                                 limits);
    std::map<std::uint32_t, std::pair<AccessUnit, bool>> frames;
    std::vector<DisplayPacket::Datagram> pending;
    std::uint32_t nextIndex = 0;
    auto now = FrameReassembler::Clock::time_point(std::chrono::hours(1));

    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 4)) {
            case 0: {  // a new real frame: its fragments join the pending ones
                const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 6000);
                AccessUnit unit(length);
                for (std::size_t i = 0; i < length; ++i) unit[i] = static_cast<std::uint8_t>(i * 31 + nextIndex);
                const bool key = input.ConsumeBool();
                // Indexes only grow (gaps are frames the sender dropped), so each is one frame's.
                if (!frames.empty()) nextIndex += input.ConsumeIntegralInRange<std::uint32_t>(1, 4);
                if (nextIndex >= kMadeUp) return 0;
                const auto datagrams = DisplayPacket::fragments(nextIndex, unit, key);
                frames[nextIndex] = {unit, key};
                pending.insert(pending.end(), datagrams.begin(), datagrams.end());
                break;
            }
            case 1:
            case 2: {  // one pending datagram, maybe kept for a repeat
                if (pending.empty()) break;
                const std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, pending.size() - 1);
                const auto datagram = pending[at];
                if (!input.ConsumeBool()) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
                const std::uint32_t index = DisplayPacket::parseHeader(datagram)->frameIndex;
                delivered.reset();
                const auto outcome = reassembler.handle(datagram, now);
                FUZZ_CHECK((outcome == FrameReassembler::Outcome::completed) == delivered.has_value());
                if (delivered) FUZZ_CHECK(*delivered == frames.at(index));
                break;
            }
            case 3: {  // a made-up datagram
                auto bytes = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 2100));
                if (bytes.size() >= 8 && input.ConsumeBool()) {
                    std::copy(DisplayPacket::magic.begin(), DisplayPacket::magic.end(), bytes.begin());
                    bytes[4] |= 0x80;  // its index is never a real frame's
                }
                reassembler.handle(bytes, now);
                break;
            }
            case 4:
                now += std::chrono::milliseconds(input.ConsumeIntegralInRange<int>(0, 3000));
                break;
        }
        FUZZ_CHECK(reassembler.bytesHeld() <= limits.maxFrameBytes);
        // The room reserved never passes the bound either.
        FUZZ_CHECK(reassembler.bytesReserved() <= limits.maxFrameBytes);
    }
    return 0;
}
