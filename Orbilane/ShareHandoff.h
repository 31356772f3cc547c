#pragma once
// The tray program's side of the hand-off with the share program (docs/handoff.md): it keeps
// a heartbeat and the list of paired reachable devices in the shared store, and carries out
// each hand-off the share program announces: it takes the hand-off from the store, sends its
// items with the share service and reports "success" or "failed" for the device. Main queue
// only; every dependency is handed in, so the program and tests build it alike.

#include "Core/Devices/Device.h"
#include "Core/Utils/Result.h"
#include "Core/Utils/Url.h"
#include "Platform/MainQueue.h"
#include "Platform/UserNotificationCenter.h"
#include "Services/Share/ExtensionShareService.h"
#include "Shared/ShareHandoffChannel.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

class ShareHandoff : public std::enable_shared_from_this<ShareHandoff> {
public:
    // The share program trusts a heartbeat younger than 60 s: one missed tick of slack.
    static constexpr std::chrono::seconds heartbeatInterval{30};

    struct Dependencies {
        std::shared_ptr<MainQueue> queue;
        std::shared_ptr<ShareHandoffChannel> channel;
        std::shared_ptr<UserNotificationCenter> notifications;
        // Paired and reachable, in the device table's order (DeviceManager::pairedReachableDevices).
        std::function<std::vector<std::shared_ptr<Device>>()> reachableDevices;
        // The device table's entry for an id, or null (DeviceManager::device).
        std::function<std::shared_ptr<Device>(const std::string& deviceId)> findDevice;
        // The first registered service that takes hand-offs, or null
        // (ServiceManager::service<ExtensionShareService>()).
        std::function<std::shared_ptr<ExtensionShareService>()> shareService;
        // Seconds since 1970; the system clock when not set.
        std::function<double()> secondsSince1970;
    };

    static std::shared_ptr<ShareHandoff> create(Dependencies dependencies);
    ShareHandoff(const ShareHandoff&) = delete;
    ShareHandoff& operator=(const ShareHandoff&) = delete;

    // At launch, once the services are registered: publishes the devices, writes the heartbeat
    // and keeps it fresh every 30 s, then listens for hand-offs. Once only.
    void start();
    // After each debounced device-state refresh and after wake: publishes the paired reachable
    // devices. Nothing after terminate().
    void updateValidDevices();
    // At termination: stops the heartbeat and the listening, writes heartbeat 0.0 and an empty
    // device list.
    void terminate();

    // Carries out the hand-off in the store; runs on each "handoff" signal after start().
    void handleShareExtensionTrigger();

    // The devices of the last published list.
    const std::vector<std::shared_ptr<Device>>& validDevices() const { return validDevices_; }

    // A hand-off's item as a URL: an absolute URI; a file: one must name an absolute local path
    // (no other host) that exists and can be read. The error says why not.
    static Result<Url, std::string> resolveBookmark(std::string_view bookmark);
    // The FileAccessDenied text, by cause.
    static std::string fileAccessDeniedBody(int unreadable, int refused, int bookmarks);

private:
    explicit ShareHandoff(Dependencies dependencies);

    void writeHeartbeat();
    void scheduleHeartbeat();
    void report(const std::string& deviceId, ShareTransferStatus status);
    void notify(const char* identifier, std::string body, std::string subtitle = {});

    Dependencies deps_;
    std::vector<std::shared_ptr<Device>> validDevices_;
    std::shared_ptr<ScheduledCall> heartbeatTimer_;
    ObserverToken handoffObservation_;
    bool started_ = false;
    bool terminated_ = false;
};

}  // namespace orbilane
