// A peer's pair packet: the flag and timestamp readers against what the body holds, and the
// packets this host builds read back as built.

#include "Core/Link/PairPacket.h"
#include "FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

using namespace orbilane;

namespace {

// What the flag means: a boolean as it is, a number by its truth value.
std::optional<bool> expectedFlag(const Json& body) {
    auto it = body.find("pair");
    if (it == body.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
    if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
    if (it->is_number_float()) return it->get<double>() != 0.0;
    return std::nullopt;
}

// Whole seconds, the fraction dropped, when they fit in 64 bits.
std::optional<std::int64_t> expectedTimestamp(const Json& body) {
    auto it = body.find("timestamp");
    if (it == body.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_float()) return truncateToInt64(it->get<double>());
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t{INT64_MAX}) return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto timestamp = input.ConsumeIntegral<std::int64_t>();
    const bool withTimestamp = input.ConsumeBool();
    const std::string line = input.ConsumeRemainingBytesAsString();

    // Built here, sent, read by a peer such as this host.
    const auto built = PairPacket::pairPacket(withTimestamp ? std::optional(timestamp) : std::nullopt);
    auto sent = DataPacket::fromData(built.serialize().value());
    FUZZ_CHECK(sent && PairPacket::getPairFlag(*sent).valueOr(false));
    const auto readTimestamp = PairPacket::getPairingTimestamp(*sent);
    FUZZ_CHECK(withTimestamp ? readTimestamp && *readTimestamp == timestamp : !readTimestamp);
    auto refusal = DataPacket::fromData(PairPacket::unpairPacket().serialize().value());
    FUZZ_CHECK(refusal && !PairPacket::getPairFlag(*refusal).valueOr(true));

    auto packet = DataPacket::fromData(line);
    if (!packet) return 0;
    const auto flag = PairPacket::getPairFlag(*packet);
    const auto stamp = PairPacket::getPairingTimestamp(*packet);
    if (packet->type != PairPacket::type) {
        FUZZ_CHECK(!flag && flag.error() == PairPacket::PairingError::wrongType);
        FUZZ_CHECK(!stamp && stamp.error() == PairPacket::PairingError::wrongType);
        return 0;
    }
    const auto wantFlag = expectedFlag(packet->body);
    FUZZ_CHECK(flag.hasValue() == wantFlag.has_value());
    if (flag) FUZZ_CHECK(*flag == *wantFlag);
    else FUZZ_CHECK(flag.error() == PairPacket::PairingError::invalidPairFlag);
    const auto wantStamp = expectedTimestamp(packet->body);
    FUZZ_CHECK(stamp.hasValue() == wantStamp.has_value());
    if (stamp) FUZZ_CHECK(*stamp == *wantStamp);
    else FUZZ_CHECK(stamp.error() == PairPacket::PairingError::invalidTimestamp);
    return 0;
}
