#include "Core/Link/PairPacket.h"

#include <cmath>
#include <string>

namespace orbilane::PairPacket {

const char* key(Property property) {
    switch (property) {
        case Property::pairFlag: return "pair";
        case Property::timestamp: return "timestamp";
    }
    return "";
}

const char* toString(PairingError error) {
    switch (error) {
        case PairingError::wrongType: return "wrongType";
        case PairingError::invalidPairFlag: return "invalidPairFlag";
        case PairingError::invalidTimestamp: return "invalidTimestamp";
    }
    return "unknown";
}

DataPacket pairPacket(std::optional<std::int64_t> timestamp) {
    Json body = {{key(Property::pairFlag), true}};
    if (timestamp) body[key(Property::timestamp)] = *timestamp;
    return DataPacket(std::string(type), std::move(body));
}

DataPacket unpairPacket() {
    return DataPacket(std::string(type), Json{{key(Property::pairFlag), false}});
}

Result<void, PairingError> validatePairingType(const DataPacket& packet) {
    if (packet.type != type) return unexpected(PairingError::wrongType);
    return {};
}

namespace {

const Json* bodyValue(const DataPacket& packet, Property property) {
    if (!packet.body.is_object()) return nullptr;
    auto it = packet.body.find(key(property));
    return it == packet.body.end() ? nullptr : &*it;
}

}  // namespace

Result<bool, PairingError> getPairFlag(const DataPacket& packet) {
    if (auto valid = validatePairingType(packet); !valid) return unexpected(valid.error());
    const Json* value = bodyValue(packet, Property::pairFlag);
    if (value == nullptr) return unexpected(PairingError::invalidPairFlag);
    switch (value->type()) {
        case Json::value_t::boolean: return value->get<bool>();
        case Json::value_t::number_integer: return value->get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value->get<std::uint64_t>() != 0;
        case Json::value_t::number_float: {
            // Parsed JSON never holds NaN; a packet built in code might, and it has no truth value.
            const double number = value->get<double>();
            if (std::isnan(number)) return unexpected(PairingError::invalidPairFlag);
            return number != 0.0;
        }
        default: return unexpected(PairingError::invalidPairFlag);
    }
}

Result<std::int64_t, PairingError> getPairingTimestamp(const DataPacket& packet) {
    if (auto valid = validatePairingType(packet); !valid) return unexpected(valid.error());
    const Json* value = bodyValue(packet, Property::timestamp);
    if (value == nullptr) return unexpected(PairingError::invalidTimestamp);
    auto number = jsonNumber(*value);
    if (!number) return unexpected(PairingError::invalidTimestamp);
    auto seconds = number->integerPart();
    if (!seconds) return unexpected(PairingError::invalidTimestamp);
    return *seconds;
}

}  // namespace orbilane::PairPacket
