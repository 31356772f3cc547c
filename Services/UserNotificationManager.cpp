#include "Services/UserNotificationManager.h"

#include "Core/Configuration/Configuration.h"
#include "Core/Devices/Device.h"
#include "Core/Devices/ServiceManager.h"
#include "Core/Utils/Json.h"
#include "Platform/Log.h"

#include <algorithm>
#include <array>

namespace orbilane {

namespace {

constexpr std::array propertyKeys = {
    "org.zentrovia.usernotificationmanager.actionhandlerclass", "org.zentrovia.usernotificationmanager.dontPresent",
    "org.zentrovia.usernotificationmanager.shouldMute",         "org.zentrovia.usernotificationmanager.action1",
    "org.zentrovia.usernotificationmanager.action2",            "org.zentrovia.usernotificationmanager.action3",
};
constexpr std::array actionIdentifiers = {"Reply", "action_1", "action_2", "action_3", "Dismiss"};
constexpr std::array categoryIdentifiers = {
    "NoReply_0Actions", "NoReply_1Action", "NoReply_2Actions", "NoReply_3Actions",
    "Reply_0Actions",   "Reply_1Action",   "Reply_2Actions",   "Reply_3Actions",
};

constexpr const char* replyButtonTitle = "Send";
constexpr const char* replyPlaceholder = "Your message here...";

template <class Enum, std::size_t N>
std::optional<Enum> fromString(const std::array<const char*, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

UserNotificationAction plainAction(std::string identifier, std::string title) {
    return {std::move(identifier), std::move(title), false, "", ""};
}

UserNotificationAction textAction(std::string identifier, std::string title) {
    return {std::move(identifier), std::move(title), true, replyButtonTitle, replyPlaceholder};
}

// A JSON Boolean or number that reads true; anything else (a string "true" too) does not.
bool flag(const Json& userInfo, const char* key) {
    if (!userInfo.is_object()) return false;
    auto found = userInfo.find(key);
    if (found == userInfo.end()) return false;
    return jsonFlag(*found).value_or(false);
}

}  // namespace

const char* UserNotificationManager::key(Property property) { return propertyKeys[static_cast<std::size_t>(property)]; }

std::string UserNotificationManager::deviceName(const std::string& deviceId, const std::shared_ptr<Device>& device,
                                                const UserNotificationContext& context) {
    if (device && !device->name().empty()) return device->name();
    if (context.config) {
        const std::string stored = context.config->deviceConfig(deviceId)->name();
        if (!stored.empty()) return stored;
    }
    return deviceId;
}

std::optional<UserNotificationManager::Property> UserNotificationManager::property(std::string_view key) {
    return fromString<Property>(propertyKeys, key);
}

const char* UserNotificationManager::toString(ActionIdentifier identifier) {
    return actionIdentifiers[static_cast<std::size_t>(identifier)];
}

std::optional<UserNotificationManager::ActionIdentifier> UserNotificationManager::actionIdentifier(std::string_view text) {
    return fromString<ActionIdentifier>(actionIdentifiers, text);
}

const char* UserNotificationManager::toString(CategoryIdentifier identifier) {
    return categoryIdentifiers[static_cast<std::size_t>(identifier)];
}

std::optional<UserNotificationManager::CategoryIdentifier> UserNotificationManager::categoryIdentifier(
    std::string_view text) {
    return fromString<CategoryIdentifier>(categoryIdentifiers, text);
}

UserNotificationManager::CategoryIdentifier UserNotificationManager::category(bool hasReply, long long actionCount) {
    const long long count = std::clamp<long long>(actionCount, 0, 3);
    return static_cast<CategoryIdentifier>((hasReply ? 4 : 0) + count);
}

std::string UserNotificationManager::categoryKey(bool hasReply, const std::vector<std::string>& titles) {
    const auto kept = std::min<std::size_t>(titles.size(), 3);
    const Json list(std::vector<std::string>(titles.begin(), titles.begin() + static_cast<std::ptrdiff_t>(kept)));
    return std::string(toString(category(hasReply, static_cast<long long>(kept)))) + ":" +
           list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string UserNotificationManager::dynamicCategoryIdentifier(std::string_view key) {
    return "Dynamic." + StableHashing::sha256(key).substr(0, 16);
}

std::vector<UserNotificationCategory> UserNotificationManager::fixedCategories() {
    return {
        {"IncomingCall", {plainAction("mutecall", "Mute")}},
        {"SMSReceived", {textAction("reply", "Reply")}},
        {"DownloadFinished", {plainAction("openfile", "Open")}},
    };
}

std::shared_ptr<UserNotificationManager> UserNotificationManager::create(std::shared_ptr<UserNotificationCenter> center,
                                                                         UserNotificationContext context,
                                                                         std::shared_ptr<MainQueue> queue,
                                                                         const UserNotificationActionHandlers& handlers,
                                                                         std::size_t maxDynamicCategories) {
    auto manager = std::make_shared<UserNotificationManager>(Passkey{}, std::move(center), std::move(context),
                                                             queue ? std::move(queue) : MainQueue::main(), handlers,
                                                             maxDynamicCategories);
    manager->start();
    return manager;
}

UserNotificationManager::UserNotificationManager(Passkey, std::shared_ptr<UserNotificationCenter> center,
                                                 UserNotificationContext context, std::shared_ptr<MainQueue> queue,
                                                 UserNotificationActionHandlers handlers,
                                                 std::size_t maxDynamicCategories)
    : center_(std::move(center)),
      context_(std::move(context)),
      queue_(std::move(queue)),
      handlers_(std::move(handlers)),
      maxDynamicCategories_(std::max<std::size_t>(maxDynamicCategories, 1)) {}

void UserNotificationManager::start() {
    center_->setDelegate(weak_from_this());
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->center_->requestAuthorization([weak](bool granted, std::optional<UserNotificationError> error) {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                Logger::services().notice("Notification authorization error: {}", error->message);
            } else if (granted) {
                // What every start gets: worth a line only when looking for trouble.
                Logger::services().debug("Authorized to send notifications");
            } else {
                Logger::services().notice("Not authorized to send notifications");
            }
            self->registerNotificationCategories();
        });
    });
}

