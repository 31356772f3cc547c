#pragma once
// The desktop's tray host as a program sees it on the session bus: org.kde.StatusNotifierWatcher
// with a host registered, so that Qt's tray icon registers a StatusNotifierItem with it. The test
// then reads the item's menu over com.canonical.dbusmenu and clicks its items, as a panel would.
//
//     FakeStatusNotifierWatcher watcher(bus.address());
//     auto item = watcher.waitForItem();            // "org.kde.StatusNotifierItem-<pid>-1"
//     auto menu = watcher.menu(*item);              // AboutToShow, then GetLayout
//     watcher.clickMenuItem(*item, menu->find("Quit Orbilane")->id);

#include "FakeDBusService.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbilane::testing {

// One entry of a dbusmenu layout.
struct DBusMenuNode {
    std::int32_t id = 0;
    std::string type;   // "separator", or empty for a plain item
    std::string label;  // with the menu's mnemonic mark as "_"
    bool enabled = true;
    bool visible = true;
    std::optional<std::int64_t> toggleState;
    std::vector<DBusMenuNode> children;

    // The first entry below this one whose label contains `text`.
    const DBusMenuNode* find(const std::string& text) const;
    // Labels of the direct children, separators as "---".
    std::vector<std::string> labels() const;
};

class FakeStatusNotifierWatcher {
public:
    static constexpr const char* name = "org.kde.StatusNotifierWatcher";
    static constexpr const char* path = "/StatusNotifierWatcher";

    explicit FakeStatusNotifierWatcher(const std::string& address);

    bool ready() const { return service_.ready() && object_ != nullptr; }

    // The bus name of the `index`th item registered (0 for the first), once it is.
    std::optional<std::string> waitForItem(std::size_t index = 0,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::vector<std::string> items() const;

    // The item's whole menu as a panel sees it when opening it: AboutToShow on the root, then
    // GetLayout. None when the item does not answer.
    std::optional<DBusMenuNode> menu(const std::string& item) const;
    // A click on a menu entry; false when the item does not take it.
    bool clickMenuItem(const std::string& item, std::int32_t id) const;

private:
    std::optional<std::string> menuPath(const std::string& item) const;

    FakeDBusService service_;
    std::shared_ptr<DBusExportedObject> object_;
    std::shared_ptr<DBusConnection> client_;
    mutable std::mutex mutex_;
    mutable std::condition_variable registered_;
    std::vector<std::string> items_;
};

}  // namespace orbilane::testing
