#include "Services/Clipboard/ClipboardPacket.h"

namespace orbilane {

const char* toString(ClipboardError error) {
    switch (error) {
        case ClipboardError::wrongType: return "wrongType";
        case ClipboardError::invalidContent: return "invalidContent";
    }
    return "unknown";
}

namespace ClipboardPacket {

Result<std::string_view, ClipboardError> getContent(const DataPacket& packet) {
    if (packet.type != type) return unexpected(ClipboardError::wrongType);
    if (!packet.body.is_object()) return unexpected(ClipboardError::invalidContent);
    auto found = packet.body.find("content");
    if (found == packet.body.end() || !found->is_string()) return unexpected(ClipboardError::invalidContent);
    return std::string_view(found->get_ref<const std::string&>());
}

DataPacket make(const std::string& content) { return DataPacket(type, Json{{"content", content}}); }

}  // namespace ClipboardPacket

}  // namespace orbilane
