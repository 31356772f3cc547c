#include "Core/Utils/SocketAddress.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <ostream>

namespace orbilane {
namespace {

constexpr std::string_view kMappedPrefix = "::ffff:";

// "%name" for a non-zero scope, or "%id" when no interface has that index.
std::string scopeSuffix(std::uint32_t scope) {
    if (scope == 0) return {};
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(scope, name) != nullptr) return "%" + std::string(name);
    return "%" + std::to_string(scope);
}

std::string ipv6Text(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &address, text, sizeof(text)) == nullptr) return {};
    return text;
}

std::string ipv4Text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) return {};
    return text;
}

}  // namespace

SocketAddress::SocketAddress(const sockaddr_in& address) : SocketAddress() {
    std::memcpy(&storage_, &address, sizeof(address));
}

SocketAddress::SocketAddress(const sockaddr_in6& address) : SocketAddress() {
    std::memcpy(&storage_, &address, sizeof(address));
}

std::optional<SocketAddress> SocketAddress::fromIPv4(std::string_view text) {
    // inet_pton, unlike inet_aton, takes only the four-part decimal form. The copy makes the
    // text NUL-terminated, so an embedded NUL must be refused first or it would cut the text.
    bool ascii = std::all_of(text.begin(), text.end(),
                             [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, std::string(text).c_str(), &address.sin_addr) != 1) return std::nullopt;
    return SocketAddress(address);
}

std::optional<SocketAddress> SocketAddress::fromSockaddr(const sockaddr* address, socklen_t length) {
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
    if (length > static_cast<socklen_t>(sizeof(sockaddr_storage))) return std::nullopt;
    std::size_t copied = length;
    if (address->sa_family == AF_INET) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) return std::nullopt;
        copied = sizeof(sockaddr_in);
    } else if (address->sa_family == AF_INET6) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return std::nullopt;
        copied = sizeof(sockaddr_in6);
    }
    SocketAddress result;
    std::memcpy(&result.storage_, address, copied);
    return result;
}

std::string SocketAddress::description() const {
    if (isIPv4()) return ipv4Text(ipv4().sin_addr) + ":" + std::to_string(port());
    if (isIPv6()) {
        return "[" + ipv6Text(ipv6().sin6_addr) + scopeSuffix(ipv6().sin6_scope_id) + "]:" + std::to_string(port());
    }
    // Not an address we use; show enough of the raw record to tell what it was.
    std::string dump = fmt::format("SocketAddress(family {}, bytes", family());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&storage_);
    for (std::size_t i = 0; i < sizeof(sockaddr); ++i) dump += fmt::format(" {:02x}", bytes[i]);
    return dump + ")";
}

std::string SocketAddress::host() const {
    if (isIPv4()) return ipv4Text(ipv4().sin_addr);
    if (!isIPv6()) return {};
    std::string text = ipv6Text(ipv6().sin6_addr);
    if (text.starts_with(kMappedPrefix) && text.find('.') != std::string::npos) text.erase(0, kMappedPrefix.size());
    return text + scopeSuffix(ipv6().sin6_scope_id);
}

std::uint16_t SocketAddress::port() const {
    if (isIPv4()) return ntohs(ipv4().sin_port);
    if (isIPv6()) return ntohs(ipv6().sin6_port);
    return 0;
}

void SocketAddress::setPort(std::uint16_t port) {
    if (isIPv4()) {
        reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
    } else if (isIPv6()) {
        reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
    }
}

std::uint32_t SocketAddress::size() const {
    if (isIPv4()) return sizeof(sockaddr_in);
    if (isIPv6()) return sizeof(sockaddr_in6);
    return 0;
}

std::vector<std::uint8_t> SocketAddress::data() const {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&storage_);
    return std::vector<std::uint8_t>(bytes, bytes + size());
}

bool operator==(const SocketAddress& a, const SocketAddress& b) {
    if (a.family() != b.family()) return false;
    std::size_t length = a.size() != 0 ? a.size() : sizeof(sockaddr_storage);
    return std::memcmp(&a.storage_, &b.storage_, length) == 0;
}

std::ostream& operator<<(std::ostream& stream, const SocketAddress& address) {
    return stream << address.description();
}

}  // namespace orbilane
