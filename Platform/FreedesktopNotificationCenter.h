#pragma once
// The notification center over the desktop's notification server (org.freedesktop.Notifications
// on the session bus, through Platform/DBus).
//
// How the center's model maps onto the server's:
// - Authorisation is the server's first GetCapabilities answer: any answer grants, no server
//   refuses (a log line, never a crash; every post then fails the same way until one appears).
// - A request is one Notify: the title is the summary, the subtitle the body's first line; a
//   request for an identifier we still show replaces it (replaces_id). Texts are cut for
//   display at a character boundary and escaped where the server reads markup.
// - Urgency: passive low, active normal, time-sensitive and critical critical. A silent request
//   (or one the presenter mutes) carries "suppress-sound", the others "sound-name"
//   "message-new-instant". The image is sent as "image-data" pixels, read when it is posted;
//   one that does not decode is left out.
// - A click is the action "default". A category's reply field becomes "inline-reply" where the
//   server lists that capability; elsewhere it is a button that asks for the text with the
//   reply prompt (a small dialog of the user interface).
// - The server says a notification closed: reasons 2 (dismissed) and 3 (closed by us) end
//   "delivered", and so does 1 (expired) unless the server keeps its notifications
//   ("persistence"). The server cannot list what it shows, so the delivered list is ours, and it
//   starts empty at each start of the program.
// - While one of our windows is active (setApplicationActive) the delegate chooses the
//   presentation; "none" is recorded as delivered and never sent.
//
// All bus traffic and the delivered list live on a serial queue of the center's own; posts,
// removals and listings are taken in the order they were made. Completions, responses and
// the reply prompt run on the callback queue.

#include "Platform/DBus/DBusConnection.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationImage.h"
#include "Platform/NotificationReplyPrompt.h"
#include "Platform/UserNotificationCenter.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

class SerialQueue;

class FreedesktopNotificationCenter final : public UserNotificationCenter,
                                            public std::enable_shared_from_this<FreedesktopNotificationCenter> {
    struct Passkey {};

public:
    static constexpr const char* serviceName = "org.freedesktop.Notifications";
    static constexpr const char* objectPath = "/org/freedesktop/Notifications";
    static constexpr const char* interfaceName = "org.freedesktop.Notifications";
    static constexpr const char* inlineReplyAction = "inline-reply";
    static constexpr const char* soundName = "message-new-instant";
    // Display bounds: a summary, a body and a button title are cut past these.
    static constexpr std::size_t maxSummaryBytes = 512;
    static constexpr std::size_t maxBodyBytes = 8192;
    static constexpr std::size_t maxActionTitleBytes = 128;
    // Notifications kept in the delivered list; the oldest is closed past it.
    static constexpr std::size_t maxDelivered = 1024;

    struct Options {
        // The session bus; none: there is no server, and every post fails with a log line.
        std::shared_ptr<DBusConnection> connection;
        // Where completions and responses run; null: MainQueue::main().
        std::shared_ptr<MainQueue> callbackQueue;
        std::string appName = "Orbilane";
        std::string appIcon;
        // The "desktop-entry" hint, when set.
        std::string desktopEntry;
        // Reads an image file; none when it does not decode. Runs on the center's queue.
        std::function<std::optional<NotificationImage>(const std::filesystem::path&)> decodeImage;
        std::shared_ptr<NotificationReplyPrompt> replyPrompt;
        std::chrono::milliseconds callTimeout{5000};
    };

    static std::shared_ptr<FreedesktopNotificationCenter> create(Options options);
    FreedesktopNotificationCenter(Passkey, Options options);
    // Runs close().
    ~FreedesktopNotificationCenter() override;
    FreedesktopNotificationCenter(const FreedesktopNotificationCenter&) = delete;
    FreedesktopNotificationCenter& operator=(const FreedesktopNotificationCenter&) = delete;

    // Stops listening to the server and drops what is still queued. Idempotent.
    void close();

    // Any thread.
    void setApplicationActive(bool active) { applicationActive_ = active; }
    // The capabilities of the server's first answer; none before it.
    std::optional<std::set<std::string>> capabilities() const;

    // UserNotificationCenter
    using UserNotificationCenter::add;
    void add(const UserNotificationRequest& request, AddCompletion completion) override;
    void requestAuthorization(std::function<void(bool, std::optional<UserNotificationError>)> done) override;
    void setNotificationCategories(std::vector<UserNotificationCategory> categories) override;
    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) override;
    void getDeliveredNotifications(std::function<void(std::vector<DeliveredNotification>)> done) override;
    void removePendingNotificationRequests(const std::vector<std::string>& identifiers) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
    void removeAllPendingNotificationRequests() override;
    void removeAllDeliveredNotifications() override;

    // Text fit for the server: NUL and other control characters but line feed and tab become
    // U+FFFD, and past `maxBytes` it is cut at a character boundary with "…".
    static std::string displayText(std::string_view text, std::size_t maxBytes);
    // &, < and > as entities, for servers that read the body as markup.
    static std::string escapeMarkup(std::string_view text);

private:
    struct Entry {
        DeliveredNotification notification;
        std::uint32_t serverId = 0;  // 0: recorded, never sent
        std::vector<UserNotificationAction> actions;
        std::uint64_t order = 0;
    };

    void start();
    // Runs fn on the center's queue with the center alive.
    void onQueue(std::function<void(FreedesktopNotificationCenter&)> fn);
    void onCallbackQueue(std::function<void()> fn);

    // Queue only.
    bool ensureCapabilities(std::optional<UserNotificationError>& error);
    void post(const UserNotificationRequest& request, const AddCompletion& completion);
    void record(const UserNotificationRequest& request, std::uint32_t serverId,
                std::vector<UserNotificationAction> actions);
    void close(const std::string& identifier);
    void closeOnServer(std::uint32_t serverId);
    void handleSignal(const DBusSignal& signal);
    // The server left the bus (or another took its name).
    void serverChanged();
    void respond(const Entry& entry, const std::string& actionIdentifier, std::optional<std::string> text);
    bool hasCapability(const std::string& capability) const;

    const Options options_;
    const std::shared_ptr<MainQueue> callbackQueue_;
    std::shared_ptr<SerialQueue> queue_;
    std::atomic<bool> applicationActive_{false};

    mutable std::mutex mutex_;  // guards what other threads read
    std::weak_ptr<UserNotificationCenterDelegate> delegate_;
    std::optional<std::set<std::string>> capabilities_;
    bool closed_ = false;
    std::vector<ObserverToken> subscriptions_;

    // The center's queue only.
    bool noServerLogged_ = false;
    std::map<std::string, UserNotificationCategory> categories_;
    std::map<std::string, Entry> delivered_;
    std::map<std::uint32_t, std::string> identifiersByServerId_;
    std::uint64_t nextOrder_ = 1;
};

}  // namespace orbilane
