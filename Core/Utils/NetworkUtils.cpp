#include "Core/Utils/NetworkUtils.h"

#include "Platform/Log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace orbilane {
namespace {

constexpr int kArpReadAttempts = 3;
constexpr std::uint16_t kDiscardPort = 9;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) result.push_back(line.substr(start, i - start));
    }
    return result;
}

std::optional<unsigned long> parseHex(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string ipv4Text(std::uint32_t networkOrder) {
    in_addr address{};
    address.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) return "0.0.0.0";
    return text;
}

// Numeric text of an IPv4 record; nothing when the system cannot format it.
std::optional<std::string> numericHost(const sockaddr* address) {
    char text[NI_MAXHOST] = {};
    if (getnameinfo(address, sizeof(sockaddr_in), text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) {
        return std::nullopt;
    }
    return std::string(text);
}

struct FileDescriptor {
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd;
};

// One echo request per target; each target gets its own short-lived socket, so requests
// queued while the kernel resolves a neighbour never fill one socket's send buffer.
class EchoSender {
public:
    // Sends to one target. False when no socket could be opened at all.
    bool send(const SocketAddress& target) {
        sockaddr_in destination = target.ipv4();
        if (useIcmp_) {
            FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
            if (socket.fd >= 0) return sendTo(socket.fd, destination, echoRequest());
            // net.ipv4.ping_group_range leaves us out (the Debian default); a datagram to any
            // port makes the kernel resolve the neighbour just the same.
            Logger::network().debug("ICMP datagram sockets unavailable ({}), sweeping with UDP", std::strerror(errno));
            useIcmp_ = false;
        }
        FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (socket.fd < 0) {
            Logger::network().error("Could not open a UDP socket for the subnet sweep: {}", std::strerror(errno));
            return false;
        }
        destination.sin_port = htons(kDiscardPort);
        static constexpr std::uint8_t kProbe[1] = {0};
        return sendTo(socket.fd, destination, std::vector<std::uint8_t>(kProbe, kProbe + 1));
    }

    int failedSends() const { return failedSends_; }

private:
    // The kernel fills in the identifier and checksum of a datagram ICMP socket.
    static std::vector<std::uint8_t> echoRequest() {
        std::vector<std::uint8_t> packet(sizeof(icmphdr) + 32, 0);
        icmphdr header{};
        header.type = ICMP_ECHO;
        header.code = 0;
        header.un.echo.sequence = htons(1);
        std::memcpy(packet.data(), &header, sizeof(header));
        for (std::size_t i = sizeof(header); i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
        return packet;
    }

    bool sendTo(int fd, const sockaddr_in& destination, const std::vector<std::uint8_t>& payload) {
        // Failures (a broadcast target, an unreachable network) are expected and harmless.
        if (::sendto(fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) < 0) {
            ++failedSends_;
        }
        return true;
    }

    bool useIcmp_ = true;
    int failedSends_ = 0;
};

}  // namespace

const char* toString(NetworkUtils::NetworkError error) {
    switch (error) {
        case NetworkUtils::NetworkError::routeSysctlEstimateFailed: return "routeSysctlEstimateFailed";
        case NetworkUtils::NetworkError::routingTableRetrievalFailed: return "routingTableRetrievalFailed";
    }
    return "unknown";
}

Result<std::vector<NetworkUtils::ArpInfo>, NetworkUtils::NetworkError> NetworkUtils::accessibleIPv4Addresses() {
    return accessibleIPv4Addresses(kArpTablePath);
}

Result<std::vector<NetworkUtils::ArpInfo>, NetworkUtils::NetworkError> NetworkUtils::accessibleIPv4Addresses(
    const std::string& path) {
    for (int attempt = 1; attempt <= kArpReadAttempts; ++attempt) {
        std::ifstream file(path);
        if (!file.is_open()) {
            Logger::network().error("Could not open the ARP table {} (attempt {}): {}", path, attempt,
                                    std::strerror(errno));
            continue;
        }
        std::ostringstream text;
        text << file.rdbuf();
        if (file.bad()) {
            Logger::network().error("Could not read the ARP table {} (attempt {})", path, attempt);
            continue;
        }
        return parseArpTable(text.str());
    }
    return unexpected(NetworkError::routingTableRetrievalFailed);
}

std::vector<NetworkUtils::ArpInfo> NetworkUtils::parseArpTable(std::string_view text) {
    // Columns: IP address, HW type, Flags, HW address, Mask, Device. The header line fails the
    // address check like any other malformed row.
    std::vector<ArpInfo> table;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        auto columns = fields(trimmed(line));
        if (columns.size() < 4) continue;
        in_addr address{};
        if (inet_pton(AF_INET, std::string(columns[0]).c_str(), &address) != 1) continue;
        auto flags = parseHex(columns[2]);
        if (!flags) continue;

        ArpInfo entry;
        entry.sin_addr = address.s_addr;
        entry.ipAddressString = ipv4Text(address.s_addr);
        // Without ATF_COM the kernel has not resolved the neighbour (yet, or ever).
        if ((*flags & ATF_COM) != 0) entry.hwAddressString = formatHardwareAddress(columns[3]);
        table.push_back(std::move(entry));
    }
    return table;
}

