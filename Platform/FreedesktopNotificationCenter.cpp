#include "Platform/FreedesktopNotificationCenter.h"

#include "Platform/Log.h"
#include "Platform/SerialQueue.h"

#include <algorithm>

namespace orbilane {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view ellipsis = "\xE2\x80\xA6";     // U+2026

// The length of the UTF-8 sequence that starts with `lead`; 0 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

std::uint8_t urgencyByte(InterruptionLevel level) {
    switch (level) {
        case InterruptionLevel::passive: return 0;
        case InterruptionLevel::active: return 1;
        case InterruptionLevel::timeSensitive:
        case InterruptionLevel::critical: return 2;
    }
    return 1;
}

// The reasons NotificationClosed gives.
enum CloseReason : std::uint32_t { expired = 1, dismissed = 2, closedByCall = 3 };

}  // namespace

std::string FreedesktopNotificationCenter::displayText(std::string_view text, std::size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + ellipsis.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = sequenceLength(lead);
        if (length == 0 || i + length > text.size()) length = 1;  // a stray byte: replaced below
        std::string_view piece = text.substr(i, length);
        const bool control = length == 1 && (lead < 0x20 || lead == 0x7F) && lead != '\n' && lead != '\t';
        const bool stray = length == 1 && lead >= 0x80;
        if (control || stray) piece = replacement;
        if (out.size() + piece.size() > maxBytes) {
            out += ellipsis;
            return out;
        }
        out += piece;
        i += length;
    }
    return out;
}

std::string FreedesktopNotificationCenter::escapeMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::shared_ptr<FreedesktopNotificationCenter> FreedesktopNotificationCenter::create(Options options) {
    auto center = std::make_shared<FreedesktopNotificationCenter>(Passkey{}, std::move(options));
    center->start();
    return center;
}

FreedesktopNotificationCenter::FreedesktopNotificationCenter(Passkey, Options options)
    : options_(std::move(options)),
      callbackQueue_(options_.callbackQueue ? options_.callbackQueue : MainQueue::main()),
      queue_(std::make_shared<SerialQueue>("org.zentrovia.notifications")) {}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() {
    close();
}

void FreedesktopNotificationCenter::start() {
    if (!options_.connection) return;
    std::weak_ptr<FreedesktopNotificationCenter> weak = weak_from_this();
    std::shared_ptr<MainQueue> queue = queue_;
    std::vector<ObserverToken> tokens;
    tokens.push_back(options_.connection->subscribe({serviceName, objectPath, interfaceName, ""}, queue,
                                                    [weak](const DBusSignal& signal) {
                                                        if (auto self = weak.lock()) self->handleSignal(signal);
                                                    }));
    tokens.push_back(options_.connection->subscribe(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", serviceName},
        queue, [weak](const DBusSignal& signal) {
            auto self = weak.lock();
            auto owners = readDBusArgs<std::string, std::string, std::string>(signal.args);
            // Only a server that goes (or is replaced) takes its notifications with it.
            if (self && owners && !std::get<1>(*owners).empty()) self->serverChanged();
        }));
    std::lock_guard lock(mutex_);
    subscriptions_ = std::move(tokens);
}

void FreedesktopNotificationCenter::close() {
    std::vector<ObserverToken> tokens;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        tokens.swap(subscriptions_);
    }
}

std::optional<std::set<std::string>> FreedesktopNotificationCenter::capabilities() const {
    std::lock_guard lock(mutex_);
    return capabilities_;
}

void FreedesktopNotificationCenter::onQueue(std::function<void(FreedesktopNotificationCenter&)> fn) {
    queue_->post([weak = weak_from_this(), fn = std::move(fn)] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->closed_) return;
        }
        fn(*self);
    });
}

void FreedesktopNotificationCenter::onCallbackQueue(std::function<void()> fn) {
    if (callbackQueue_) callbackQueue_->post(std::move(fn));
}

bool FreedesktopNotificationCenter::hasCapability(const std::string& capability) const {
    std::lock_guard lock(mutex_);
    return capabilities_ && capabilities_->count(capability) > 0;
}