void UserNotificationManager::registerNotificationCategories() {
    fixedRegistered_ = true;
    publishCategories();
}

void UserNotificationManager::publishCategories() {
    std::vector<UserNotificationCategory> categories;
    if (fixedRegistered_) categories = fixedCategories();
    for (const auto& key : dynamicOrder_) categories.push_back(dynamic_.at(key));
    center_->setNotificationCategories(std::move(categories));
}

std::string UserNotificationManager::getOrCreateCategory(bool hasReply, const std::vector<std::string>& actionTitles) {
    const std::vector<std::string> titles(actionTitles.begin(),
                                          actionTitles.begin() + static_cast<std::ptrdiff_t>(
                                                                     std::min<std::size_t>(actionTitles.size(), 3)));
    const std::string key = categoryKey(hasReply, titles);
    if (auto found = dynamic_.find(key); found != dynamic_.end()) return found->second.identifier;

    UserNotificationCategory made{dynamicCategoryIdentifier(key), {}};
    if (hasReply) made.actions.push_back(textAction(toString(ActionIdentifier::reply), "Reply"));
    for (std::size_t i = 0; i < titles.size(); ++i) {
        made.actions.push_back(plainAction(toString(static_cast<ActionIdentifier>(i + 1)), titles[i]));
    }
    made.actions.push_back(plainAction(toString(ActionIdentifier::dismiss), "Dismiss"));
    dynamic_.emplace(key, made);
    dynamicOrder_.push_back(key);
    while (dynamicOrder_.size() > maxDynamicCategories_) {
        dynamic_.erase(dynamicOrder_.front());
        dynamicOrder_.pop_front();
    }
    publishCategories();
    return made.identifier;
}

PresentationOption UserNotificationManager::willPresent(const UserNotificationRequest& request) {
    if (flag(request.userInfo, key(Property::dontPresent))) return PresentationOption::none;
    if (flag(request.userInfo, key(Property::shouldMute))) return PresentationOption::listAndBanner;
    return PresentationOption::soundListAndBanner;
}

void UserNotificationManager::didReceive(const UserNotificationResponse& response) {
    queue_->post([weak = weak_from_this(), response] {
        if (auto self = weak.lock()) self->handleAction(response);
    });
}

void UserNotificationManager::handleAction(const UserNotificationResponse& response) {
    const Json& userInfo = response.userInfo();
    const auto name = userInfo.is_object() ? userInfo.find(key(Property::actionHandlerClass)) : userInfo.end();
    if (!userInfo.is_object() || name == userInfo.end() || !name->is_string()) {
        Logger::services().notice("No action handler class specified in notification userInfo");
        return;
    }
    const auto handler = handlers_.find(name->get<std::string>());
    if (handler == handlers_.end() || !handler->second) {
        Logger::services().notice("Could not find handler class: {}", name->get<std::string>());
        return;
    }
    const ActionDisposition disposition = handler->second(response, context_);
    if (response.actionIdentifier == UserNotificationResponse::defaultActionIdentifier) return;
    if (disposition == ActionDisposition::keep) return;
    center_->removeDeliveredNotifications({response.identifier()});
}

}  // namespace orbilane
