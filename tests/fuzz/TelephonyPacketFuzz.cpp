// A received line read as a telephony packet: every reader answers without throwing, a text it
// gives is the body's string exactly, and the cancel flag follows the accepted forms.

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Json.h"
#include "FuzzSupport.h"
#include "Services/Telephony/TelephonyPacket.h"

#include <string_view>

using namespace orbilane;

namespace {

void checkText(const DataPacket& packet, const TelephonyPacket::Text& text, const char* key, TelephonyError invalid,
               bool accepted) {
    if (!accepted) {
        FUZZ_CHECK(!text && text.error() == TelephonyError::wrongType);
        return;
    }
    const auto found = packet.body.find(key);
    if (found == packet.body.end()) {
        FUZZ_CHECK(text && !*text);
    } else if (found->is_string()) {
        FUZZ_CHECK(text && *text && **text == found->get<std::string>());
    } else {
        FUZZ_CHECK(!text && text.error() == invalid);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = DataPacket::fromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!packet) return 0;
    const bool telephony = packet->type == TelephonyPacket::type;
    const bool smsRequest = packet->type == TelephonyPacket::smsRequestType;
    checkText(*packet, TelephonyPacket::getEvent(*packet), "event", TelephonyError::invalidEvent, telephony);
    checkText(*packet, TelephonyPacket::getContactName(*packet), "contactName", TelephonyError::invalidContactName,
              telephony);
    checkText(*packet, TelephonyPacket::getPhoneNumber(*packet), "phoneNumber", TelephonyError::invalidPhoneNumber,
              telephony || smsRequest);
    checkText(*packet, TelephonyPacket::getMessageBody(*packet), "messageBody", TelephonyError::invalidMessageBody,
              telephony || smsRequest);

    auto cancel = TelephonyPacket::getCancelFlag(*packet);
    if (!telephony) {
        FUZZ_CHECK(!cancel && cancel.error() == TelephonyError::wrongType);
        return 0;
    }
    const auto found = packet->body.find("isCancel");
    if (found == packet->body.end()) {
        FUZZ_CHECK(cancel && !*cancel);
    } else if (found->is_string()) {
        const auto& s = found->get_ref<const std::string&>();
        if (s == "true" || s == "false") {
            FUZZ_CHECK(cancel && *cancel == (s == "true"));
        } else {
            FUZZ_CHECK(!cancel && cancel.error() == TelephonyError::invalidCancelFlag);
        }
    } else if (auto flag = jsonFlag(*found)) {
        FUZZ_CHECK(cancel && *cancel == *flag);
    } else {
        FUZZ_CHECK(!cancel && cancel.error() == TelephonyError::invalidCancelFlag);
    }
    return 0;
}
