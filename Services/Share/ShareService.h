#pragma once
// Moves files, texts and links between this host and its paired devices through
// "kdeconnect.share.request", both ways. A received file is written to "<name>.part" in the
// Downloads folder and moved to a free name there once every byte has arrived; a text is
// written to a new ".txt" file in a private folder and opened; a web link is opened. "Send
// Files" streams the files picked in a file dialog; the share program's hand-off sends its
// items here and gets its status once its own uploads have ended. Every transfer is shown
// as a notification for 5 s. Main thread.

#include "Core/Devices/Service.h"
#include "Core/Link/LinkTypes.h"
#include "Core/Packets/PayloadDownload.h"
#include "Platform/FilePicker.h"
#include "Platform/MainQueue.h"
#include "Platform/UrlOpener.h"
#include "Platform/UserNotificationCenter.h"
#include "Services/Share/ExtensionShareService.h"
#include "Services/Share/ShareFiles.h"
#include "Services/UserNotificationManager.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orbilane {

class ShareService final : public Service,
                           public ExtensionShareService,
                           public PayloadDownloadDelegate,
                           public ConnectionDelegate,
                           public std::enable_shared_from_this<ShareService> {
    struct Passkey {};

public:
    static constexpr const char* serviceId = "org.zentrovia.services.share";
    static constexpr const char* handlerName = "Orbilane.ShareService";
    static constexpr const char* downloadUrlKey = "org.zentrovia.ShareService.download.url";
    static constexpr const char* downloadFinishedCategory = "DownloadFinished";
    static constexpr const char* openFileAction = "openfile";
    static constexpr const char* uploadStartPrefix = "org.zentrovia.services.share.upload.start.";
    static constexpr const char* uploadFinishPrefix = "org.zentrovia.services.share.upload.finish.";
    static constexpr const char* downloadPrefix = "org.zentrovia.services.share.download.";
    static constexpr const char* unreachableIdentifier = "DeviceUnreachableUpload";
    static constexpr std::chrono::seconds notificationLifetime{5};

    // Received files fetched at once. Each running download holds a socket and a file, so a
    // paired phone that announces many and sends slowly cannot take the descriptors links
    // need; the rest wait their turn holding neither, and past the waiting bounds a share
    // fails at once with a notice.
    struct DownloadLimits {
        std::size_t runningPerDevice = 4;
        std::size_t runningTotal = 16;
        std::size_t waitingPerDevice = 64;
        std::size_t waitingTotal = 256;
    };

    struct Environment {
        std::shared_ptr<UserNotificationCenter> center;
        std::shared_ptr<ShareHandoffChannel> channel;
        std::shared_ptr<UrlOpener> opener;
        std::shared_ptr<FilePicker> filePicker;
        // Null: MainQueue::main().
        std::shared_ptr<MainQueue> queue;
        // Where received files go; Paths::downloadDirectory() when not set. Made when missing.
        std::function<std::filesystem::path()> downloadFolder;
        // The private (0700) folder of received texts; <cache>/shared-texts when empty.
        std::filesystem::path textFolder;
        // Whether the service is on for the device (ServiceManager::isEnabled); always when not set.
        std::function<bool(const Service& service, const std::string& deviceId)> isEnabled;
        // An image shown with the transfer notifications.
        std::optional<std::filesystem::path> notificationIconPath;
        DownloadLimits downloadLimits;
    };

    static std::shared_ptr<ShareService> create(Environment environment);
    ShareService(Passkey, Environment environment);

    // Service
    std::string id() const override { return serviceId; }
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    void setup(const std::shared_ptr<Device>& device) override;
    void cleanup(const std::shared_ptr<Device>& device) override;
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override;
    void performAction(int actionId, const std::shared_ptr<Device>& device) override;

    // ExtensionShareService
    ExtensionShareResult shareFromExtension(const Url& url, const std::shared_ptr<Device>& device) override;
    bool shareFromExtension(const std::string& text, const std::shared_ptr<Device>& device) override;
    PendingExtensionUploads& pendingExtensionUploads() override { return pending_; }

    // PayloadDownloadDelegate
    void downloadTaskFinished(const std::shared_ptr<PayloadDownload>& task, bool success) override;

    // ConnectionDelegate: only the end of an upload matters here.
    void connectionDidSwitchToState(const std::shared_ptr<Connection>&, LinkState) override {}
    void connectionDidSendPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet,
                                 bool uploadedPayload) override;
    void connectionDidReadPacket(const std::shared_ptr<Connection>&, const DataPacket&) override {}
    void connectionCapacityChanged(const std::shared_ptr<Connection>&) override {}

    // The presenter's handler: "Open" or a click on a saved file's notification opens the file
    // with the share service that the program registered.
    static ActionDisposition handleAction(const UserNotificationResponse& response,
                                          const UserNotificationContext& context);
    // Opens the saved file a response names; false when it names none.
    bool openDownloadedFile(const UserNotificationResponse& response);

    // Sends one file to the device: true when its packet went to the device's send queue.
    bool sendFile(const std::filesystem::path& path, const std::shared_ptr<Device>& device);

    std::size_t runningDownloads() const { return downloads_.size(); }
    std::size_t waitingDownloads() const { return waiting_.size(); }

