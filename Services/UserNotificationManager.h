#pragma once
// The presenter: the one delegate of the notification center. It asks for permission once,
// registers the fixed categories and, on demand, one dynamic category per layout of reply
// field and button titles, chooses how a notification is presented while one of our windows is
// active, and hands each response back to the service class named in the notification's user
// info, through a fixed table of handler names. Services post their notifications themselves.
// Main thread, except willPresent, which reads only the request.

#include "Platform/MainQueue.h"
#include "Platform/UserNotificationCenter.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

class Configuration;
class Device;
class DeviceManager;
class ServiceManager;

// What a handler gets besides the response: the program's long-lived objects.
struct UserNotificationContext {
    std::shared_ptr<Configuration> config;
    std::shared_ptr<ServiceManager> serviceManager;
    std::shared_ptr<DeviceManager> deviceManager;
    std::shared_ptr<UserNotificationCenter> center;
};

// What the presenter does with the notification once its handler has run.
enum class ActionDisposition {
    withdraw,  // the usual: a button or reply is done with the notification
    keep,      // the handler keeps (or has posted again) the notification
};

using UserNotificationActionHandler =
    std::function<ActionDisposition(const UserNotificationResponse&, const UserNotificationContext&)>;
// Handler names ("Orbilane.NotificationsService") to handlers.
using UserNotificationActionHandlers = std::map<std::string, UserNotificationActionHandler, std::less<>>;

// The program's handlers; a posting service writes its name here into the user info.
const UserNotificationActionHandlers& userNotificationActionHandlers();

class UserNotificationManager : public UserNotificationCenterDelegate,
                                public std::enable_shared_from_this<UserNotificationManager> {
    struct Passkey {};

public:
    // Dynamic categories kept; the oldest goes past it (its shown notifications keep their buttons).
    static constexpr std::size_t defaultMaxDynamicCategories = 256;

    // The user-info keys that steer the presenter and the mirroring service.
    enum class Property { actionHandlerClass, dontPresent, shouldMute, action1, action2, action3 };
    static const char* key(Property property);
    static std::optional<Property> property(std::string_view key);

    // The actions of dynamic categories.
    enum class ActionIdentifier { reply, action1, action2, action3, dismiss };
    static const char* toString(ActionIdentifier identifier);
    static std::optional<ActionIdentifier> actionIdentifier(std::string_view text);

    // The eight button layouts; their strings open a dynamic category's key.
    enum class CategoryIdentifier {
        noReply0Actions,
        noReply1Action,
        noReply2Actions,
        noReply3Actions,
        reply0Actions,
        reply1Action,
        reply2Actions,
        reply3Actions,
    };
    static const char* toString(CategoryIdentifier identifier);
    static std::optional<CategoryIdentifier> categoryIdentifier(std::string_view text);
    static CategoryIdentifier category(bool hasReply, long long actionCount);

    // The key of a dynamic category: the layout, a colon and the titles as a JSON array, so
    // that no title can make two lists read alike.
    static std::string categoryKey(bool hasReply, const std::vector<std::string>& titles);
    // "Dynamic." and the first 16 hex digits of the key's SHA-256.
    static std::string dynamicCategoryIdentifier(std::string_view key);
    // The fixed categories, in registration order.
    static std::vector<UserNotificationCategory> fixedCategories();

    // Becomes the center's delegate at once, then asks for permission and registers the fixed
    // categories in a job on the main queue.
    static std::shared_ptr<UserNotificationManager> create(
        std::shared_ptr<UserNotificationCenter> center, UserNotificationContext context,
        std::shared_ptr<MainQueue> queue = nullptr,
        const UserNotificationActionHandlers& handlers = userNotificationActionHandlers(),
        std::size_t maxDynamicCategories = defaultMaxDynamicCategories);
    UserNotificationManager(Passkey, std::shared_ptr<UserNotificationCenter> center, UserNotificationContext context,
                            std::shared_ptr<MainQueue> queue, UserNotificationActionHandlers handlers,
                            std::size_t maxDynamicCategories);

    // The category for a notification with (or without) a reply field and these button titles;
    // only the first three titles count.
    std::string getOrCreateCategory(bool hasReply, const std::vector<std::string>& actionTitles);
    std::size_t dynamicCategoryCount() const { return dynamicOrder_.size(); }

    // Runs the handler the notification names, then withdraws the notification unless the
    // response was a click or the handler keeps it.
    void handleAction(const UserNotificationResponse& response);

    // What a "not sent" notice calls a device: its name, else the stored name, else its id.
    static std::string deviceName(const std::string& deviceId, const std::shared_ptr<Device>& device,
                                  const UserNotificationContext& context);

    const UserNotificationContext& context() const { return context_; }
    const std::shared_ptr<UserNotificationCenter>& center() const { return center_; }

    // UserNotificationCenterDelegate
    PresentationOption willPresent(const UserNotificationRequest& request) override;
    void didReceive(const UserNotificationResponse& response) override;

private:
    void start();
    void registerNotificationCategories();
    void publishCategories();

    const std::shared_ptr<UserNotificationCenter> center_;
    const UserNotificationContext context_;
    const std::shared_ptr<MainQueue> queue_;
    const UserNotificationActionHandlers handlers_;
    const std::size_t maxDynamicCategories_;

    bool fixedRegistered_ = false;
    std::map<std::string, UserNotificationCategory> dynamic_;  // by category key
    std::deque<std::string> dynamicOrder_;                     // keys, oldest first
};

}  // namespace orbilane
