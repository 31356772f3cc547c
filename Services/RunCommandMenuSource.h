#pragma once
// What a device menu shows of the run-command service: the commands the device offers to run.
// The run-command service implements it.

#include "Services/RunCommandMenu.h"

#include <string>
#include <vector>

namespace orbilane {

struct PeerRunCommand {
    std::string key;
    std::string name;
};

class RunCommandMenuSource {
public:
    // The id of the action that stands for the run-command submenu.
    static constexpr int runCommandActionId = 1;

    virtual ~RunCommandMenuSource() = default;
    virtual std::vector<PeerRunCommand> remoteCommands(const std::string& deviceId) const = 0;
    virtual void runRemoteCommand(const std::string& deviceId, const std::string& key) = 0;

    // The device's command submenu. By default one item per remote command, or the disabled
    // "No commands configured" when there is none.
    virtual RunCommandMenu commandMenu(const std::string& deviceId) const {
        RunCommandMenu menu;
        for (auto& command : remoteCommands(deviceId)) {
            menu.items.push_back({std::move(command.name), true, std::move(command.key), deviceId});
        }
        if (menu.items.empty()) menu.items.push_back({RunCommandMenu::noCommandsTitle, false, "", deviceId});
        return menu;
    }
};

}  // namespace orbilane
