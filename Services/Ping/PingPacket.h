#pragma once
// "kdeconnect.ping", both ways: {"message": text}, the key optional on receipt.

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Result.h"

#include <optional>
#include <string>

namespace orbilane {

enum class PingError { wrongType, invalidMessage };

const char* toString(PingError error);

namespace PingPacket {

inline constexpr const char* type = "kdeconnect.ping";
inline constexpr const char* defaultMessage = "Device was pinged for testing connection status!";

// The text under "message"; none when the body has no such key.
Result<std::optional<std::string>, PingError> getMessage(const DataPacket& packet);
DataPacket make(const std::string& message);

}  // namespace PingPacket

}  // namespace orbilane
