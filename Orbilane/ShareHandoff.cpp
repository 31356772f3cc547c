#include "Orbilane/ShareHandoff.h"

#include "Core/Configuration/DeviceType.h"
#include "Platform/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace orbilane {

namespace {

constexpr const char* notificationTitle = "Orbilane Share";

double systemSecondsSince1970() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool isFileScheme(const std::string& scheme) {
    return scheme.size() == 4 && std::equal(scheme.begin(), scheme.end(), "file", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
}

}  // namespace

std::shared_ptr<ShareHandoff> ShareHandoff::create(Dependencies dependencies) {
    if (!dependencies.secondsSince1970) dependencies.secondsSince1970 = systemSecondsSince1970;
    return std::shared_ptr<ShareHandoff>(new ShareHandoff(std::move(dependencies)));
}

ShareHandoff::ShareHandoff(Dependencies dependencies) : deps_(std::move(dependencies)) {}

// MARK: - Heartbeat and devices

void ShareHandoff::start() {
    if (started_ || terminated_) return;
    started_ = true;
    updateValidDevices();
    writeHeartbeat();
    scheduleHeartbeat();
    handoffObservation_ = deps_.channel->observeHandoffs(deps_.queue, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->handleShareExtensionTrigger();
    });
}

void ShareHandoff::writeHeartbeat() { (void)deps_.channel->store().setAppLastHeartbeat(deps_.secondsSince1970()); }

void ShareHandoff::scheduleHeartbeat() {
    heartbeatTimer_ = deps_.queue->postAfter(heartbeatInterval, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->terminated_) return;
        self->writeHeartbeat();
        self->scheduleHeartbeat();
    });
}

void ShareHandoff::updateValidDevices() {
    if (terminated_) return;
    validDevices_ = deps_.reachableDevices ? deps_.reachableDevices() : std::vector<std::shared_ptr<Device>>{};
    std::vector<ShareDeviceEntry> entries;
    entries.reserve(validDevices_.size());
    for (const auto& device : validDevices_) {
        entries.push_back({device->id(), device->name(), toString(device->type())});
    }
    (void)deps_.channel->store().setReachableDevices(entries);
}

void ShareHandoff::terminate() {
    if (terminated_) return;
    terminated_ = true;
    if (heartbeatTimer_) heartbeatTimer_->cancel();
    heartbeatTimer_.reset();
    handoffObservation_.reset();
    validDevices_.clear();
    auto& store = deps_.channel->store();
    (void)store.setAppLastHeartbeat(0.0);
    (void)store.setReachableDevices({});
}

// MARK: - Hand-off

void ShareHandoff::handleShareExtensionTrigger() {
    if (terminated_) return;
    // Taken whole before anything is decided: whatever happens next, nothing of this hand-off
    // is left to travel with a later one to another device.
    const ShareHandoffRecord handoff = deps_.channel->store().takeHandoff();
    const std::string& target = handoff.selectedDevice;
    if (target.empty()) {
        Logger::general().notice("share hand-off without a target device");
        notify("NoDeviceSelected", "No target device was specified. Please try sharing again.");
        return;
    }
    if (handoff.bookmarks.empty() && handoff.texts.empty()) {
        Logger::general().notice("share hand-off to {} holds nothing to share", target);
        report(target, ShareTransferStatus::failed);
        notify("NoShareData", "Nothing to share. Please try again.");
        return;
    }
    const auto service = deps_.shareService ? deps_.shareService() : nullptr;
    if (!service) {
        Logger::general().error("share hand-off to {}: no share service", target);
        report(target, ShareTransferStatus::failed);
        notify("ShareServiceUnavailable", "Share service is not available. Please restart Orbilane.");
        return;
    }
    const auto device = deps_.findDevice ? deps_.findDevice(target) : nullptr;
    if (!device) {
        Logger::general().notice("share hand-off to {}: no such device", target);
        report(target, ShareTransferStatus::failed);
        notify("DeviceUnreachable", "The selected device is no longer reachable.");
        return;
    }

    int queued = 0;
    int unreadable = 0;
    int refused = 0;
    auto& uploads = service->pendingExtensionUploads();
    uploads.collectUploads(target);
    for (const auto& bookmark : handoff.bookmarks) {
        auto url = resolveBookmark(bookmark);
        if (!url) {
            Logger::general().error("Failed to resolve bookmark: {}", url.error());
            ++unreadable;
            continue;
        }
        switch (service->shareFromExtension(*url, device)) {
            case ExtensionShareResult::fileUploadQueued: ++queued; break;
            case ExtensionShareResult::sentWithoutPayload: break;
            case ExtensionShareResult::skipped: ++refused; break;
        }
    }
    const int bookmarks = static_cast<int>(handoff.bookmarks.size());
    if (unreadable + refused > 0) {
        notify("FileAccessDenied", fileAccessDeniedBody(unreadable, refused, bookmarks), "Oops! We got lost!");
    }
    int unsentTexts = 0;
    for (const auto& text : handoff.texts) {
        if (!service->shareFromExtension(text, device)) ++unsentTexts;
    }

    // "success" only when every item went; queued uploads carry the rest to the final report.
    const int notShared = unreadable + refused + unsentTexts;
    Logger::general().info("share hand-off to {}: {} uploads queued, {} of {} items not shared", target, queued,
                           notShared, bookmarks + static_cast<int>(handoff.texts.size()));
    if (queued > 0) {
        uploads.begin(target, queued, notShared);
        return;
    }
    uploads.stopCollecting(target);
    report(target, notShared == 0 ? ShareTransferStatus::success : ShareTransferStatus::failed);
}

void ShareHandoff::report(const std::string& deviceId, ShareTransferStatus status) {
    deps_.channel->reportTransferStatus(deviceId, status);
}

void ShareHandoff::notify(const char* identifier, std::string body, std::string subtitle) {
    if (!deps_.notifications) return;
    UserNotificationRequest request;
    request.identifier = identifier;
    request.title = notificationTitle;
    request.subtitle = std::move(subtitle);
    request.body = std::move(body);
    request.defaultSound = true;
    request.interruptionLevel = InterruptionLevel::active;
    deps_.notifications->add(request);
}

std::string ShareHandoff::fileAccessDeniedBody(int unreadable, int refused, int bookmarks) {
    std::string body;
    if (unreadable > 0) {
        body = fmt::format("{} of {} items could not be read: moved, deleted or without permission to read.",
                           unreadable, bookmarks);
    }
    if (refused > 0) {
        if (!body.empty()) body += ' ';
        body += fmt::format(
            "{} of {} items were refused by the share service: the device is not reachable, or it cannot send them.",
            refused, bookmarks);
    }
    return body;
}

Result<Url, std::string> ShareHandoff::resolveBookmark(std::string_view bookmark) {
    const auto url = Url::parse(bookmark);
    if (!url) return unexpected(fmt::format("{}: not a URI", bookmark));
    if (!url->scheme()) return unexpected(fmt::format("{}: not an absolute URI", bookmark));
    if (!isFileScheme(*url->scheme())) return *url;

    if (const auto& host = url->host(); host && !host->empty() && *host != "localhost") {
        return unexpected(fmt::format("{}: names another host", bookmark));
    }
    const auto path = url->filePath();
    if (!path.is_absolute()) return unexpected(fmt::format("{}: not an absolute path", bookmark));
    if (access(path.c_str(), R_OK) != 0) return unexpected(fmt::format("{}: {}", bookmark, std::strerror(errno)));
    return Url::fromFilePath(path).regularFileUrl();
}

}  // namespace orbilane
