#pragma once
// "kdeconnect.runcommand" {"commandList": JSON text of {key: {"name", "command"}}} and
// "kdeconnect.runcommand.request" {"requestCommandList": true} or {"key": key}, both ways.

#include "Core/Configuration/RunCommand.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Result.h"

#include <optional>
#include <string>
#include <vector>

namespace orbilane {

// `invalidCommand` is never raised; it is kept for the wire-compatible error set.
enum class RunCommandError { wrongType, invalidCommand, unreadableCommandList };

const char* toString(RunCommandError error);

namespace RunCommandPacket {

inline constexpr const char* listType = "kdeconnect.runcommand";
inline constexpr const char* requestType = "kdeconnect.runcommand.request";

// Our own list as sent: each uuid to {"name", "command"}; a later command with the same uuid
// replaces an earlier one.
Json localCommandsToDict(const std::vector<RunCommand>& commands);
// The list packet; "{}" goes out when the dictionary cannot be written.
DataPacket commandListPacket(const Json& commandList);
DataPacket requestCommandListPacket();
DataPacket runRequestPacket(const std::string& key);

// The peer's list: an object whose every value is an object of strings, with all its members.
// None when "commandList" is missing, not a string, or parses to another shape;
// `unreadableCommandList` when the text is not a JSON object or array (or nests too deep).
Result<std::optional<Json>, RunCommandError> getCommandList(const DataPacket& packet);
// The string under "key"; none when missing or not a string.
Result<std::optional<std::string>, RunCommandError> getRequestKey(const DataPacket& packet);
// True only for a "requestCommandList" that is the Boolean true.
Result<bool, RunCommandError> isRequestingCommandList(const DataPacket& packet);

}  // namespace RunCommandPacket

}  // namespace orbilane
