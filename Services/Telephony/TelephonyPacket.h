#pragma once
// "kdeconnect.telephony" from the phone: {"event", "isCancel", "phoneNumber", "contactName",
// "messageBody"}, every key optional. Back to the phone: "kdeconnect.telephony.request"
// {"action": "mute"} and "kdeconnect.sms.request" {"sendSms": true, "phoneNumber",
// "messageBody"}.

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Result.h"

#include <optional>
#include <string>

namespace orbilane {

enum class TelephonyError {
    wrongType,
    invalidEvent,
    invalidPhoneNumber,
    invalidContactName,
    invalidMessageBody,
    invalidPhoneThumbnail,
    invalidCancelFlag,
};

const char* toString(TelephonyError error);

namespace TelephonyPacket {

inline constexpr const char* type = "kdeconnect.telephony";
inline constexpr const char* requestType = "kdeconnect.telephony.request";
inline constexpr const char* smsRequestType = "kdeconnect.sms.request";

using Text = Result<std::optional<std::string>, TelephonyError>;

// "isCancel": absent is false; a Boolean or a number (non-zero is true); the strings "true" and
// "false"; anything else fails.
Result<bool, TelephonyError> getCancelFlag(const DataPacket& packet);
Text getEvent(const DataPacket& packet);
// Also read from our own "kdeconnect.sms.request".
Text getPhoneNumber(const DataPacket& packet);
Text getMessageBody(const DataPacket& packet);
Text getContactName(const DataPacket& packet);

DataPacket mutePacket();
DataPacket smsRequestPacket(const std::string& phoneNumber, const std::string& message);

}  // namespace TelephonyPacket

}  // namespace orbilane
