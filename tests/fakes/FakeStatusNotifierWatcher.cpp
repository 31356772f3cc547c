#include "FakeStatusNotifierWatcher.h"

#include <gtest/gtest.h>

#include <map>

namespace orbilane::testing {

namespace {

constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* menuInterface = "com.canonical.dbusmenu";
constexpr std::chrono::milliseconds callTimeout{5000};

// (ia{sv}av): id, properties, children (each a variant holding the same structure).
std::optional<DBusMenuNode> readNode(const DBusValue& value) {
    const auto& fields = value.items();
    if (value.type() != 'r' || fields.size() != 3) return std::nullopt;
    auto id = fields[0].get<std::int32_t>();
    auto properties = fields[1].get<std::map<std::string, DBusValue>>();
    if (!id || !properties) return std::nullopt;
    DBusMenuNode node;
    node.id = *id;
    for (const auto& [key, property] : *properties) {
        if (key == "type") node.type = property.get<std::string>().value_or("");
        if (key == "label") node.label = property.get<std::string>().value_or("");
        if (key == "enabled") node.enabled = property.get<bool>().value_or(true);
        if (key == "visible") node.visible = property.get<bool>().value_or(true);
        if (key == "toggle-state") node.toggleState = property.integer();
    }
    for (const auto& child : fields[2].items()) {
        const DBusValue* inner = child.inner();
        if (!inner) return std::nullopt;
        auto read = readNode(*inner);
        if (!read) return std::nullopt;
        node.children.push_back(std::move(*read));
    }
    return node;
}

}  // namespace

const DBusMenuNode* DBusMenuNode::find(const std::string& text) const {
    for (const auto& child : children) {
        if (child.label.find(text) != std::string::npos) return &child;
        if (const auto* below = child.find(text)) return below;
    }
    return nullptr;
}

std::vector<std::string> DBusMenuNode::labels() const {
    std::vector<std::string> result;
    for (const auto& child : children) result.push_back(child.type == "separator" ? "---" : child.label);
    return result;
}

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const std::string& address) : service_(address, name) {
    if (!service_.ready()) return;
    object_ = service_.add(
        path, {DBusInterface(name)
                   .method("RegisterStatusNotifierItem", "s", "",
                           [this](DBusMethodInvocation call) {
                               auto given = readDBusArgs<std::string>(call.args());
                               // An item names its bus name, or only its object path.
                               std::string item = given ? std::get<0>(*given) : std::string();
                               if (item.empty() || item.front() == '/') item = call.sender();
                               {
                                   std::lock_guard lock(mutex_);
                                   items_.push_back(item);
                               }
                               registered_.notify_all();
                               call.reply();
                               if (object_) object_->emitSignal(name, "StatusNotifierItemRegistered", {item});
                           })
                   .method("RegisterStatusNotifierHost", "s", "")
                   .property("RegisteredStatusNotifierItems", std::vector<std::string>{})
                   .property("IsStatusNotifierHostRegistered", true)
                   .property("ProtocolVersion", std::int32_t{0})
                   .signal("StatusNotifierItemRegistered", "s")
                   .signal("StatusNotifierItemUnregistered", "s")
                   .signal("StatusNotifierHostRegistered", "")});
    auto client = DBusConnection::openAddress(address);
    if (!client) {
        ADD_FAILURE() << "FakeStatusNotifierWatcher: cannot connect: " << client.error().describe();
        return;
    }
    client_ = std::move(client).value();
}

std::optional<std::string> FakeStatusNotifierWatcher::waitForItem(std::size_t index,
                                                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    if (!registered_.wait_for(lock, timeout, [&] { return items_.size() > index; })) return std::nullopt;
    return items_[index];
}

std::vector<std::string> FakeStatusNotifierWatcher::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::optional<std::string> FakeStatusNotifierWatcher::menuPath(const std::string& item) const {
    if (!client_) return std::nullopt;
    auto reply = client_->callSync(
        {item, itemPath, "org.freedesktop.DBus.Properties", "Get", {std::string(itemInterface), std::string("Menu")}},
        callTimeout);
    if (!reply) return std::nullopt;
    auto menu = readDBusArgs<DBusValue>(*reply);
    if (!menu) return std::nullopt;
    return std::get<0>(*menu).get<std::string>();
}

std::optional<DBusMenuNode> FakeStatusNotifierWatcher::menu(const std::string& item) const {
    auto path = menuPath(item);
    if (!path) return std::nullopt;
    if (!client_->callSync({item, *path, menuInterface, "AboutToShow", {std::int32_t{0}}}, callTimeout)) {
        return std::nullopt;
    }
    auto layout = client_->callSync(
        {item, *path, menuInterface, "GetLayout", {std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{}}},
        callTimeout);
    if (!layout || layout->size() < 2) return std::nullopt;
    return readNode((*layout)[1]);
}

bool FakeStatusNotifierWatcher::clickMenuItem(const std::string& item, std::int32_t id) const {
    auto path = menuPath(item);
    if (!path) return false;
    return client_
        ->callSync({item, *path, menuInterface, "Event",
                    {id, std::string("clicked"), DBusValue(DBusValue::variant(DBusValue(std::int32_t{0}))),
                     std::uint32_t{0}}},
                   callTimeout)
        .hasValue();
}

}  // namespace orbilane::testing
