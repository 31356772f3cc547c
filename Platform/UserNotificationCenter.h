#pragma once
// The desktop's notification center as the program sees it: post a notification, withdraw one
// by identifier, list what is still delivered, register the button layouts (categories) that
// notifications refer to, and hear the user's responses. The programs back it with
// freedesktop notifications over D-Bus (FreedesktopNotificationCenter); tests with a simulated
// center. Calls are safe from any thread; completions and the delegate's responses run on the
// center's callback queue (the main queue).

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

enum class InterruptionLevel { passive, active, timeSensitive, critical };

// How urgently a notification asks for attention; each maps onto one interruption level.
enum class NotificationUrgency { passive = 0, active = 1, timeSensitive = 2 };

struct UserNotificationRequest {
    std::string identifier;
    std::string title;
    std::string subtitle;
    std::string body;
    std::string categoryIdentifier;
    nlohmann::json userInfo = nlohmann::json::object();
    bool defaultSound = false;
    InterruptionLevel interruptionLevel = InterruptionLevel::active;
    // An image file shown with the notification (read when it is posted).
    std::optional<std::filesystem::path> imagePath;

    void setUrgency(NotificationUrgency urgency);
};

// One button of a category, or a reply field (textInput).
struct UserNotificationAction {
    std::string identifier;
    std::string title;
    bool textInput = false;
    std::string textInputButtonTitle;
    std::string textInputPlaceholder;

    friend bool operator==(const UserNotificationAction&, const UserNotificationAction&) = default;
};

struct UserNotificationCategory {
    std::string identifier;
    std::vector<UserNotificationAction> actions;

    friend bool operator==(const UserNotificationCategory&, const UserNotificationCategory&) = default;
};

// A notification the center still shows (or keeps in its list).
struct DeliveredNotification {
    std::chrono::system_clock::time_point date;
    UserNotificationRequest request;
};

// The user's answer to a notification.
struct UserNotificationResponse {
    // A click on the notification itself.
    static constexpr const char* defaultActionIdentifier = "default";

    DeliveredNotification notification;
    std::string actionIdentifier;
    // What the user typed, for a reply field.
    std::optional<std::string> userText;

    const std::string& identifier() const { return notification.request.identifier; }
    const nlohmann::json& userInfo() const { return notification.request.userInfo; }
};

// What to do with a notification that arrives while one of our windows is active.
enum class PresentationOption {
    none,                // not shown (kept in the delivered list)
    listAndBanner,       // shown without sound
    soundListAndBanner,  // shown with the sound its request asks for
};

class UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate() = default;
    // May run on any thread; reads only the request.
    virtual PresentationOption willPresent(const UserNotificationRequest& request) = 0;
    // On the callback queue.
    virtual void didReceive(const UserNotificationResponse& response) = 0;
};

struct UserNotificationError {
    std::string message;
};

class UserNotificationCenter {
public:
    using AddCompletion = std::function<void(std::optional<UserNotificationError>)>;

    virtual ~UserNotificationCenter() = default;

    // Shows the request now; a request with the identifier of a shown notification replaces
    // it. The completion, when given, says whether the center took it.
    virtual void add(const UserNotificationRequest& request, AddCompletion completion) = 0;
    void add(const UserNotificationRequest& request) { add(request, nullptr); }

    // Whether the user lets us post; the answer arrives once.
    virtual void requestAuthorization(std::function<void(bool granted, std::optional<UserNotificationError>)> done) = 0;
    // Replaces the registered categories.
    virtual void setNotificationCategories(std::vector<UserNotificationCategory> categories) = 0;
    virtual void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) = 0;

    // The clock a delivered notification's date is read on.
    virtual std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now(); }
    // What is still delivered, oldest first.
    virtual void getDeliveredNotifications(std::function<void(std::vector<DeliveredNotification>)> done) = 0;
    // Requests not shown yet with these identifiers are dropped.
    virtual void removePendingNotificationRequests(const std::vector<std::string>& identifiers) = 0;
    virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers) = 0;
    virtual void removeAllPendingNotificationRequests() = 0;
    virtual void removeAllDeliveredNotifications() = 0;

    // Withdraws the pending request and the delivered notification of one identifier.
    void removeNotification(const std::string& identifier) {
        removePendingNotificationRequests({identifier});
        removeDeliveredNotifications({identifier});
    }
};

}  // namespace orbilane
