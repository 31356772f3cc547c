#pragma once
// Keeps the desktop's clipboard and the paired devices' clipboards in step, for plain text.
// While a device is set up it watches the clipboard's change count and sends new text to every
// set-up device: it checks when the clipboard signals a change, or, where the desktop gives no
// such signal, every 0.5 s. Text a device sends is written into the clipboard, and the next
// check passes it on to the other devices but not back to its sender (and, with no other
// device, is not read back at all). A burst of texts from one device writes the clipboard at
// most once a second past its first few: the latest text that came. Contents marked
// "do not sync" (a one-time code we copied, a password manager's secret) are never sent.
// The switches "clipboardAutoSend" and "clipboardAutoReceive" are read at each use; absent
// means on. Main thread.

#include "Core/Devices/Service.h"
#include "Platform/Clipboard.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"
#include "Services/BurstLimiter.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orbilane {

class ClipboardService final : public Service, public std::enable_shared_from_this<ClipboardService> {
    struct Passkey {};

public:
    static constexpr const char* autoSendKey = "clipboardAutoSend";
    static constexpr const char* autoReceiveKey = "clipboardAutoReceive";
    static constexpr std::chrono::milliseconds pollInterval{500};
    static constexpr BurstLimiter::Limits burstLimits{4, std::chrono::seconds(1)};

    // Null queue: MainQueue::main(); null settings: UserDefaults::standard().
    static std::shared_ptr<ClipboardService> create(std::shared_ptr<Clipboard> clipboard,
                                                    std::shared_ptr<MainQueue> queue = nullptr,
                                                    std::shared_ptr<UserDefaults> settings = nullptr);
    ClipboardService(Passkey, std::shared_ptr<Clipboard> clipboard, std::shared_ptr<MainQueue> queue,
                     std::shared_ptr<UserDefaults> settings);
    ~ClipboardService() override;

    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    void setup(const std::shared_ptr<Device>& device) override;
    void cleanup(const std::shared_ptr<Device>& device) override;
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>&) override { return {}; }
    void performAction(int, const std::shared_ptr<Device>&) override {}

    bool autoSend() const;
    bool autoReceive() const;
    // Polling: the timer runs. Watching: the clipboard's change handler is ours.
    bool isPolling() const { return monitoringTimer_ != nullptr; }
    bool isWatching() const { return watching_; }

private:
    void startMonitoring();
    void stopMonitoring();
    void scheduleTick();
    // One check on the main queue, however many changes come before it runs.
    void scheduleCheck();
    void checkClipboard();
    void write(std::string_view text, const std::shared_ptr<Device>& device);

    const std::shared_ptr<Clipboard> clipboard_;
    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<UserDefaults> settings_;
    std::shared_ptr<ScheduledCall> monitoringTimer_;
    bool watching_ = false;
    bool checkPending_ = false;
    std::int64_t lastChangeCount_;
    std::int64_t lastExternalChangeCount_ = -1;
    // Compared by identity: a device that comes back is a new object and gets the text.
    std::weak_ptr<Device> lastExternalChangeDevice_;
    std::vector<std::shared_ptr<Device>> devices_;
    BurstLimiter bursts_;
};

}  // namespace orbilane
