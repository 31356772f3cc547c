// A received line read as a packet, written again and read back: a packet that parses writes
// as exactly one line, reads back equal and writes to the same bytes again; the only refusal
// when writing is a number JSON cannot carry. What parsing may cost holds too: a refused line
// was over its bound or not a packet, the written form costs no more than what came, and it
// is refused on reading back only for its cost (it is shorter when the peer wrote spaces or
// escapes). The quick bound over the bytes never falls below the estimate.

#include "Core/Packets/DataPacket.h"
#include "FuzzSupport.h"

#include <string>
#include <string_view>

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto cost = estimateJsonTreeBytes(line);
    // The quick bound that spares most lines the estimate never falls below it.
    if (cost) FUZZ_CHECK(jsonTreeBytesUpperBound(line) >= *cost);
    auto packet = DataPacket::fromData(line);
    if (!packet) return 0;
    FUZZ_CHECK(cost && *cost <= peerJsonTreeBudget(line.size()));
    FUZZ_CHECK(packet->body.is_object());
    // What arrives on a link has no stream behind it until the link adds a download.
    FUZZ_CHECK(!packet->hasPayload());
    FUZZ_CHECK(!packet->payloadSize || (packet->payloadInfo && *packet->payloadSize >= 1));

    auto written = packet->serialize();
    if (!written) {
        // Text that parsed was valid UTF-8; only a number beyond double's range can fail.
        FUZZ_CHECK(written.error() == DataPacket::SerializationError::nonFiniteNumber);
        FUZZ_CHECK(!holdsOnlyFiniteNumbers(packet->body));
        return 0;
    }
    const std::string& text = *written;
    FUZZ_CHECK(!text.empty() && text.back() == '\n');
    FUZZ_CHECK(text.find('\n') == text.size() - 1);  // one packet, one line

    const std::string_view compact = std::string_view(text).substr(0, text.size() - 1);
    const auto compactCost = estimateJsonTreeBytes(compact);
    FUZZ_CHECK(compactCost && *compactCost <= *cost);
    auto again = DataPacket::fromData(compact);
    if (!again) {
        FUZZ_CHECK(*compactCost > peerJsonTreeBudget(compact.size()));
        return 0;
    }
    FUZZ_CHECK(again->id == packet->id);
    FUZZ_CHECK(again->type == packet->type);
    FUZZ_CHECK(again->body == packet->body);
    auto rewritten = again->serialize();
    FUZZ_CHECK(rewritten && *rewritten == text);

    // The form written to logs reads back the same way.
    auto pretty = packet->serialize(DataPacket::SerializationOptions::prettyPrinted);
    FUZZ_CHECK(pretty.hasValue());
    auto fromPretty = DataPacket::fromData(*pretty);
    FUZZ_CHECK(fromPretty && fromPretty->id == packet->id && fromPretty->body == packet->body);
    return 0;
}
