#include "Services/RunCommand/RunCommandPacket.h"

#include "Core/Utils/Json.h"

namespace orbilane {

const char* toString(RunCommandError error) {
    switch (error) {
        case RunCommandError::wrongType: return "wrongType";
        case RunCommandError::invalidCommand: return "invalidCommand";
        case RunCommandError::unreadableCommandList: return "the command list is not a JSON object or array";
    }
    return "unknown";
}

namespace RunCommandPacket {

namespace {

const Json* member(const DataPacket& packet, const char* key) {
    if (!packet.body.is_object()) return nullptr;
    auto found = packet.body.find(key);
    return found == packet.body.end() ? nullptr : &*found;
}

bool isObjectOfStrings(const Json& value) {
    if (!value.is_object()) return false;
    for (const auto& item : value) {
        if (!item.is_string()) return false;
    }
    return true;
}

}  // namespace

Json localCommandsToDict(const std::vector<RunCommand>& commands) {
    Json dict = Json::object();
    for (const auto& command : commands) dict[command.uuid] = {{"name", command.name}, {"command", command.command}};
    return dict;
}

DataPacket commandListPacket(const Json& commandList) {
    return DataPacket(listType, Json{{"commandList", dumpJson(commandList).value_or("{}")}});
}

DataPacket requestCommandListPacket() { return DataPacket(requestType, Json{{"requestCommandList", true}}); }

DataPacket runRequestPacket(const std::string& key) { return DataPacket(requestType, Json{{"key", key}}); }

Result<std::optional<Json>, RunCommandError> getCommandList(const DataPacket& packet) {
    if (packet.type != listType) return unexpected(RunCommandError::wrongType);
    const Json* text = member(packet, "commandList");
    if (!text || !text->is_string()) return std::optional<Json>();
    auto parsed = parsePeerJson(text->get_ref<const std::string&>());
    if (!parsed || !(parsed->is_object() || parsed->is_array())) {
        return unexpected(RunCommandError::unreadableCommandList);
    }
    if (!parsed->is_object()) return std::optional<Json>();
    for (const auto& entry : *parsed) {
        if (!isObjectOfStrings(entry)) return std::optional<Json>();
    }
    return std::optional<Json>(std::move(*parsed));
}

Result<std::optional<std::string>, RunCommandError> getRequestKey(const DataPacket& packet) {
    if (packet.type != requestType) return unexpected(RunCommandError::wrongType);
    const Json* key = member(packet, "key");
    if (!key || !key->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(key->get<std::string>());
}

Result<bool, RunCommandError> isRequestingCommandList(const DataPacket& packet) {
    if (packet.type != requestType) return unexpected(RunCommandError::wrongType);
    const Json* flag = member(packet, "requestCommandList");
    return flag && flag->is_boolean() && flag->get<bool>();
}

}  // namespace RunCommandPacket

}  // namespace orbilane
