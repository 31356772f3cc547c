#include "Services/Telephony/TelephonyPacket.h"

#include "Core/Utils/Json.h"

namespace orbilane {

const char* toString(TelephonyError error) {
    switch (error) {
        case TelephonyError::wrongType: return "wrongType";
        case TelephonyError::invalidEvent: return "invalidEvent";
        case TelephonyError::invalidPhoneNumber: return "invalidPhoneNumber";
        case TelephonyError::invalidContactName: return "invalidContactName";
        case TelephonyError::invalidMessageBody: return "invalidMessageBody";
        case TelephonyError::invalidPhoneThumbnail: return "invalidPhoneThumbnail";
        case TelephonyError::invalidCancelFlag: return "invalidCancelFlag";
    }
    return "unknown";
}

namespace TelephonyPacket {

namespace {

const Json* find(const DataPacket& packet, const char* key) {
    if (!packet.body.is_object()) return nullptr;
    auto found = packet.body.find(key);
    return found == packet.body.end() ? nullptr : &*found;
}

Text text(const DataPacket& packet, const char* key, TelephonyError invalid, bool smsRequestToo) {
    if (packet.type != type && !(smsRequestToo && packet.type == smsRequestType)) {
        return unexpected(TelephonyError::wrongType);
    }
    const Json* value = find(packet, key);
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) return unexpected(invalid);
    return std::optional<std::string>(value->get<std::string>());
}

}  // namespace

Result<bool, TelephonyError> getCancelFlag(const DataPacket& packet) {
    if (packet.type != type) return unexpected(TelephonyError::wrongType);
    const Json* value = find(packet, "isCancel");
    if (!value) return false;
    if (value->is_string()) {
        const auto& s = value->get_ref<const std::string&>();
        if (s == "true") return true;
        if (s == "false") return false;
        return unexpected(TelephonyError::invalidCancelFlag);
    }
    if (auto flag = jsonFlag(*value)) return *flag;
    return unexpected(TelephonyError::invalidCancelFlag);
}

Text getEvent(const DataPacket& packet) { return text(packet, "event", TelephonyError::invalidEvent, false); }
Text getPhoneNumber(const DataPacket& packet) {
    return text(packet, "phoneNumber", TelephonyError::invalidPhoneNumber, true);
}
Text getMessageBody(const DataPacket& packet) {
    return text(packet, "messageBody", TelephonyError::invalidMessageBody, true);
}
Text getContactName(const DataPacket& packet) {
    return text(packet, "contactName", TelephonyError::invalidContactName, false);
}

DataPacket mutePacket() { return DataPacket(requestType, Json{{"action", "mute"}}); }

DataPacket smsRequestPacket(const std::string& phoneNumber, const std::string& message) {
    return DataPacket(smsRequestType, Json{{"sendSms", true}, {"phoneNumber", phoneNumber}, {"messageBody", message}});
}

}  // namespace TelephonyPacket

}  // namespace orbilane
