#include "Services/Sftp/SftpPacket.h"

#include "Core/Utils/Json.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace orbilane {

const char* toString(SftpPacketError error) {
    switch (error) {
        case SftpPacketError::wrongType: return "wrongType";
        case SftpPacketError::invalidIp: return "invalidIp";
        case SftpPacketError::invalidPort: return "invalidPort";
        case SftpPacketError::invalidUser: return "invalidUser";
        case SftpPacketError::invalidPassword: return "invalidPassword";
        case SftpPacketError::invalidPath: return "invalidPath";
        case SftpPacketError::invalidStopFlag: return "invalidStopFlag";
    }
    return "unknown";
}

namespace SftpPacket {

namespace {

const Json* find(const DataPacket& packet, const char* key) {
    if (!packet.body.is_object()) return nullptr;
    auto found = packet.body.find(key);
    return found == packet.body.end() ? nullptr : &*found;
}

Result<std::optional<std::string>, SftpPacketError> getString(const DataPacket& packet, const char* key,
                                                              SftpPacketError error) {
    if (packet.type != type) return unexpected(SftpPacketError::wrongType);
    const Json* value = find(packet, key);
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) return unexpected(error);
    return std::optional<std::string>(value->get<std::string>());
}

}  // namespace

DataPacket makeRequest() { return DataPacket(requestType, Json{{"startBrowsing", true}}); }

Result<std::optional<std::string>, SftpPacketError> getErrorMessage(const DataPacket& packet) {
    if (packet.type != type) return unexpected(SftpPacketError::wrongType);
    const Json* value = find(packet, "errorMessage");
    if (!value || !value->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool, SftpPacketError> getStop(const DataPacket& packet) {
    if (packet.type != type) return unexpected(SftpPacketError::wrongType);
    const Json* value = find(packet, "stop");
    if (!value) return false;
    auto flag = jsonFlag(*value);
    if (!flag) return unexpected(SftpPacketError::invalidStopFlag);
    return *flag;
}

Result<std::optional<std::string>, SftpPacketError> getIp(const DataPacket& packet) {
    return getString(packet, "ip", SftpPacketError::invalidIp);
}

Result<std::optional<std::uint16_t>, SftpPacketError> getPort(const DataPacket& packet) {
    if (packet.type != type) return unexpected(SftpPacketError::wrongType);
    const Json* value = find(packet, "port");
    if (!value) return std::optional<std::uint16_t>();
    auto number = jsonNumber(*value);
    if (!number) return unexpected(SftpPacketError::invalidPort);
    auto whole = number->integerPart();
    if (!whole || *whole < 0 || *whole > 65535) return unexpected(SftpPacketError::invalidPort);
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*whole));
}

Result<std::optional<std::string>, SftpPacketError> getUser(const DataPacket& packet) {
    return getString(packet, "user", SftpPacketError::invalidUser);
}

Result<std::optional<std::string>, SftpPacketError> getPassword(const DataPacket& packet) {
    return getString(packet, "password", SftpPacketError::invalidPassword);
}

Result<std::optional<std::string>, SftpPacketError> getPath(const DataPacket& packet) {
    return getString(packet, "path", SftpPacketError::invalidPath);
}

std::vector<std::string> hostCandidates(const std::string& linkAddress, const std::string& advertised) {
    std::string lower = linkAddress;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool linkLocal = lower.starts_with("fe80");
    std::vector<std::string> hosts;
    auto add = [&](const std::string& host) {
        if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    };
    if (!linkLocal) add(linkAddress);
    add(advertised);
    if (linkLocal) add(linkAddress);
    return hosts;
}

namespace {

// The 16 bytes of an address literal, an IPv4 one in its IPv6-mapped form; none for other text.
std::optional<std::array<unsigned char, 16>> addressBytes(const std::string& text) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, text.c_str(), bytes.data() + 12) == 1) {
        bytes[10] = bytes[11] = 0xff;
        return bytes;
    }
    if (::inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), bytes.data()) == 1) return bytes;
    return std::nullopt;
}

}  // namespace

bool isAddressLiteral(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return true;
    const auto percent = text.find('%');
    const std::string address = text.substr(0, percent);
    if (percent != std::string::npos) {
        const auto scope = text.substr(percent + 1);
        if (scope.empty() || scope.size() > 15) return false;
        for (unsigned char c : scope) {
            if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
        }
    }
    return ::inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

bool namesThisComputer(const std::string& address) {
    if (!isAddressLiteral(address)) return false;
    const auto bytes = addressBytes(address);
    if (!bytes) return false;
    const auto& b = *bytes;
    const bool zeroPrefix = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
    if (!zeroPrefix) return false;
    // An IPv4 address (or its IPv6-mapped form): 127/8 and 0/8.
    if (b[10] == 0xff && b[11] == 0xff) return b[12] == 127 || b[12] == 0;
    // "::" and "::1".
    const bool zeroBelow = b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
    return zeroBelow && b[15] <= 1;
}

bool namesOneOf(const std::string& address, const std::vector<std::string>& addresses) {
    const auto wanted = addressBytes(address);
    if (!wanted) return false;
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const std::string& other) { return addressBytes(other) == wanted; });
}

}  // namespace SftpPacket

}  // namespace orbilane
