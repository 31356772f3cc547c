#include "SimulatedUserNotificationCenter.h"

#include <algorithm>

namespace orbilane::testing {

namespace {

std::chrono::system_clock::time_point dateNow() {
    // The main queue's clock moves in virtual time in tests; the date follows it.
    if (auto queue = MainQueue::main()) {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            queue->now().time_since_epoch()));
    }
    return std::chrono::system_clock::now();
}

}  // namespace

std::chrono::system_clock::time_point SimulatedUserNotificationCenter::now() const { return dateNow(); }

void SimulatedUserNotificationCenter::run(std::function<void()> fn) const {
    if (auto queue = MainQueue::main()) {
        queue->post(std::move(fn));
    } else {
        fn();
    }
}

void SimulatedUserNotificationCenter::add(const UserNotificationRequest& request, AddCompletion completion) {
    requests.push_back(request);
    std::optional<UserNotificationError> error = failPosts;
    if (!error) {
        if (applicationActive) {
            if (auto delegate = delegate_.lock()) presentations.emplace_back(request.identifier, delegate->willPresent(request));
        }
        deliver(request);
    }
    if (completion) run([completion = std::move(completion), error] { completion(error); });
}

void SimulatedUserNotificationCenter::deliver(const UserNotificationRequest& request) {
    delivered_[request.identifier] = {nextOrder_++, DeliveredNotification{dateNow(), request}};
}

void SimulatedUserNotificationCenter::requestAuthorization(
    std::function<void(bool, std::optional<UserNotificationError>)> done) {
    run([done = std::move(done), granted = grantAuthorization, error = authorizationError] { done(granted, error); });
}

void SimulatedUserNotificationCenter::setNotificationCategories(std::vector<UserNotificationCategory> categories) {
    categoryRegistrations.push_back(categories);
    categories_ = std::move(categories);
}

void SimulatedUserNotificationCenter::getDeliveredNotifications(
    std::function<void(std::vector<DeliveredNotification>)> done) {
    std::vector<std::pair<std::uint64_t, DeliveredNotification>> ordered;
    for (const auto& [identifier, entry] : delivered_) ordered.push_back(entry);
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DeliveredNotification> list;
    for (auto& entry : ordered) list.push_back(std::move(entry.second));
    run([done = std::move(done), list = std::move(list)] { done(list); });
}

void SimulatedUserNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>& identifiers) {
    removedPending.insert(removedPending.end(), identifiers.begin(), identifiers.end());
}

void SimulatedUserNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    removedDelivered.insert(removedDelivered.end(), identifiers.begin(), identifiers.end());
    for (const auto& identifier : identifiers) delivered_.erase(identifier);
}

void SimulatedUserNotificationCenter::removeAllPendingNotificationRequests() { ++removeAllPendingCalls; }

void SimulatedUserNotificationCenter::removeAllDeliveredNotifications() {
    ++removeAllDeliveredCalls;
    delivered_.clear();
}

std::optional<DeliveredNotification> SimulatedUserNotificationCenter::delivered(const std::string& identifier) const {
    auto found = delivered_.find(identifier);
    if (found == delivered_.end()) return std::nullopt;
    return found->second.second;
}

std::vector<std::string> SimulatedUserNotificationCenter::deliveredIdentifiers() const {
    std::vector<std::string> identifiers;
    for (const auto& [identifier, entry] : delivered_) identifiers.push_back(identifier);
    return identifiers;
}

const UserNotificationCategory* SimulatedUserNotificationCenter::category(const std::string& identifier) const {
    auto found = std::find_if(categories_.begin(), categories_.end(),
                              [&](const UserNotificationCategory& c) { return c.identifier == identifier; });
    return found == categories_.end() ? nullptr : &*found;
}

bool SimulatedUserNotificationCenter::respond(const std::string& identifier, const std::string& actionIdentifier,
                                              std::optional<std::string> text) {
    auto notification = delivered(identifier);
    auto delegate = delegate_.lock();
    if (!notification || !delegate) return false;
    delegate->didReceive({*notification, actionIdentifier, std::move(text)});
    return true;
}

}  // namespace orbilane::testing
