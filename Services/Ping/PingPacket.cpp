#include "Services/Ping/PingPacket.h"

namespace orbilane {

const char* toString(PingError error) {
    switch (error) {
        case PingError::wrongType: return "wrongType";
        case PingError::invalidMessage: return "invalidMessage";
    }
    return "unknown";
}

namespace PingPacket {

Result<std::optional<std::string>, PingError> getMessage(const DataPacket& packet) {
    if (packet.type != type) return unexpected(PingError::wrongType);
    if (!packet.body.is_object()) return std::optional<std::string>();
    auto found = packet.body.find("message");
    if (found == packet.body.end()) return std::optional<std::string>();
    if (!found->is_string()) return unexpected(PingError::invalidMessage);
    return std::optional<std::string>(found->get<std::string>());
}

DataPacket make(const std::string& message) { return DataPacket(type, Json{{"message", message}}); }

}  // namespace PingPacket

}  // namespace orbilane
