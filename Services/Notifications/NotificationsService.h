#pragma once
// Shows a paired phone's notifications as desktop notifications: "<app> | <device>" with the
// phone's text, its buttons, a reply field when it offers one, and its icon; silent when it
// asks. Replies, buttons and "Dismiss" go back to the phone, withdrawals on the phone withdraw
// here, and after each reconnection a sync window withdraws what the phone no longer has.
//
// A notification's packets take effect in arrival order: each packet takes a sequence number
// for its local identifier when it arrives, and a display that finishes (say, after its icon
// transfer) once a newer packet or a withdrawal of the same notification came is dropped.
// Icons are fetched before display through the packet's payload, or copied from the cache of
// icons by hash (NotificationIcons). The bookkeeping and the sync window live in
// NotificationStateManager. No log line holds a notification's title, subtitle or text.
//
// A burst from one device shows its first notifications (Limits::burst) and then one at a time,
// at most one a second: the latest that came meanwhile, in place of the burst's previous one,
// so a flood neither fills the desktop nor keeps the notification server busy.
//
// Main thread; file work runs on the icon store's queue.

#include "Core/Devices/Service.h"
#include "Core/Packets/PayloadDownload.h"
#include "Platform/Clipboard.h"
#include "Platform/MainQueue.h"
#include "Platform/UserNotificationCenter.h"
#include "Services/BurstLimiter.h"
#include "Services/NotificationRefresher.h"
#include "Services/Notifications/NotificationIcons.h"
#include "Services/Notifications/NotificationPacket.h"
#include "Services/Notifications/NotificationStateManager.h"
#include "Services/UserNotificationManager.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class DeviceManager;

