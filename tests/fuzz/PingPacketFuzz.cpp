// A received line read as a ping: the reader answers without throwing, and a message it gives
// is the body's "message" string exactly.

#include "Core/Packets/DataPacket.h"
#include "FuzzSupport.h"
#include "Services/Ping/PingPacket.h"

#include <string_view>

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = DataPacket::fromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!packet) return 0;
    auto message = PingPacket::getMessage(*packet);
    if (packet->type != PingPacket::type) {
        FUZZ_CHECK(!message && message.error() == PingError::wrongType);
        return 0;
    }
    const auto found = packet->body.find("message");
    if (found == packet->body.end()) {
        FUZZ_CHECK(message && !*message);
    } else if (found->is_string()) {
        FUZZ_CHECK(message && *message && **message == found->get<std::string>());
    } else {
        FUZZ_CHECK(!message && message.error() == PingError::invalidMessage);
    }
    return 0;
}
