#pragma once
// A BSD socket address as a value: the peer address of every link and the address type of the
// interface list. Linux records carry no length byte, so the length follows from the family.

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

class SocketAddress {
public:
    // An empty record (family AF_UNSPEC, size 0).
    SocketAddress() { std::memset(&storage_, 0, sizeof(storage_)); }
    explicit SocketAddress(const sockaddr_in& address);
    explicit SocketAddress(const sockaddr_in6& address);

    // A dotted-quad IPv4 address with port 0. Nothing unless the text is ASCII and exactly four
    // decimal parts of at most 255 ("1.2.3" and "1.2.3.256" are refused).
    static std::optional<SocketAddress> fromIPv4(std::string_view text);

    // Copies a record the system handed us. Nothing for a null pointer, a length too short for
    // the family, or one longer than sockaddr_storage.
    static std::optional<SocketAddress> fromSockaddr(const sockaddr* address, socklen_t length);

    template <class Protocol>
    static SocketAddress fromEndpoint(const asio::ip::basic_endpoint<Protocol>& endpoint) {
        return fromSockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size())).value_or(SocketAddress());
    }

    // The same address as an Asio endpoint; nothing unless the family is AF_INET or AF_INET6.
    template <class Protocol>
    std::optional<asio::ip::basic_endpoint<Protocol>> toEndpoint() const {
        if (!isIPv4() && !isIPv6()) return std::nullopt;
        asio::ip::basic_endpoint<Protocol> endpoint;
        std::memcpy(endpoint.data(), &storage_, size());
        endpoint.resize(size());
        return endpoint;
    }
    std::optional<asio::ip::tcp::endpoint> tcpEndpoint() const { return toEndpoint<asio::ip::tcp>(); }
    std::optional<asio::ip::udp::endpoint> udpEndpoint() const { return toEndpoint<asio::ip::udp>(); }

    // "a.b.c.d:port" or "[v6%scope]:port"; a diagnostic dump for any other family.
    std::string description() const;
    // The address text alone: an IPv4-mapped IPv6 address gives its dotted quad, a non-zero
    // scope adds "%" and the interface name (or the decimal id). Empty for other families.
    std::string host() const;

    // Host byte order. Zero for, and ignored on, any family but AF_INET and AF_INET6.
    std::uint16_t port() const;
    void setPort(std::uint16_t port);

    bool isIPv4() const { return family() == AF_INET; }
    bool isIPv6() const { return family() == AF_INET6; }
    // 16 for AF_INET, 28 for AF_INET6, 0 otherwise.
    std::uint32_t size() const;
    std::uint8_t family() const { return static_cast<std::uint8_t>(storage_.ss_family); }
    // The first size() bytes of the record.
    std::vector<std::uint8_t> data() const;

    // The record seen as an IPv4 or IPv6 record, whatever its family.
    const sockaddr_in& ipv4() const { return *reinterpret_cast<const sockaddr_in*>(&storage_); }
    const sockaddr_in6& ipv6() const { return *reinterpret_cast<const sockaddr_in6*>(&storage_); }
    const sockaddr* sockaddrPointer() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    const sockaddr_storage& storage() const { return storage_; }

    // Same family and the same record bytes (the whole storage for families of size 0).
    friend bool operator==(const SocketAddress& a, const SocketAddress& b);

private:
    sockaddr_storage storage_;
};

std::ostream& operator<<(std::ostream& stream, const SocketAddress& address);

}  // namespace orbilane

template <>
struct fmt::formatter<orbilane::SocketAddress> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const orbilane::SocketAddress& address, FormatContext& context) const {
        return fmt::formatter<std::string_view>::format(address.description(), context);
    }
};
