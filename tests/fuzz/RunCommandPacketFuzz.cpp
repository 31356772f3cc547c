// A received line read as a run-command packet: the readers answer without throwing; a command
// list they give is exactly the parsed "commandList" text and an object of objects of strings;
// a key is the body's "key" string; and our own list, written and read back, is what we sent.

#include "Core/Packets/DataPacket.h"
#include "FuzzSupport.h"
#include "Services/RunCommand/RunCommandPacket.h"

#include <string_view>

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = DataPacket::fromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!packet) return 0;
    auto list = RunCommandPacket::getCommandList(*packet);
    auto key = RunCommandPacket::getRequestKey(*packet);
    auto wantsList = RunCommandPacket::isRequestingCommandList(*packet);
    if (packet->type != RunCommandPacket::listType) {
        FUZZ_CHECK(!list && list.error() == RunCommandError::wrongType);
    } else if (!list) {
        // Refused only when the text is no JSON object or array, or its tree would cost more
        // than its bound.
        FUZZ_CHECK(list.error() == RunCommandError::unreadableCommandList);
        auto parsed = parsePeerJson(packet->body.at("commandList").get<std::string>());
        FUZZ_CHECK(!parsed || !(parsed->is_object() || parsed->is_array()));
    }
    FUZZ_CHECK(bool(key) == (packet->type == RunCommandPacket::requestType));
    FUZZ_CHECK(bool(wantsList) == (packet->type == RunCommandPacket::requestType));

    if (key && *key) FUZZ_CHECK(packet->body.at("key") == Json(**key));
    if (wantsList && *wantsList) FUZZ_CHECK(packet->body.at("requestCommandList") == Json(true));
    if (!list || !*list) return 0;

    const Json& commands = **list;
    FUZZ_CHECK(commands.is_object());
    FUZZ_CHECK(parseJson(packet->body.at("commandList").get<std::string>()) == commands);
    std::vector<RunCommand> ours;
    for (const auto& [name, entry] : commands.items()) {
        FUZZ_CHECK(entry.is_object());
        for (const auto& value : entry) FUZZ_CHECK(value.is_string());
        ours.push_back({name, entry.value("name", ""), entry.value("command", "")});
    }
    // Our own list built from it goes out and reads back whole.
    const Json dict = RunCommandPacket::localCommandsToDict(ours);
    auto again = RunCommandPacket::getCommandList(RunCommandPacket::commandListPacket(dict));
    FUZZ_CHECK(again && *again && **again == dict);
    return 0;
}