class NotificationsService final : public Service,
                                   public PayloadDownloadDelegate,
                                   public NotificationRefresher,
                                   public std::enable_shared_from_this<NotificationsService> {
    struct Passkey {};

public:
    // The name the presenter resolves to this service's response handler.
    static constexpr const char* handlerName = "Orbilane.NotificationsService";
    static constexpr std::chrono::milliseconds initialSyncTimeout{3500};
    static constexpr std::chrono::milliseconds syncDebounceTimeout{2000};

    // The user-info keys of a mirrored notification.
    static constexpr const char* deviceIdKey = "org.zentrovia.services.notifications.deviceId";
    static constexpr const char* notificationIdKey = "org.zentrovia.services.notifications.notificationId";
    static constexpr const char* requestReplyIdKey = "org.zentrovia.services.notifications.requestReplyId";
    static constexpr const char* isCancelableKey = "org.zentrovia.services.notifications.isCancelable";

    // Bounds on what peers fill.
    struct Limits {
        std::size_t maxShownPerDevice = 1024;
        std::size_t maxContentHashes = 4096;
        // Notifications whose packet order is followed (their latest sequence numbers).
        std::size_t maxOrderedNotifications = 4096;
        // Icon payloads fetched at once; a packet past it is shown without a new icon.
        std::size_t maxConcurrentIconTransfers = 16;
        // Shown at once from one device (more than a phone holds when it connects); past
        // them one a second.
        BurstLimiter::Limits burst{32, std::chrono::seconds(1)};
        NotificationIconLimits icons;
    };

    struct Environment {
        std::shared_ptr<UserNotificationCenter> center;
        // Makes the categories; the application makes it before any service.
        std::shared_ptr<UserNotificationManager> presenter;
        // Null: one-time codes are not copied.
        std::shared_ptr<Clipboard> clipboard;
        // The paired and reachable devices, for the refresh.
        std::function<std::vector<std::shared_ptr<Device>>()> validDevices;
        // Null: MainQueue::main().
        std::shared_ptr<MainQueue> mainQueue;
        // Where icon files are handled; null: a serial queue of the service's own.
        std::shared_ptr<MainQueue> iconQueue;
        // Null: the private icon directory (NotificationIcons).
        std::optional<std::filesystem::path> iconDirectory;
        Limits limits;
    };

    static std::shared_ptr<NotificationsService> create(Environment environment);
    // `validDevices` for a device manager: its paired and reachable devices, while it lives.
    static std::function<std::vector<std::shared_ptr<Device>>()> pairedReachableDevices(
        const std::shared_ptr<DeviceManager>& manager);
    NotificationsService(Passkey, Environment environment);

    // The phone's notification shown under this local identifier; none when it cannot be formed.
    static std::optional<std::string> notificationId(const std::string& deviceId, const std::string& packetId);
    // The phone's id inside a local identifier of this device (the identifier itself if none).
    static std::string packetNotificationId(const std::string& localId, const std::string& deviceId);

    // The presenter's handler: sends the reply, the button or the dismissal to the phone.
    static ActionDisposition handleAction(const UserNotificationResponse& response,
                                          const UserNotificationContext& context);

    // Service
    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    // Reconciles the record with what is delivered, opens the sync window and asks the phone
    // for all its notifications.
    void setup(const std::shared_ptr<Device>& device) override;
    // Leaves everything as it is for the next connection to reconcile.
    void cleanup(const std::shared_ptr<Device>& device) override;
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override;
    void performAction(int actionId, const std::shared_ptr<Device>& device) override;

    // PayloadDownloadDelegate
    void downloadTaskFinished(const std::shared_ptr<PayloadDownload>& task, bool success) override;

    // NotificationRefresher: forgets everything, withdraws every notification of the program
    // and asks every valid device again.
    void refreshNotifications() override;

    // Drops from the record what is no longer delivered; `done` runs after it.
    void reconcileNotificationState(std::function<void()> done);

    const NotificationStateManager& state() const { return state_; }
    NotificationIcons& icons() const { return *icons_; }
    const std::shared_ptr<UserNotificationCenter>& center() const { return center_; }

private:
    struct DownloadInfo {
        std::shared_ptr<PayloadDownload> task;
        std::optional<std::string> fileHash;
        std::string notificationId;
        std::filesystem::path partFile;
        DataPacket packet;
        std::shared_ptr<Device> device;
        std::uint64_t sequence;
    };

    // Intake steps.
    void intake(const DataPacket& packet, const std::shared_ptr<Device>& device);
    void startIconDownload(const std::shared_ptr<PayloadDownload>& task, const std::string& notificationId,
                           const DataPacket& packet, const std::shared_ptr<Device>& device, std::uint64_t sequence);
    void showNotification(const DataPacket& packet, const std::shared_ptr<Device>& device, std::uint64_t sequence);
    void hideNotification(const DataPacket& packet, const std::shared_ptr<Device>& device);
    void hideNotification(const std::string& localId, const std::string& deviceId);
    // Past the device's burst allowance (`late`) it takes the place of its previous late one.
    void post(const UserNotificationRequest& request, const std::string& deviceId, std::uint64_t sequence, bool late);
    void copyOneTimeCode(const std::string& title);
    // True while no newer packet of the notification came since this one.
    bool isLatest(const std::string& localId, std::uint64_t sequence) const;

    // Sync.
    void runSetup(const std::shared_ptr<Device>& device, std::int64_t generation);
    void repopulateNotificationIds(const std::shared_ptr<Device>& device, std::function<void()> done);
    void startSyncWindow(const std::shared_ptr<Device>& device);
    void recordReceivedNotificationId(const std::string& localId, const std::shared_ptr<Device>& device);
    void finishSyncWindow(const std::shared_ptr<Device>& device);
    void scheduleWindowClose(const std::shared_ptr<Device>& device, std::chrono::milliseconds delay);
    // Records a posted notification; withdraws what the bound pushes out.
    void addShown(const std::string& localId, const std::string& deviceId);

    // Puts a response's notification back after its answer could not go out.
    void restore(const UserNotificationRequest& request, const std::string& deviceId);

    void onMain(std::function<void()> fn);

    const Environment environment_;
    const std::shared_ptr<MainQueue> mainQueue_;
    const std::shared_ptr<UserNotificationCenter> center_;
    std::shared_ptr<NotificationIcons> icons_;
    NotificationStateManager state_;
    std::vector<DownloadInfo> downloads_;
    BoundedOrderedMap<std::string, std::uint64_t> latestSequence_;
    std::uint64_t nextSequence_ = 1;
    BurstLimiter bursts_;
    // Per device, the local identifier of the burst's late notification on show.
    std::map<std::string, std::string> lateShown_;
};

}  // namespace orbilane
