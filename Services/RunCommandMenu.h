#pragma once
// The menu of a device's own commands as a plain model, so that it can be built and checked
// without a display; the user interface shows it as a submenu.

#include <string>
#include <vector>

namespace orbilane {

struct RunCommandMenuItem {
    std::string title;
    bool enabled = true;
    // What choosing the item asks the device to run; empty for an item without action.
    std::string key;
    std::string deviceId;

    bool hasAction() const { return enabled && !key.empty(); }
    friend bool operator==(const RunCommandMenuItem&, const RunCommandMenuItem&) = default;
};

struct RunCommandMenu {
    static constexpr const char* defaultTitle = "Run Commands";
    static constexpr const char* noCommandsTitle = "No commands configured";

    std::string title = defaultTitle;
    std::vector<RunCommandMenuItem> items;
};

}  // namespace orbilane