private:
    struct DownloadInfo {
        std::shared_ptr<PayloadDownload> task;
        std::int64_t packetId = 0;
        std::string fileName;  // the reduced received name
        std::string partName;
        std::filesystem::path folderPath;
        std::shared_ptr<UniqueFd> folder;
        std::string deviceId;
        std::string deviceName;
    };
    // A file download waiting for its turn: nothing open yet.
    struct WaitingDownload {
        std::shared_ptr<PayloadDownload> task;
        std::int64_t packetId = 0;
        std::string fileName;
        std::string deviceId;
        std::string deviceName;
    };

    void downloadFile(const std::optional<std::string>& name, const std::shared_ptr<PayloadDownload>& task,
                      std::int64_t packetId, const std::shared_ptr<Device>& device);
    // Opens the partial file and starts the transfer.
    void startDownload(WaitingDownload download);
    // Starts waiting downloads, oldest first, while the running bounds let them.
    void startWaitingDownloads();
    std::size_t runningFor(const std::string& deviceId) const;
    std::size_t waitingFor(const std::string& deviceId) const;
    void receiveText(const std::optional<std::string>& name, const std::string& text);
    void receiveLink(const std::string& url);
    bool acceptsContentFrom(const std::shared_ptr<Device>& device) const;

    // Queues a file packet; its id, or none when the file gives no packet. `ownedByHandoff`:
    // the hand-off counts its end.
    std::optional<std::int64_t> queueFile(const std::filesystem::path& path, const std::shared_ptr<Device>& device,
                                          bool ownedByHandoff, bool& failedAtOnce);
    // The end of an upload this service queued: its notification and its count, once.
    void uploadFinished(const std::string& deviceId, const std::string& deviceName, std::int64_t packetId,
                        bool packetSent, bool uploaded);

    // Adds the request and withdraws it 5 s later, unless a later one took its identifier.
    void postTransfer(UserNotificationRequest request);
    void showUploadStart(const std::shared_ptr<Device>& device);
    void showUploadFinish(const std::string& deviceId, const std::string& deviceName, bool succeeded);
    void showDownloadStart(std::int64_t packetId, const std::string& deviceName);
    void showDownloadFinish(std::int64_t packetId, const std::optional<std::string>& name, const std::string& deviceName,
                            bool succeeded, const std::optional<std::filesystem::path>& savedFile);
    // One notice per device for a burst of shares refused because too many wait.
    void showDownloadRefused(const std::string& deviceId, const std::string& deviceName, const std::string& name);
    void showDeviceUnreachable(const std::shared_ptr<Device>& device);

    const Environment env_;
    const std::shared_ptr<MainQueue> queue_;
    PendingExtensionUploads pending_;
    std::map<std::string, std::shared_ptr<Device>> devices_;
    std::vector<DownloadInfo> downloads_;
    std::deque<WaitingDownload> waiting_;
    // Uploads reported by their send's completion this turn of the queue.
    std::set<std::int64_t> reportedUploads_;
    // Per notification identifier, the latest posting's number: its removal is the one due.
    std::map<std::string, std::uint64_t> postings_;
    std::uint64_t nextPosting_ = 0;
    // Per device, when its latest share was refused.
    std::map<std::string, MainQueue::Clock::time_point> lastRefusal_;
};

}  // namespace orbilane