bool FreedesktopNotificationCenter::ensureCapabilities(std::optional<UserNotificationError>& error) {
    {
        std::lock_guard lock(mutex_);
        if (capabilities_) return true;
    }
    if (!options_.connection) {
        error = UserNotificationError{"no session bus"};
    } else {
        auto reply = options_.connection->callSync({serviceName, objectPath, interfaceName, "GetCapabilities"},
                                                   options_.callTimeout);
        if (reply) {
            auto read = readDBusArgs<std::vector<std::string>>(*reply);
            std::set<std::string> capabilities;
            if (read) capabilities.insert(std::get<0>(*read).begin(), std::get<0>(*read).end());
            {
                std::lock_guard lock(mutex_);
                capabilities_ = std::move(capabilities);
            }
            noServerLogged_ = false;
            return true;
        }
        error = UserNotificationError{reply.error().describe()};
    }
    if (!noServerLogged_) {
        noServerLogged_ = true;
        Logger::ui().error("No notification server on the session bus: {}", error->message);
    }
    return false;
}

void FreedesktopNotificationCenter::add(const UserNotificationRequest& request, AddCompletion completion) {
    onQueue([request, completion = std::move(completion)](FreedesktopNotificationCenter& self) {
        self.post(request, completion);
    });
}

void FreedesktopNotificationCenter::post(const UserNotificationRequest& request, const AddCompletion& completion) {
    auto finish = [this, completion](std::optional<UserNotificationError> error) {
        if (completion) onCallbackQueue([completion, error = std::move(error)] { completion(error); });
    };
    std::optional<UserNotificationError> error;
    if (!ensureCapabilities(error)) return finish(error);

    PresentationOption presentation = PresentationOption::soundListAndBanner;
    if (applicationActive_) {
        std::shared_ptr<UserNotificationCenterDelegate> delegate;
        {
            std::lock_guard lock(mutex_);
            delegate = delegate_.lock();
        }
        if (delegate) presentation = delegate->willPresent(request);
    }

    std::vector<UserNotificationAction> actions;
    if (auto category = categories_.find(request.categoryIdentifier); category != categories_.end()) {
        actions = category->second.actions;
    }
    if (presentation == PresentationOption::none) {
        // Not shown while the user works in one of our windows; it still counts as delivered.
        close(request.identifier);
        record(request, 0, std::move(actions));
        return finish(std::nullopt);
    }

    const bool inlineReplies = hasCapability("inline-reply");
    std::vector<std::string> actionList{UserNotificationResponse::defaultActionIdentifier, "Open"};
    DBusProperties hints;
    bool inlineTaken = false;
    for (const auto& action : actions) {
        const std::string title = displayText(action.title, maxActionTitleBytes);
        if (action.textInput && inlineReplies && !inlineTaken) {
            inlineTaken = true;
            actionList.insert(actionList.end(), {inlineReplyAction, title});
            if (!action.textInputPlaceholder.empty()) {
                hints["x-kde-reply-placeholder-text"] = DBusValue(displayText(action.textInputPlaceholder, 256));
            }
            if (!action.textInputButtonTitle.empty()) {
                hints["x-kde-reply-submit-button-text"] = DBusValue(displayText(action.textInputButtonTitle, 64));
            }
            continue;
        }
        actionList.insert(actionList.end(), {action.identifier, title});
    }
    hints["urgency"] = DBusValue(urgencyByte(request.interruptionLevel));
    if (request.defaultSound && presentation == PresentationOption::soundListAndBanner) {
        hints["sound-name"] = DBusValue(soundName);
    } else {
        hints["suppress-sound"] = DBusValue(true);
    }
    if (!options_.desktopEntry.empty()) hints["desktop-entry"] = DBusValue(options_.desktopEntry);
    if (request.imagePath && options_.decodeImage) {
        if (auto image = options_.decodeImage(*request.imagePath)) {
            hints["image-data"] =
                DBusValue::structure({DBusValue(image->width), DBusValue(image->height), DBusValue(image->rowstride),
                                      DBusValue(image->hasAlpha), DBusValue(image->bitsPerSample),
                                      DBusValue(image->channels), DBusValue::byteArray(image->data)});
        }
    }

    std::string body = request.body;
    if (!request.subtitle.empty()) body = request.subtitle + "\n" + body;
    body = displayText(body, maxBodyBytes);
    if (hasCapability("body-markup")) body = escapeMarkup(body);

    std::uint32_t replaces = 0;
    if (auto shown = delivered_.find(request.identifier); shown != delivered_.end()) replaces = shown->second.serverId;

    auto reply = options_.connection->callSync(
        {serviceName, objectPath, interfaceName, "Notify",
         {DBusValue(options_.appName), DBusValue(replaces), DBusValue(options_.appIcon),
          DBusValue(displayText(request.title, maxSummaryBytes)), DBusValue(body), DBusValue(actionList),
          DBusValue(hints), DBusValue(std::int32_t{-1})}},
        options_.callTimeout);
    auto serverId = reply ? readDBusArgs<std::uint32_t>(*reply) : std::nullopt;
    if (!serverId) {
        const std::string message = reply ? "the server's answer is not an id" : reply.error().describe();
        Logger::ui().error("Failed to post notification {}: {}", request.identifier, message);
        return finish(UserNotificationError{message});
    }
    if (replaces != 0 && std::get<0>(*serverId) != replaces) identifiersByServerId_.erase(replaces);
    record(request, std::get<0>(*serverId), std::move(actions));
    finish(std::nullopt);
}

