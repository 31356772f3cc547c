#pragma once
// What discovery needs from the local network: our IPv4 interface addresses, the kernel's ARP
// table, a sweep that fills that table, and a numeric-only socket-address parser.

#include "Core/Utils/Result.h"
#include "Core/Utils/SocketAddress.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ifaddrs;

namespace orbilane {

struct NetworkUtils {
    struct ArpInfo {
        std::uint32_t sin_addr = 0;  // network byte order
        std::string ipAddressString;
        // "%x:%x:%x:%x:%x:%x"; absent while the entry is incomplete.
        std::optional<std::string> hwAddressString;

        bool operator==(const ArpInfo&) const = default;
    };

    struct LocalAddressInfo {
        SocketAddress ip;
        SocketAddress netmask;
        std::string ipString;
        std::string netmaskString;
    };

    enum class NetworkError {
        routeSysctlEstimateFailed,    // kept for callers; Linux has no size query to fail
        routingTableRetrievalFailed,  // the ARP table could not be read, three times over
    };

    static constexpr const char* kArpTablePath = "/proc/net/arp";

    // The IPv4 ARP table in kernel order. An empty table is not an error. Read anew each call.
    static Result<std::vector<ArpInfo>, NetworkError> accessibleIPv4Addresses();
    // The same from another file with the /proc/net/arp layout.
    static Result<std::vector<ArpInfo>, NetworkError> accessibleIPv4Addresses(const std::string& path);
    // Parses /proc/net/arp text: a header line, then one whitespace-separated row per entry.
    // Rows whose address is not IPv4 text are skipped.
    static std::vector<ArpInfo> parseArpTable(std::string_view text);

    // The hardware-address text of an IPv4 peer; nothing for other families, an unknown or
    // incomplete entry, or an unreadable table.
    static std::optional<std::string> hwAddress(const SocketAddress& peer);
    static std::optional<std::string> hwAddress(const SocketAddress& peer, const std::vector<ArpInfo>& table);

    // Lower-case hexadecimal without leading zeros: 00 1b 00 0a 0b 0c gives "0:1b:0:a:b:c".
    static std::string formatHardwareAddress(const std::array<std::uint8_t, 6>& bytes);
    // Reformats a colon-separated kernel MAC text ("00:1b:00:0a:0b:0c"). Nothing unless it has
    // six hexadecimal bytes, or when all six are zero (the kernel's text for "not resolved").
    static std::optional<std::string> formatHardwareAddress(std::string_view kernelText);

    // IPv4 addresses of interfaces that are up, running and not loopback, in system order.
    static std::vector<LocalAddressInfo> localAddresses();
    // The same filter over a list the caller owns (getifaddrs layout).
    static std::vector<LocalAddressInfo> localAddresses(const ifaddrs* list);

    // Every address of this computer's interfaces, IPv4 and IPv6, up or not, as numeric text.
    static std::vector<std::string> interfaceAddresses();

    // Sends one echo request to each sweep target of each local address, so the kernel resolves
    // the neighbours' hardware addresses. Falls back to a UDP datagram to the discard port when
    // unprivileged ICMP sockets are not allowed. Replies are not awaited; nothing is reported.
    static void pingLocalNetwork();
    // The hosts a sweep of one interface address visits: host numbers 1 to 254 of the network's
    // first /24, stopping before the first number that overlaps the mask (/25 ends at .127).
    // Empty unless both records are IPv4 and the mask's last byte is even (a /32 is skipped).
    // Targets keep the interface address's port.
    static std::vector<SocketAddress> sweepTargets(const SocketAddress& address, const SocketAddress& netmask);

    // A socket address for a numeric host text ("192.0.2.1", "fe80::1%lo") and port; nothing for
    // a host name, which is never looked up.
    static std::optional<SocketAddress> createSocketAddress(std::string_view host, std::uint16_t port);
};

const char* toString(NetworkUtils::NetworkError error);

}  // namespace orbilane