std::optional<std::string> NetworkUtils::hwAddress(const SocketAddress& peer) {
    if (!peer.isIPv4()) return std::nullopt;
    auto table = accessibleIPv4Addresses();
    if (!table) return std::nullopt;
    return hwAddress(peer, table.value());
}

std::optional<std::string> NetworkUtils::hwAddress(const SocketAddress& peer, const std::vector<ArpInfo>& table) {
    if (!peer.isIPv4()) return std::nullopt;
    for (const auto& entry : table) {
        if (entry.sin_addr == peer.ipv4().sin_addr.s_addr) return entry.hwAddressString;
    }
    return std::nullopt;
}

std::string NetworkUtils::formatHardwareAddress(const std::array<std::uint8_t, 6>& bytes) {
    return fmt::format("{:x}:{:x}:{:x}:{:x}:{:x}:{:x}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
}

std::optional<std::string> NetworkUtils::formatHardwareAddress(std::string_view kernelText) {
    std::array<std::uint8_t, 6> bytes{};
    std::size_t count = 0;
    while (true) {
        std::size_t end = kernelText.find(':');
        std::string_view part = kernelText.substr(0, end);
        if (count == bytes.size() || part.empty() || part.size() > 2) return std::nullopt;
        auto value = parseHex(part);
        if (!value) return std::nullopt;
        bytes[count++] = static_cast<std::uint8_t>(*value);
        if (end == std::string_view::npos) break;
        kernelText.remove_prefix(end + 1);
    }
    if (count != bytes.size()) return std::nullopt;
    bool allZero = true;
    for (auto byte : bytes) allZero = allZero && byte == 0;
    if (allZero) return std::nullopt;
    return formatHardwareAddress(bytes);
}

namespace {

// The interfaces' list; null, with a log line, when it cannot be had.
std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> interfaceList() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        Logger::network().error("Could not list the interface addresses: {}", std::strerror(errno));
        list = nullptr;
    }
    return {list, freeifaddrs};
}

}  // namespace

std::vector<NetworkUtils::LocalAddressInfo> NetworkUtils::localAddresses() {
    const auto list = interfaceList();
    return list ? localAddresses(list.get()) : std::vector<LocalAddressInfo>{};
}

std::vector<std::string> NetworkUtils::interfaceAddresses() {
    const auto list = interfaceList();
    std::vector<std::string> addresses;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const auto family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const void* bytes = family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(family, bytes, text, sizeof text)) addresses.emplace_back(text);
    }
    return addresses;
}

std::vector<NetworkUtils::LocalAddressInfo> NetworkUtils::localAddresses(const ifaddrs* list) {
    std::vector<LocalAddressInfo> result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        unsigned wanted = IFF_UP | IFF_RUNNING;
        if ((entry->ifa_flags & (IFF_UP | IFF_LOOPBACK | IFF_RUNNING)) != wanted) continue;
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
        if (entry->ifa_addr->sa_family != AF_INET) continue;

        auto ipString = numericHost(entry->ifa_addr);
        if (!ipString) continue;
        LocalAddressInfo info;
        info.ipString = std::move(*ipString);
        info.netmaskString = numericHost(entry->ifa_netmask).value_or(std::string());
        info.ip = SocketAddress::fromSockaddr(entry->ifa_addr, sizeof(sockaddr_in)).value_or(SocketAddress());
        info.netmask = SocketAddress::fromSockaddr(entry->ifa_netmask, sizeof(sockaddr_in)).value_or(SocketAddress());
        result.push_back(std::move(info));
    }
    return result;
}

std::vector<SocketAddress> NetworkUtils::sweepTargets(const SocketAddress& address, const SocketAddress& netmask) {
    if (!address.isIPv4() || !netmask.isIPv4()) return {};
    std::uint32_t mask = ntohl(netmask.ipv4().sin_addr.s_addr);
    std::uint32_t lastMaskByte = mask & 0xff;
    if ((lastMaskByte & 1) != 0) return {};
    std::uint32_t network = ntohl(address.ipv4().sin_addr.s_addr) & mask;

    std::vector<SocketAddress> targets;
    for (std::uint32_t host = 1; host <= 254; ++host) {
        if ((host & lastMaskByte) != 0) break;
        // The network part of the last byte stays, so an upper-half /25 sweeps its own hosts.
        sockaddr_in target = address.ipv4();
        target.sin_addr.s_addr = htonl(network | host);
        targets.emplace_back(target);
    }
    return targets;
}

void NetworkUtils::pingLocalNetwork() {
    EchoSender sender;
    int sent = 0;
    for (const auto& local : localAddresses()) {
        for (const auto& target : sweepTargets(local.ip, local.netmask)) {
            if (!sender.send(target)) return;
            ++sent;
        }
    }
    if (sent > 0) Logger::network().debug("Subnet sweep: {} probes, {} not sent", sent, sender.failedSends());
}

std::optional<SocketAddress> NetworkUtils::createSocketAddress(std::string_view host, std::uint16_t port) {
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    addrinfo* results = nullptr;
    if (getaddrinfo(std::string(host).c_str(), std::to_string(port).c_str(), &hints, &results) != 0) {
        return std::nullopt;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(results, freeaddrinfo);
    if (results == nullptr) return std::nullopt;
    if (results->ai_family != AF_INET && results->ai_family != AF_INET6) return std::nullopt;
    return SocketAddress::fromSockaddr(results->ai_addr, results->ai_addrlen);
}

}  // namespace orbilane
