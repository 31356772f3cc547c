#pragma once
// The "kdeconnect.pair" packet: {"pair": true|false}, plus "timestamp" (whole seconds since
// 1970) in a request to a peer of protocol version 8 or later.

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Result.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orbilane::PairPacket {

inline constexpr std::string_view type = "kdeconnect.pair";

enum class Property { pairFlag, timestamp };
const char* key(Property property);

enum class PairingError { wrongType, invalidPairFlag, invalidTimestamp };
const char* toString(PairingError error);

// A request or an acceptance: {"pair": true}, with "timestamp" when one is given.
DataPacket pairPacket(std::optional<std::int64_t> timestamp);
// A refusal, a withdrawal or an unpairing: {"pair": false}.
DataPacket unpairPacket();

Result<void, PairingError> validatePairingType(const DataPacket& packet);

// The "pair" value. Peers whose JSON numbers and booleans share one type may send 1 or 0, so
// any number counts by its truth value; anything else (or no value) is invalidPairFlag.
Result<bool, PairingError> getPairFlag(const DataPacket& packet);

// The "timestamp" value with any fraction dropped. A value that is not a number, not finite
// or outside the int64 range is invalidTimestamp.
Result<std::int64_t, PairingError> getPairingTimestamp(const DataPacket& packet);

}  // namespace orbilane::PairPacket
