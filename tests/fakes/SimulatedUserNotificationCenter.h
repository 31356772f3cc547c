#pragma once
// A notification center in memory: it keeps every request posted, in order, a delivered list
// dated by the main queue's clock, the categories and the delegate, asks the delegate how to
// present while "one of our windows" is active, and lets a test answer as the user would
// (click, button, typed reply) or make posts fail. Completions and responses run on the
// main queue, as the real center's do, or at once when no queue is installed.

#include "Platform/MainQueue.h"
#include "Platform/UserNotificationCenter.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane::testing {

class SimulatedUserNotificationCenter final : public UserNotificationCenter {
public:
    using UserNotificationCenter::add;

    void add(const UserNotificationRequest& request, AddCompletion completion) override;
    void requestAuthorization(std::function<void(bool, std::optional<UserNotificationError>)> done) override;
    void setNotificationCategories(std::vector<UserNotificationCategory> categories) override;
    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) override { delegate_ = std::move(delegate); }
    std::chrono::system_clock::time_point now() const override;
    void getDeliveredNotifications(std::function<void(std::vector<DeliveredNotification>)> done) override;
    void removePendingNotificationRequests(const std::vector<std::string>& identifiers) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
    void removeAllPendingNotificationRequests() override;
    void removeAllDeliveredNotifications() override;

    // ---- What happened

    // Every request posted, in order (failed ones too).
    std::vector<UserNotificationRequest> requests;
    // Every identifier handed to a removal, pending or delivered, in order.
    std::vector<std::string> removedDelivered;
    std::vector<std::string> removedPending;
    int removeAllDeliveredCalls = 0;
    int removeAllPendingCalls = 0;
    // Each registration of categories, in order.
    std::vector<std::vector<UserNotificationCategory>> categoryRegistrations;
    // The presentation the delegate chose for each post made while active.
    std::vector<std::pair<std::string, PresentationOption>> presentations;

    bool isDelivered(const std::string& identifier) const { return delivered_.count(identifier) > 0; }
    std::optional<DeliveredNotification> delivered(const std::string& identifier) const;
    std::vector<std::string> deliveredIdentifiers() const;
    const UserNotificationCategory* category(const std::string& identifier) const;
    std::shared_ptr<UserNotificationCenterDelegate> delegate() const { return delegate_.lock(); }

    // ---- What the test sets

    // The answer to requestAuthorization: granted, or an error.
    bool grantAuthorization = true;
    std::optional<UserNotificationError> authorizationError;
    // Posts fail with this error while set.
    std::optional<UserNotificationError> failPosts;
    // "One of our windows is active": the delegate chooses the presentation.
    bool applicationActive = false;
    // Puts a notification on the list as a previous run of the program would have left it.
    void deliver(const UserNotificationRequest& request);

    // The user answers a delivered notification (a click: the default action). False when it
    // is not delivered.
    bool respond(const std::string& identifier, const std::string& actionIdentifier,
                 std::optional<std::string> text = std::nullopt);
    // The user closes a notification.
    void dismiss(const std::string& identifier) { delivered_.erase(identifier); }

private:
    void run(std::function<void()> fn) const;

    std::weak_ptr<UserNotificationCenterDelegate> delegate_;
    std::vector<UserNotificationCategory> categories_;
    std::map<std::string, std::pair<std::uint64_t, DeliveredNotification>> delivered_;
    std::uint64_t nextOrder_ = 1;
};

}  // namespace orbilane::testing
