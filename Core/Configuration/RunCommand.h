#pragma once
// One locally defined command that a paired device may ask us to run.

#include <nlohmann/json.hpp>

#include <string>

namespace orbilane {

struct RunCommand {
    std::string uuid;
    std::string name;
    std::string command;

    friend bool operator==(const RunCommand&, const RunCommand&) = default;
};

// {"uuid", "name", "command"}, all strings; any other shape fails to decode.
inline void to_json(nlohmann::json& j, const RunCommand& c) {
    j = nlohmann::json{{"uuid", c.uuid}, {"name", c.name}, {"command", c.command}};
}

inline void from_json(const nlohmann::json& j, RunCommand& c) {
    j.at("uuid").get_to(c.uuid);
    j.at("name").get_to(c.name);
    j.at("command").get_to(c.command);
}

}  // namespace orbilane
