// A reply the server sent to one of our write requests: the reader answers without reading past
// the packet, takes only status replies, and a message it gives lies inside the packet.

#include "Files/SftpWire.h"
#include "FuzzSupport.h"

#include <string_view>

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const auto status = SftpWire::parseStatus(payload);
    if (!status) return 0;
    FUZZ_CHECK(size >= 9);
    FUZZ_CHECK(static_cast<std::uint8_t>(payload[0]) == SftpWire::statusType);
    FUZZ_CHECK(status->message.size() + 9 <= size);
    if (!status->message.empty()) FUZZ_CHECK(payload.find(status->message, 9) != std::string_view::npos);
    return 0;
}
