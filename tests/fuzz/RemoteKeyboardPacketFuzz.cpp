// A received line read as a mousepad or presenter packet: every accessor answers without
// throwing, pointer values it gives are numbers of the body, an echo exists only with a "key"
// string, and the key text decodes to valid code points.

#include "Core/Packets/DataPacket.h"
#include "FuzzSupport.h"
#include "Platform/InputKeys.h"
#include "Services/RemoteInput/RemoteKeyboardPacket.h"

#include <string_view>

using namespace orbilane;
namespace P = RemoteKeyboardPacket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = DataPacket::fromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!packet) return 0;
    const bool request = packet->type == P::requestType;
    const bool keyed = request || packet->type == P::echoType;

    (void)P::getSendAckFlag(*packet);
    (void)P::getShiftFlag(*packet);
    (void)P::getCtrlFlag(*packet);
    (void)P::getAltFlag(*packet);
    auto special = P::getSpecialKey(*packet);
    if (special && *special) (void)keysymForSpecialKey(**special);
    FUZZ_CHECK(keyed || (!special && special.error() == RemoteKeyboardError::wrongType));

    for (const char* axis : {"dx", "dy"}) {
        auto mouse = P::getMouseDelta(*packet, axis);
        auto scroll = P::getScrollDelta(*packet, axis);
        FUZZ_CHECK(request || (!mouse && !scroll));
        (void)P::getPresenterDelta(*packet, axis);
    }

    auto key = P::getKey(*packet);
    auto echo = P::makeEcho(*packet);
    FUZZ_CHECK(!echo || key);
    if (echo) FUZZ_CHECK(echo->body.at("key") == *key && echo->body.at("isAck") == true);
    if (key) {
        for (char32_t c : decodeUtf8(*key)) {
            FUZZ_CHECK(c <= 0x10ffff && (c < 0xd800 || c > 0xdfff));
            (void)keysymForCodePoint(c);
        }
    }
    return 0;
}
