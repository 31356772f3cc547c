#pragma once
// A desktop notification server for tests: org.freedesktop.Notifications on a test's own
// session bus (PrivateDBus), in the test process. It advertises the capabilities it is given,
// records every Notify and CloseNotification, keeps what is open, and emits ActionInvoked,
// NotificationReplied and NotificationClosed when the test says so, as a user's click, typed
// reply or dismissal would.
//
//     PrivateDBus bus;
//     FakeNotificationServer server(bus.address(), {"actions", "body", "inline-reply"});
//     auto shown = server.waitForNotify([](const auto& n) { return n.summary == "Chat | Pixel"; });
//     server.invokeAction(shown->id, "action_1");

#include "FakeDBusService.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbilane::testing {

class FakeNotificationServer {
public:
    struct Notification {
        std::uint32_t id = 0;
        std::string appName;
        std::uint32_t replacesId = 0;
        std::string appIcon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;  // key, label, key, label, ...
        DBusProperties hints;
        std::int32_t expireTimeout = -1;

        // The label of an action key; none when the notification has no such action.
        std::optional<std::string> actionLabel(const std::string& key) const;
        std::optional<DBusValue> hint(const std::string& name) const;
    };
    using Predicate = std::function<bool(const Notification&)>;
    static constexpr std::chrono::milliseconds defaultTimeout{10000};

    explicit FakeNotificationServer(const std::string& busAddress,
                                    std::vector<std::string> capabilities = {"actions", "body"});
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    bool ready() const { return service_.ready() && object_ != nullptr; }
    // The server leaves the bus.
    void disconnect() { service_.disconnect(); }

    // Every Notify, in order.
    std::vector<Notification> notifies() const;
    // Every id handed to CloseNotification, in order.
    std::vector<std::uint32_t> closeCalls() const;
    int capabilityQueries() const;
    // What is open now: posted, and not closed by a call or by the test.
    std::optional<Notification> open(std::uint32_t id) const;
    std::vector<Notification> openNotifications() const;

    // The first Notify (made before or during the wait) that matches and no earlier wait returned.
    std::optional<Notification> waitForNotify(const Predicate& predicate = nullptr,
                                              std::chrono::milliseconds timeout = defaultTimeout);
    // True once CloseNotification came for `id`.
    bool waitForClose(std::uint32_t id, std::chrono::milliseconds timeout = defaultTimeout);

    // As the user would: a button (or "default", a click), a typed inline reply, a dismissal.
    // The notification closes with reason 2 after an action when closeOnAction is set.
    void invokeAction(std::uint32_t id, const std::string& key);
    void reply(std::uint32_t id, const std::string& text);
    // Emits NotificationClosed with `reason` (1 expired, 2 dismissed, 3 closed by call).
    void close(std::uint32_t id, std::uint32_t reason);

    bool closeOnAction = true;

private:
    void notify(DBusMethodInvocation call);
    void closeNotification(DBusMethodInvocation call);
    void emit(const std::string& member, std::vector<DBusValue> args);

    const std::vector<std::string> capabilities_;
    FakeDBusService service_;
    std::shared_ptr<DBusExportedObject> object_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Notification> notifies_;
    std::vector<bool> returned_;
    std::vector<std::uint32_t> closeCalls_;
    std::map<std::uint32_t, Notification> open_;
    std::uint32_t nextId_ = 1;
    int capabilityQueries_ = 0;
};

}  // namespace orbilane::testing
