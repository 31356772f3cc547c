#include "Core/Utils/PeerText.h"

namespace orbilane {

std::string peerText(std::string_view text, std::size_t maxBytes) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string_view shown = text.substr(0, maxBytes);
    std::string result;
    result.reserve(shown.size() + 16);
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n': result += "\\n"; continue;
            case '\r': result += "\\r"; continue;
            case '\t': result += "\\t"; continue;
            case '\\': result += "\\\\"; continue;
            default: break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            result += "\\x";
            result += hex[byte >> 4];
            result += hex[byte & 0xF];
        } else {
            result += c;
        }
    }
    if (shown.size() < text.size()) result += "...(" + std::to_string(text.size()) + " bytes)";
    return result;
}

}  // namespace orbilane
