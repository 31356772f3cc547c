#pragma once
// "kdeconnect.sftp.request" asks the phone to start its SFTP server; "kdeconnect.sftp" is its
// answer: an error message, a stop flag, or an offer (address, port, user, password, path).

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

enum class SftpPacketError { wrongType, invalidIp, invalidPort, invalidUser, invalidPassword, invalidPath, invalidStopFlag };

const char* toString(SftpPacketError error);

namespace SftpPacket {

inline constexpr const char* type = "kdeconnect.sftp";
inline constexpr const char* requestType = "kdeconnect.sftp.request";

// {"startBrowsing": true}
DataPacket makeRequest();

// A string, else none (a value of another type is no error).
Result<std::optional<std::string>, SftpPacketError> getErrorMessage(const DataPacket& packet);
// A boolean or a number; false when absent.
Result<bool, SftpPacketError> getStop(const DataPacket& packet);
Result<std::optional<std::string>, SftpPacketError> getIp(const DataPacket& packet);
// A number whose whole part is 0 to 65535 (a fraction is dropped); anything else, NaN and the
// infinities included, is invalidPort.
Result<std::optional<std::uint16_t>, SftpPacketError> getPort(const DataPacket& packet);
Result<std::optional<std::string>, SftpPacketError> getUser(const DataPacket& packet);
Result<std::optional<std::string>, SftpPacketError> getPassword(const DataPacket& packet);
Result<std::optional<std::string>, SftpPacketError> getPath(const DataPacket& packet);

// The addresses to try, in order: the link's own address unless it is link-local, the
// advertised one, then a link-local link address; each once, empty ones left out.
std::vector<std::string> hostCandidates(const std::string& linkAddress, const std::string& advertised);

// Whether the text is an IPv4 or IPv6 address literal (an IPv6 one may carry "%scope"): an
// offer names its server by address, never by a name to resolve or with a user part.
bool isAddressLiteral(const std::string& text);

// Whether the address literal names this computer: unspecified (0.0.0.0/8, ::), loopback
// (127.0.0.0/8, ::1), or either of those mapped into IPv6 (::ffff:127.0.0.1). The phone's
// server never runs here; logging in to such an address would hand its credentials to a
// server of this computer.
bool namesThisComputer(const std::string& address);

// Whether the address literal is one of `addresses` (literals too; others never match): an IPv4
// address and its IPv6-mapped form are the same, and an IPv6 scope is left aside.
bool namesOneOf(const std::string& address, const std::vector<std::string>& addresses);

}  // namespace SftpPacket

}  // namespace orbilane
