#include "Services/RemoteInput/RemoteKeyboardPacket.h"

#include "Core/Utils/Json.h"

namespace orbilane {

const char* toString(RemoteKeyboardError error) {
    switch (error) {
        case RemoteKeyboardError::wrongType: return "wrongType";
        case RemoteKeyboardError::invalidSendAckFlag: return "invalidSendAckFlag";
        case RemoteKeyboardError::invalidIsAckFlag: return "invalidIsAckFlag";
        case RemoteKeyboardError::invalidKey: return "invalidKey";
        case RemoteKeyboardError::invalidSpecialKey: return "invalidSpecialKey";
        case RemoteKeyboardError::invalidShiftFlag: return "invalidShiftFlag";
        case RemoteKeyboardError::invalidCtrlFlag: return "invalidCtrlFlag";
        case RemoteKeyboardError::invalidAltFlag: return "invalidAltFlag";
        case RemoteKeyboardError::invalidMouseInput: return "invalidMouseInput";
    }
    return "unknown";
}

namespace RemoteKeyboardPacket {

namespace {

bool isRequestOrEcho(const DataPacket& packet) { return packet.type == requestType || packet.type == echoType; }

const Json* find(const DataPacket& packet, const char* key) {
    if (!packet.body.is_object()) return nullptr;
    auto found = packet.body.find(key);
    return found == packet.body.end() ? nullptr : &*found;
}

std::optional<double> asDouble(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

Result<std::optional<bool>, RemoteKeyboardError> optionalFlag(const DataPacket& packet, const char* key,
                                                             RemoteKeyboardError invalid) {
    if (!isRequestOrEcho(packet)) return unexpected(RemoteKeyboardError::wrongType);
    const Json* value = find(packet, key);
    if (!value) return std::optional<bool>();
    auto flag = jsonFlag(*value);
    if (!flag) return unexpected(invalid);
    return std::optional<bool>(*flag);
}

Result<double, RemoteKeyboardError> requestDelta(const DataPacket& packet, const char* key) {
    if (packet.type != requestType) return unexpected(RemoteKeyboardError::wrongType);
    const Json* value = find(packet, key);
    if (!value) return 0.0;
    auto number = asDouble(*value);
    if (!number) return unexpected(RemoteKeyboardError::invalidMouseInput);
    return *number;
}

}  // namespace

Result<bool, RemoteKeyboardError> getSendAckFlag(const DataPacket& packet) {
    if (packet.type != requestType) return unexpected(RemoteKeyboardError::wrongType);
    const Json* value = find(packet, "sendAck");
    if (!value) return false;
    auto flag = jsonFlag(*value);
    if (!flag) return unexpected(RemoteKeyboardError::invalidSendAckFlag);
    return *flag;
}

Result<std::string, RemoteKeyboardError> getKey(const DataPacket& packet) {
    if (!isRequestOrEcho(packet)) return unexpected(RemoteKeyboardError::wrongType);
    const Json* value = find(packet, "key");
    if (!value || !value->is_string()) return unexpected(RemoteKeyboardError::invalidKey);
    if (value->get_ref<const std::string&>().size() > maxKeyBytes) return unexpected(RemoteKeyboardError::invalidKey);
    return value->get<std::string>();
}

Result<std::optional<std::int64_t>, RemoteKeyboardError> getSpecialKey(const DataPacket& packet) {
    if (!isRequestOrEcho(packet)) return unexpected(RemoteKeyboardError::wrongType);
    const Json* value = find(packet, "specialKey");
    if (!value) return std::optional<std::int64_t>();
    auto number = jsonNumberCountingBool(*value);
    // A number beyond the 64-bit range names no key either.
    auto integer = number ? number->integerPart() : std::nullopt;
    if (!integer) return unexpected(RemoteKeyboardError::invalidSpecialKey);
    return std::optional<std::int64_t>(*integer);
}

Result<std::optional<bool>, RemoteKeyboardError> getShiftFlag(const DataPacket& packet) {
    return optionalFlag(packet, "shift", RemoteKeyboardError::invalidShiftFlag);
}
Result<std::optional<bool>, RemoteKeyboardError> getCtrlFlag(const DataPacket& packet) {
    return optionalFlag(packet, "ctrl", RemoteKeyboardError::invalidCtrlFlag);
}
Result<std::optional<bool>, RemoteKeyboardError> getAltFlag(const DataPacket& packet) {
    return optionalFlag(packet, "alt", RemoteKeyboardError::invalidAltFlag);
}

Result<double, RemoteKeyboardError> getScrollDelta(const DataPacket& packet, const char* key) {
    if (packet.type != requestType) return unexpected(RemoteKeyboardError::wrongType);
    if (!find(packet, "scroll")) return 0.0;
    return requestDelta(packet, key);
}

Result<double, RemoteKeyboardError> getMouseDelta(const DataPacket& packet, const char* key) {
    return requestDelta(packet, key);
}

double getPresenterDelta(const DataPacket& packet, const char* key) {
    if (packet.type != presenterType) return 0.0;
    const Json* value = find(packet, key);
    return value ? asDouble(*value).value_or(0.0) : 0.0;
}

Result<DataPacket, RemoteKeyboardError> makeEcho(const DataPacket& request) {
    auto key = getKey(request);
    if (!key) return unexpected(key.error());
    auto special = getSpecialKey(request);
    if (!special) return unexpected(special.error());
    Json body{{"isAck", true}, {"key", *key}};
    if (*special) body["specialKey"] = **special;
    struct Modifier {
        const char* name;
        Result<std::optional<bool>, RemoteKeyboardError> value;
    };
    for (auto& modifier : {Modifier{"shift", getShiftFlag(request)}, Modifier{"ctrl", getCtrlFlag(request)},
                           Modifier{"alt", getAltFlag(request)}}) {
        if (!modifier.value) return unexpected(modifier.value.error());
        if (modifier.value->value_or(false)) body[modifier.name] = true;
    }
    return DataPacket(echoType, std::move(body));
}

}  // namespace RemoteKeyboardPacket

}  // namespace orbilane