void FreedesktopNotificationCenter::record(const UserNotificationRequest& request, std::uint32_t serverId,
                                           std::vector<UserNotificationAction> actions) {
    Entry& entry = delivered_[request.identifier];
    entry.notification = {std::chrono::system_clock::now(), request};
    entry.serverId = serverId;
    entry.actions = std::move(actions);
    entry.order = nextOrder_++;
    if (serverId != 0) identifiersByServerId_[serverId] = request.identifier;
    while (delivered_.size() > maxDelivered) {
        auto oldest = std::min_element(delivered_.begin(), delivered_.end(), [](const auto& a, const auto& b) {
            return a.second.order < b.second.order;
        });
        close(oldest->first);
    }
}

void FreedesktopNotificationCenter::close(const std::string& identifier) {
    auto found = delivered_.find(identifier);
    if (found == delivered_.end()) return;
    const std::uint32_t serverId = found->second.serverId;
    delivered_.erase(found);
    if (serverId == 0) return;
    identifiersByServerId_.erase(serverId);
    closeOnServer(serverId);
}

void FreedesktopNotificationCenter::closeOnServer(std::uint32_t serverId) {
    if (!options_.connection) return;
    auto reply = options_.connection->callSync(
        {serviceName, objectPath, interfaceName, "CloseNotification", {DBusValue(serverId)}}, options_.callTimeout);
    if (!reply) Logger::ui().debug("CloseNotification {} failed: {}", serverId, reply.error().describe());
}

void FreedesktopNotificationCenter::requestAuthorization(
    std::function<void(bool, std::optional<UserNotificationError>)> done) {
    onQueue([done = std::move(done)](FreedesktopNotificationCenter& self) {
        std::optional<UserNotificationError> error;
        const bool granted = self.ensureCapabilities(error);
        if (done) self.onCallbackQueue([done, granted, error] { done(granted, error); });
    });
}

void FreedesktopNotificationCenter::setNotificationCategories(std::vector<UserNotificationCategory> categories) {
    onQueue([categories = std::move(categories)](FreedesktopNotificationCenter& self) {
        self.categories_.clear();
        for (const auto& category : categories) self.categories_[category.identifier] = category;
    });
}

void FreedesktopNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void FreedesktopNotificationCenter::getDeliveredNotifications(
    std::function<void(std::vector<DeliveredNotification>)> done) {
    onQueue([done = std::move(done)](FreedesktopNotificationCenter& self) {
        std::vector<const Entry*> entries;
        for (const auto& [identifier, entry] : self.delivered_) entries.push_back(&entry);
        std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
        std::vector<DeliveredNotification> list;
        for (const auto* entry : entries) list.push_back(entry->notification);
        if (done) self.onCallbackQueue([done, list = std::move(list)] { done(list); });
    });
}

void FreedesktopNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>&) {
    // Requests are shown at once: none waits. A post made earlier has been taken by the time a
    // removal made later runs, so removing the delivered one withdraws it.
}

void FreedesktopNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    onQueue([identifiers](FreedesktopNotificationCenter& self) {
        for (const auto& identifier : identifiers) self.close(identifier);
    });
}

void FreedesktopNotificationCenter::removeAllPendingNotificationRequests() {}

void FreedesktopNotificationCenter::removeAllDeliveredNotifications() {
    onQueue([](FreedesktopNotificationCenter& self) {
        while (!self.delivered_.empty()) self.close(self.delivered_.begin()->first);
    });
}

void FreedesktopNotificationCenter::handleSignal(const DBusSignal& signal) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
    }
    auto entryOf = [this](std::uint32_t serverId) -> Entry* {
        auto identifier = identifiersByServerId_.find(serverId);
        if (identifier == identifiersByServerId_.end()) return nullptr;
        auto entry = delivered_.find(identifier->second);
        return entry == delivered_.end() ? nullptr : &entry->second;
    };
    if (signal.member == "ActionInvoked") {
        auto args = readDBusArgs<std::uint32_t, std::string>(signal.args);
        if (!args) return;
        Entry* entry = entryOf(std::get<0>(*args));
        const std::string& key = std::get<1>(*args);
        if (!entry || key == inlineReplyAction) return;
        if (key == UserNotificationResponse::defaultActionIdentifier) return respond(*entry, key, std::nullopt);
        auto action = std::find_if(entry->actions.begin(), entry->actions.end(),
                                   [&](const UserNotificationAction& a) { return a.identifier == key; });
        if (action == entry->actions.end()) return;
        if (!action->textInput) return respond(*entry, key, std::nullopt);
        // A reply field on a server without inline replies: ask for the text ourselves.
        auto prompt = options_.replyPrompt;
        if (!prompt) return;
        std::weak_ptr<FreedesktopNotificationCenter> weak = weak_from_this();
        onCallbackQueue([weak, prompt, notification = entry->notification, action = *action] {
            prompt->promptForReply(notification.request, action,
                                   [weak, notification, identifier = action.identifier](std::optional<std::string> text) {
                                       auto self = weak.lock();
                                       if (!self || !text) return;
                                       std::shared_ptr<UserNotificationCenterDelegate> delegate;
                                       {
                                           std::lock_guard lock(self->mutex_);
                                           delegate = self->delegate_.lock();
                                       }
                                       if (delegate) delegate->didReceive({notification, identifier, std::move(text)});
                                   });
        });
        return;
    }
    if (signal.member == "NotificationReplied") {
        auto args = readDBusArgs<std::uint32_t, std::string>(signal.args);
        if (!args) return;
        Entry* entry = entryOf(std::get<0>(*args));
        if (!entry) return;
        auto action = std::find_if(entry->actions.begin(), entry->actions.end(),
                                   [](const UserNotificationAction& a) { return a.textInput; });
        if (action == entry->actions.end()) return;
        return respond(*entry, action->identifier, std::get<1>(*args));
    }
    if (signal.member == "NotificationClosed") {
        auto args = readDBusArgs<std::uint32_t, std::uint32_t>(signal.args);
        if (!args) return;
        const auto [serverId, reason] = *args;
        if (reason == CloseReason::expired && hasCapability("persistence")) return;  // kept in the server's list
        auto identifier = identifiersByServerId_.find(serverId);
        if (identifier == identifiersByServerId_.end()) return;
        delivered_.erase(identifier->second);
        identifiersByServerId_.erase(identifier);
    }
}

void FreedesktopNotificationCenter::respond(const Entry& entry, const std::string& actionIdentifier,
                                            std::optional<std::string> text) {
    std::shared_ptr<UserNotificationCenterDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
    }
    if (!delegate) return;
    onCallbackQueue([delegate, response = UserNotificationResponse{entry.notification, actionIdentifier, std::move(text)}] {
        delegate->didReceive(response);
    });
}

void FreedesktopNotificationCenter::serverChanged() {
    // The next server shows nothing of the old one's, and may say other capabilities. What was
    // recorded without being sent stays delivered.
    {
        std::lock_guard lock(mutex_);
        capabilities_.reset();
    }
    std::erase_if(delivered_, [](const auto& entry) { return entry.second.serverId != 0; });
    identifiersByServerId_.clear();
}

}  // namespace orbilane
