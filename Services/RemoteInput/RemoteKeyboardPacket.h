#pragma once
// "kdeconnect.mousepad.request" and "kdeconnect.presenter" as a phone sends them, and the
// "kdeconnect.mousepad.echo" we answer with. A number and a Boolean both count as a number:
// a Boolean reads as 0 or 1, a number as a flag is true when not zero. A "key" text longer
// than maxKeyBytes is refused.

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orbilane {

// The case numbers are the codes shown in the log.
enum class RemoteKeyboardError {
    wrongType,
    invalidSendAckFlag,
    invalidIsAckFlag,
    invalidKey,
    invalidSpecialKey,
    invalidShiftFlag,
    invalidCtrlFlag,
    invalidAltFlag,
    invalidMouseInput,
};

const char* toString(RemoteKeyboardError error);

namespace RemoteKeyboardPacket {

inline constexpr const char* requestType = "kdeconnect.mousepad.request";
inline constexpr const char* echoType = "kdeconnect.mousepad.echo";
inline constexpr const char* presenterType = "kdeconnect.presenter";

// Longest "key" text taken: a phone sends what one key or one committed word types; each
// character becomes key events on this desktop, so a long text would hold the main thread.
inline constexpr std::size_t maxKeyBytes = 1024;

Result<bool, RemoteKeyboardError> getSendAckFlag(const DataPacket& packet);
Result<std::string, RemoteKeyboardError> getKey(const DataPacket& packet);
Result<std::optional<std::int64_t>, RemoteKeyboardError> getSpecialKey(const DataPacket& packet);
Result<std::optional<bool>, RemoteKeyboardError> getShiftFlag(const DataPacket& packet);
Result<std::optional<bool>, RemoteKeyboardError> getCtrlFlag(const DataPacket& packet);
Result<std::optional<bool>, RemoteKeyboardError> getAltFlag(const DataPacket& packet);

// "dx" or "dy" of a scroll: 0 unless the body holds "scroll".
Result<double, RemoteKeyboardError> getScrollDelta(const DataPacket& packet, const char* key);
Result<double, RemoteKeyboardError> getMouseDelta(const DataPacket& packet, const char* key);
// Of a presenter packet; 0 for any other packet or value.
double getPresenterDelta(const DataPacket& packet, const char* key);

// The answer to a request that asked for one: "isAck", the request's "key" and "specialKey",
// and the modifiers it set.
Result<DataPacket, RemoteKeyboardError> makeEcho(const DataPacket& request);

}  // namespace RemoteKeyboardPacket

}  // namespace orbilane
