#include "FakeNotificationServer.h"

#include <algorithm>
#include <future>

namespace orbilane::testing {

namespace {
constexpr const char* path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";
}  // namespace

std::optional<std::string> FakeNotificationServer::Notification::actionLabel(const std::string& key) const {
    for (std::size_t i = 0; i + 1 < actions.size(); i += 2) {
        if (actions[i] == key) return actions[i + 1];
    }
    return std::nullopt;
}

std::optional<DBusValue> FakeNotificationServer::Notification::hint(const std::string& name) const {
    auto found = hints.find(name);
    if (found == hints.end()) return std::nullopt;
    return found->second;
}

FakeNotificationServer::FakeNotificationServer(const std::string& busAddress, std::vector<std::string> capabilities)
    : capabilities_(std::move(capabilities)), service_(busAddress, interface) {
    if (!service_.ready()) return;
    object_ = service_.add(
        path, {DBusInterface(interface)
                   .method("GetCapabilities", "", "as",
                           [this](DBusMethodInvocation call) {
                               {
                                   std::lock_guard lock(mutex_);
                                   ++capabilityQueries_;
                               }
                               call.reply({DBusValue(capabilities_)});
                           })
                   .method("Notify", "susssasa{sv}i", "u", [this](DBusMethodInvocation call) { notify(std::move(call)); })
                   .method("CloseNotification", "u", "",
                           [this](DBusMethodInvocation call) { closeNotification(std::move(call)); })
                   .method("GetServerInformation", "", "ssss",
                           [](DBusMethodInvocation call) {
                               call.reply({DBusValue("fake"), DBusValue("orbilane tests"), DBusValue("1.0"),
                                           DBusValue("1.2")});
                           })
                   .signal("ActionInvoked", "us")
                   .signal("NotificationReplied", "us")
                   .signal("NotificationClosed", "uu")});
}

void FakeNotificationServer::notify(DBusMethodInvocation call) {
    auto args = readDBusArgs<std::string, std::uint32_t, std::string, std::string, std::string, std::vector<std::string>,
                             DBusProperties, std::int32_t>(call.args());
    if (!args) {
        call.fail({DBusError::invalidArgs, "Notify takes susssasa{sv}i"});
        return;
    }
    Notification notification;
    std::tie(notification.appName, notification.replacesId, notification.appIcon, notification.summary,
             notification.body, notification.actions, notification.hints, notification.expireTimeout) = std::move(*args);
    {
        std::lock_guard lock(mutex_);
        notification.id = notification.replacesId != 0 && open_.count(notification.replacesId) ? notification.replacesId
                                                                                                : nextId_++;
        open_[notification.id] = notification;
        notifies_.push_back(notification);
        returned_.push_back(false);
    }
    changed_.notify_all();
    call.reply({DBusValue(notification.id)});
}

void FakeNotificationServer::closeNotification(DBusMethodInvocation call) {
    auto args = readDBusArgs<std::uint32_t>(call.args());
    if (!args) {
        call.fail({DBusError::invalidArgs, "CloseNotification takes u"});
        return;
    }
    const std::uint32_t id = std::get<0>(*args);
    bool wasOpen = false;
    {
        std::lock_guard lock(mutex_);
        closeCalls_.push_back(id);
        wasOpen = open_.erase(id) > 0;
    }
    changed_.notify_all();
    call.reply();
    if (wasOpen) emit("NotificationClosed", {DBusValue(id), DBusValue(std::uint32_t{3})});
}

void FakeNotificationServer::emit(const std::string& member, std::vector<DBusValue> args) {
    if (!object_) return;
    object_->emitSignal(interface, member, std::move(args));
    // From a test's thread: the signal is on its way before whatever the test does next, as a
    // real server's would be, so a later call's answer cannot overtake it.
    if (service_.connection().isBusThread()) return;
    auto sent = std::make_shared<std::promise<void>>();
    service_.connection().post([sent] { sent->set_value(); });
    sent->get_future().wait_for(std::chrono::seconds(5));
}

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::notifies() const {
    std::lock_guard lock(mutex_);
    return notifies_;
}

std::vector<std::uint32_t> FakeNotificationServer::closeCalls() const {
    std::lock_guard lock(mutex_);
    return closeCalls_;
}

int FakeNotificationServer::capabilityQueries() const {
    std::lock_guard lock(mutex_);
    return capabilityQueries_;
}

std::optional<FakeNotificationServer::Notification> FakeNotificationServer::open(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto found = open_.find(id);
    if (found == open_.end()) return std::nullopt;
    return found->second;
}

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::openNotifications() const {
    std::lock_guard lock(mutex_);
    std::vector<Notification> list;
    for (const auto& [id, notification] : open_) list.push_back(notification);
    return list;
}

std::optional<FakeNotificationServer::Notification> FakeNotificationServer::waitForNotify(
    const Predicate& predicate, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Notification> found;
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = 0; i < notifies_.size(); ++i) {
            if (returned_[i] || (predicate && !predicate(notifies_[i]))) continue;
            returned_[i] = true;
            found = notifies_[i];
            return true;
        }
        return false;
    });
    return found;
}

bool FakeNotificationServer::waitForClose(std::uint32_t id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::find(closeCalls_.begin(), closeCalls_.end(), id) != closeCalls_.end();
    });
}

void FakeNotificationServer::invokeAction(std::uint32_t id, const std::string& key) {
    emit("ActionInvoked", {DBusValue(id), DBusValue(key)});
    if (closeOnAction) close(id, 2);
}

void FakeNotificationServer::reply(std::uint32_t id, const std::string& text) {
    emit("NotificationReplied", {DBusValue(id), DBusValue(text)});
    if (closeOnAction) close(id, 2);
}

void FakeNotificationServer::close(std::uint32_t id, std::uint32_t reason) {
    {
        std::lock_guard lock(mutex_);
        open_.erase(id);
    }
    changed_.notify_all();
    emit("NotificationClosed", {DBusValue(id), DBusValue(reason)});
}

}  // namespace orbilane::testing
