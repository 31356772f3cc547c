#include "Services/Notifications/NotificationIdentifier.h"

#include "Core/Configuration/Configuration.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace orbilane::NotificationIdentifier {

namespace {

bool isLetterMarkOrDigit(UChar32 c) {
    constexpr std::uint32_t kept = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    return (U_GET_GC_MASK(c) & kept) != 0;
}

bool isUtf8(std::string_view text) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) return std::nullopt;
        if (isLetterMarkOrDigit(c)) {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            continue;
        }
        for (std::int32_t b = start; b < i; ++b) {
            const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(b)]);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> devicePrefix(std::string_view deviceId) {
    auto device = encode(deviceId);
    if (!device) return std::nullopt;
    return std::string(prefix) + *device + ".";
}

std::optional<std::string> make(std::string_view deviceId, std::string_view packetId) {
    auto device = devicePrefix(deviceId);
    auto id = encode(packetId);
    if (!device || !id) return std::nullopt;
    return *device + *id;
}

std::string packetId(const std::string& localIdentifier, std::string_view deviceId) {
    auto device = devicePrefix(deviceId);
    if (!device || localIdentifier.rfind(*device, 0) != 0) return localIdentifier;
    const std::string rest = localIdentifier.substr(device->size());
    auto decoded = percentDecode(rest);
    if (!decoded || !isUtf8(*decoded)) return rest;
    return *decoded;
}

std::string trimmed(std::string_view text) {
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(text.data(), next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(text.data(), begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace orbilane::NotificationIdentifier
