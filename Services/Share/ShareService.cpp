#include "Services/Share/ShareService.h"

#include "Core/Devices/Device.h"
#include "Core/Devices/ServiceManager.h"
#include "Core/Link/Connection.h"
#include "Core/Utils/FileStreams.h"
#include "Core/Utils/PeerText.h"
#include "Core/Utils/Url.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Services/ActivityLog.h"
#include "Services/KnownServices.h"
#include "Services/Share/SharePacket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace orbilane {

namespace {

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService(ShareService::serviceId);
    return known;
}

const Logger& log() { return Logger::sharing(); }

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Writes every byte; false with errno set on a failure (a full disk).
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

std::shared_ptr<ShareService> ShareService::create(Environment environment) {
    return std::make_shared<ShareService>(Passkey{}, std::move(environment));
}

ShareService::ShareService(Passkey, Environment environment)
    : env_(std::move(environment)),
      queue_(env_.queue ? env_.queue : MainQueue::main()),
      pending_(env_.channel) {}

const std::set<std::string>& ShareService::incomingCapabilities() const { return descriptor().incomingCapabilities; }
const std::set<std::string>& ShareService::outgoingCapabilities() const { return descriptor().outgoingCapabilities; }

void ShareService::setup(const std::shared_ptr<Device>& device) { devices_[device->id()] = device; }
void ShareService::cleanup(const std::shared_ptr<Device>& device) { devices_.erase(device->id()); }

// MARK: - Receiving

bool ShareService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                    const std::shared_ptr<Connection>&) {
    if (packet.type != SharePacket::type) return false;
    log().debug("handleDataPacket(type: {}, id: {}) from device: {}", packet.type, packet.id, peerText(device->id()));
    auto request = SharePacket::readRequest(packet);
    if (!request) {
        log().error("Error while handling share packet: {}", toString(request.error()));
        return true;
    }
    if (!acceptsContentFrom(device)) {
        log().notice("Share packet from {} ignored: not paired, or sharing is off for it", peerText(device->id()));
        if (packet.downloadTask) packet.downloadTask->close();
        return true;
    }
    switch (request->kind) {
        case ShareRequest::Kind::file: downloadFile(request->filename, packet.downloadTask, packet.id, device); break;
        case ShareRequest::Kind::text: receiveText(request->filename, request->text); break;
        case ShareRequest::Kind::link: receiveLink(request->url); break;
        case ShareRequest::Kind::unknown: log().error("Unknown shared content"); break;
    }
    return true;
}

bool ShareService::acceptsContentFrom(const std::shared_ptr<Device>& device) const {
    if (device->pairingStatus() != PairingStatus::Paired) return false;
    return !env_.isEnabled || env_.isEnabled(*this, device->id());
}

void ShareService::downloadFile(const std::optional<std::string>& name, const std::shared_ptr<PayloadDownload>& task,
                                std::int64_t packetId, const std::shared_ptr<Device>& device) {
    if (!name) {
        log().error("Shared file from {} has no name; not fetched", peerText(device->id()));
        task->close();
        showDownloadFinish(packetId, std::nullopt, device->name(), false, std::nullopt);
        return;
    }
    const auto fileName = ShareFiles::safeFileName(*name);
    if (!fileName) {
        log().error("Shared file name names no file: {}", peerText(*name));
        task->close();
        showDownloadFinish(packetId, std::nullopt, device->name(), false, std::nullopt);
        return;
    }
    WaitingDownload download{task, packetId, *fileName, device->id(), device->name()};
    const auto& limits = env_.downloadLimits;
    if (runningFor(download.deviceId) < limits.runningPerDevice && downloads_.size() < limits.runningTotal) {
        startDownload(std::move(download));
        return;
    }
    if (waitingFor(download.deviceId) >= limits.waitingPerDevice || waiting_.size() >= limits.waitingTotal) {
        log().error("Shared file {} from {} not fetched: {} downloads run and {} wait", peerText(download.fileName),
                    peerText(download.deviceId), downloads_.size(), waiting_.size());
        task->close();
        showDownloadRefused(download.deviceId, download.deviceName, download.fileName);
        return;
    }
    log().notice("Shared file {} from {} waits for its turn: {} downloads run", peerText(download.fileName),
                 peerText(download.deviceId), downloads_.size());
    waiting_.push_back(std::move(download));
}

std::size_t ShareService::runningFor(const std::string& deviceId) const {
    return static_cast<std::size_t>(std::count_if(downloads_.begin(), downloads_.end(),
                                                  [&](const DownloadInfo& info) { return info.deviceId == deviceId; }));
}

std::size_t ShareService::waitingFor(const std::string& deviceId) const {
    return static_cast<std::size_t>(std::count_if(
        waiting_.begin(), waiting_.end(), [&](const WaitingDownload& waiting) { return waiting.deviceId == deviceId; }));
}

void ShareService::startWaitingDownloads() {
    const auto& limits = env_.downloadLimits;
    for (auto it = waiting_.begin(); it != waiting_.end() && downloads_.size() < limits.runningTotal;) {
        if (runningFor(it->deviceId) >= limits.runningPerDevice) {
            ++it;
            continue;
        }
        WaitingDownload next = std::move(*it);
        it = waiting_.erase(it);
        // Its end is reported through the queue, never from in here.
        startDownload(std::move(next));
    }
}

void ShareService::startDownload(WaitingDownload download) {
    const auto& task = download.task;
    const std::string& fileName = download.fileName;
    const std::filesystem::path folderPath = env_.downloadFolder ? env_.downloadFolder() : Paths::downloadDirectory();
    auto folder = ShareFiles::openFolder(folderPath, true);
    if (!folder) {
        log().error("Downloads folder {} unavailable: {}", folderPath.string(), folder.error().message());
        task->close();
        showDownloadFinish(download.packetId, fileName, download.deviceName, false, std::nullopt);
        return;
    }
    auto part = ShareFiles::createExclusive(folder->get(), fileName + ".part");
    if (!part) {
        log().error("No partial file for {} in {}: {}", peerText(fileName), folderPath.string(),
                    part.error().message());
        task->close();
        showDownloadFinish(download.packetId, fileName, download.deviceName, false, std::nullopt);
        return;
    }
    downloads_.push_back({task, download.packetId, fileName, part->name, folderPath,
                          std::make_shared<UniqueFd>(std::move(folder).value()), download.deviceId,
                          download.deviceName});
    task->setDelegate(weak_from_this());
    task->start(std::make_shared<FdOutputStream>(std::move(part->fd)));
    showDownloadStart(download.packetId, download.deviceName);
}

void ShareService::downloadTaskFinished(const std::shared_ptr<PayloadDownload>& task, bool success) {
    log().debug("downloadTask finishedWithSuccess: {}", success);
    const auto found = std::find_if(downloads_.begin(), downloads_.end(),
                                    [&](const DownloadInfo& info) { return info.task == task; });
    if (found == downloads_.end()) return;
    const DownloadInfo info = std::move(*found);
    downloads_.erase(found);
    startWaitingDownloads();

    std::optional<std::string> finalName;
    if (success) {
        auto moved = ShareFiles::moveToFreeName(info.folder->get(), info.partName, info.fileName);
        if (moved) {
            finalName = std::move(moved).value();
        } else {
            log().error("Could not move {} to a free name: {}", peerText(info.partName), moved.error().message());
        }
    }
    if (finalName) {
        showDownloadFinish(info.packetId, finalName, info.deviceName, true, info.folderPath / *finalName);
        ActivityLog::record("Received " + info.fileName + " from " + info.deviceName, ActivityLog::Kind::transfer);
    } else {
        showDownloadFinish(info.packetId, info.fileName, info.deviceName, false, std::nullopt);
        ActivityLog::record("Receiving " + info.fileName + " from " + info.deviceName + " failed",
                            ActivityLog::Kind::warn);
    }
}

void ShareService::receiveText(const std::optional<std::string>& name, const std::string& text) {
    // The peer's name is only a label: the file is always a new ".txt", so the peer cannot
    // choose the program that opens it, nor replace a file.
    std::string fileName = (name ? ShareFiles::safeFileName(*name) : std::nullopt).value_or("shared text");
    if (!lowercase(fileName).ends_with(".txt")) fileName += ".txt";
    const std::filesystem::path folderPath =
        env_.textFolder.empty() ? Paths::cacheDirectory() / "shared-texts" : env_.textFolder;
    if (!Paths::ensureDirectory(folderPath, 0700)) {
        log().error("Error while handling share packet: no private folder {}", folderPath.string());
        return;
    }
    auto folder = ShareFiles::openFolder(folderPath, false);
    if (!folder) {
        log().error("Error while handling share packet: {}", folder.error().message());
        return;
    }
    auto file = ShareFiles::createExclusive(folder->get(), fileName);
    if (!file) {
        log().error("Error while handling share packet: {}", file.error().message());
        return;
    }
    if (!writeAll(file->fd.get(), text)) {
        log().error("Error while handling share packet: {}", std::strerror(errno));
        ::unlinkat(folder->get(), file->name.c_str(), 0);
        return;
    }
    file->fd.reset();
    const std::string url = Url::fromFilePath(folderPath / file->name).string();
    if (env_.opener && !env_.opener->open(url)) log().error("Could not open the shared text {}", url);
}

void ShareService::receiveLink(const std::string& url) {
    const auto scheme = lowercase(Url::parse(url)->scheme().value_or(""));
    if (scheme != "http" && scheme != "https") {
        log().notice("Shared link not opened: scheme {} is not a web link", peerText(scheme));
        return;
    }
    if (env_.opener && !env_.opener->open(url)) log().error("Could not open the shared link {}", peerText(url));
}

// MARK: - Sending

std::vector<ServiceAction> ShareService::actions(const std::shared_ptr<Device>& device) {
    if (!device->incomingCapabilities().count(SharePacket::type) || device->pairingStatus() != PairingStatus::Paired) {
        return {};
    }
    return {{0, ServiceAction::defaultGroup, "Send Files", "Upload files to the peer device.", shared_from_this(),
             device}};
}

void ShareService::performAction(int actionId, const std::shared_ptr<Device>& device) {
    if (actionId != 0 || device->pairingStatus() != PairingStatus::Paired || !env_.filePicker) return;
    std::weak_ptr<ShareService> weak = weak_from_this();
    std::weak_ptr<Device> weakDevice = device;
    env_.filePicker->pickFiles("Send Files to " + device->name(),
                               [weak, weakDevice](std::vector<std::filesystem::path> files) {
                                   auto self = weak.lock();
                                   auto target = weakDevice.lock();
                                   if (!self || !target) return;
                                   for (const auto& file : files) self->sendFile(file, target);
                               });
}

bool ShareService::sendFile(const std::filesystem::path& path, const std::shared_ptr<Device>& device) {
    bool failedAtOnce = false;
    const auto queued = queueFile(path, device, false, failedAtOnce);
    if (queued && !failedAtOnce) {
        ActivityLog::record("Sending " + path.filename().string() + " to " + device->name(),
                            ActivityLog::Kind::transfer);
    } else {
        ActivityLog::record("Could not send " + path.filename().string() + " to " + device->name(),
                            ActivityLog::Kind::warn);
    }
    return queued.has_value();
}

std::optional<std::int64_t> ShareService::queueFile(const std::filesystem::path& path,
                                                    const std::shared_ptr<Device>& device, bool ownedByHandoff,
                                                    bool& failedAtOnce) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        log().error("Failed to get file information: {}: {}", path.string(), std::strerror(errno));
        return std::nullopt;
    }
    const std::string name = path.filename().string();
    if (!S_ISREG(info.st_mode) || name.empty() || ::access(path.c_str(), R_OK) != 0) return std::nullopt;

    DataPacket packet = SharePacket::makeFile(name, std::make_shared<FileInputStream>(path),
                                              static_cast<std::int64_t>(info.st_size));
    const std::int64_t packetId = packet.id;
    if (ownedByHandoff) pending_.expectUpload(device->id(), packetId);

    // The send's completion reports the upload: a packet that never went out as well as one
    // whose transfer ended, whichever links the device's handler chain holds. A failure in
    // the call itself is reported on the main queue, after the caller has started any count.
    struct Sending {
        bool inCall = true;
        bool failedAtOnce = false;
    };
    auto sending = std::make_shared<Sending>();
    std::weak_ptr<ShareService> weak = weak_from_this();
    device->send(packet, [weak, sending, deviceId = device->id(), deviceName = device->name(), packetId,
                          queue = queue_](bool packetSent, bool payloadSent) {
        const bool uploaded = packetSent && payloadSent;
        if (!sending->inCall) {
            if (auto self = weak.lock()) self->uploadFinished(deviceId, deviceName, packetId, packetSent, uploaded);
            return;
        }
        sending->failedAtOnce = !packetSent;
        queue->post([weak, deviceId, deviceName, packetId, packetSent, uploaded] {
            if (auto self = weak.lock()) self->uploadFinished(deviceId, deviceName, packetId, packetSent, uploaded);
        });
    });
    sending->inCall = false;
    failedAtOnce = sending->failedAtOnce;
    if (!failedAtOnce) showUploadStart(device);
    return packetId;
}

void ShareService::uploadFinished(const std::string& deviceId, const std::string& deviceName, std::int64_t packetId,
                                  bool packetSent, bool uploaded) {
    if (!packetSent) log().error("Share upload {} to {} never went out", packetId, peerText(deviceId));
    showUploadFinish(deviceId, deviceName, uploaded);
    pending_.uploadEnded(deviceId, packetId, uploaded);
    // The link's report of the same packet follows in this turn of the queue: it is not shown
    // again.
    reportedUploads_.insert(packetId);
    queue_->post([weak = weak_from_this(), packetId] {
        if (auto self = weak.lock()) self->reportedUploads_.erase(packetId);
    });
}

void ShareService::connectionDidSendPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet,
                                           bool uploadedPayload) {
    if (packet.type != SharePacket::type || !packet.hasPayload()) return;
    if (reportedUploads_.count(packet.id)) return;
    std::optional<std::string> deviceId;
    std::optional<std::string> deviceName;
    if (auto identity = connection ? connection->identity() : std::nullopt) {
        if (auto id = identity->getDeviceId()) deviceId = *id;
        if (auto name = identity->getDeviceName()) deviceName = *name;
    }
    showUploadFinish(deviceId.value_or("unknown-device"), deviceName.value_or("Unknown Device"), uploadedPayload);
    if (deviceId) pending_.uploadEnded(*deviceId, packet.id, uploadedPayload);
}

// MARK: - Hand-off

ExtensionShareResult ShareService::shareFromExtension(const Url& url, const std::shared_ptr<Device>& device) {
    if (!device->isReachable() || device->pairingStatus() != PairingStatus::Paired) {
        showDeviceUnreachable(device);
        return ExtensionShareResult::skipped;
    }
    if (!url.isFileUrl()) {
        device->send(SharePacket::makeUrl(url.string()));
        return ExtensionShareResult::sentWithoutPayload;
    }
    bool failedAtOnce = false;
    if (!queueFile(url.filePath(), device, true, failedAtOnce)) {
        log().error("Cannot share file URL (unsupported content type): {}", url.string());
        return ExtensionShareResult::skipped;
    }
    const std::string name = url.filePath().filename().string();
    if (failedAtOnce) {
        ActivityLog::record("Could not send " + name + " to " + device->name(), ActivityLog::Kind::warn);
    } else {
        ActivityLog::record("Sending " + name + " to " + device->name(), ActivityLog::Kind::transfer);
    }
    // Queued even when it failed at once: the failure is counted into the hand-off's status.
    return ExtensionShareResult::fileUploadQueued;
}

bool ShareService::shareFromExtension(const std::string& text, const std::shared_ptr<Device>& device) {
    if (!device->isReachable() || device->pairingStatus() != PairingStatus::Paired) {
        showDeviceUnreachable(device);
        return false;
    }
    device->send(SharePacket::makeText(text));
    return true;
}

// MARK: - Notifications

void ShareService::postTransfer(UserNotificationRequest request) {
    if (!env_.center) return;
    if (env_.notificationIconPath) request.imagePath = env_.notificationIconPath;
    const std::uint64_t posting = ++nextPosting_;
    postings_[request.identifier] = posting;
    env_.center->add(request, [](std::optional<UserNotificationError> error) {
        if (error) log().error("Failed to post share notification: {}", error->message);
    });
    std::weak_ptr<ShareService> weak = weak_from_this();
    queue_->postAfter(notificationLifetime, [weak, identifier = request.identifier, posting] {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->postings_.find(identifier);
        // A later notification took the identifier: it has its own 5 s.
        if (found == self->postings_.end() || found->second != posting) return;
        self->postings_.erase(found);
        self->env_.center->removeNotification(identifier);
    });
}

void ShareService::showUploadStart(const std::shared_ptr<Device>& device) {
    UserNotificationRequest request;
    request.identifier = uploadStartPrefix + device->id();
    request.title = device->name();
    request.subtitle = "Outbound Transfer in Progress";
    request.body = "Sending File to " + device->name();
    request.interruptionLevel = InterruptionLevel::passive;
    postTransfer(std::move(request));
}

void ShareService::showUploadFinish(const std::string& deviceId, const std::string& deviceName, bool succeeded) {
    UserNotificationRequest request;
    request.identifier = uploadFinishPrefix + deviceId;
    request.title = deviceName;
    request.subtitle = succeeded ? "Outbound Transfer Successful" : "Outbound Transfer Failed";
    request.body = succeeded ? "File sent to " + deviceName : "Failed to send file to " + deviceName;
    request.defaultSound = true;
    request.interruptionLevel = InterruptionLevel::active;
    postTransfer(std::move(request));
}

void ShareService::showDownloadStart(std::int64_t packetId, const std::string& deviceName) {
    UserNotificationRequest request;
    request.identifier = downloadPrefix + std::to_string(packetId);
    request.title = deviceName;
    request.subtitle = "Inbound Transfer in Progress";
    request.body = "Receiving File from " + deviceName;
    request.interruptionLevel = InterruptionLevel::active;
    postTransfer(std::move(request));
}

void ShareService::showDownloadFinish(std::int64_t packetId, const std::optional<std::string>& name,
                                      const std::string& deviceName, bool succeeded,
                                      const std::optional<std::filesystem::path>& savedFile) {
    UserNotificationRequest request;
    request.identifier = downloadPrefix + std::to_string(packetId);
    request.title = deviceName;
    request.subtitle = succeeded ? "Inbound Transfer Successful" : "Inbound Transfer Failed";
    request.body = name ? "Received '" + *name + "' from " + deviceName : "File received from " + deviceName;
    request.defaultSound = true;
    request.interruptionLevel = InterruptionLevel::active;
    if (succeeded && savedFile) {
        request.userInfo[downloadUrlKey] = Url::fromFilePath(*savedFile).string();
        request.userInfo[UserNotificationManager::key(UserNotificationManager::Property::actionHandlerClass)] =
            handlerName;
        request.categoryIdentifier = downloadFinishedCategory;
    }
    postTransfer(std::move(request));
}

void ShareService::showDownloadRefused(const std::string& deviceId, const std::string& deviceName,
                                       const std::string& name) {
    // A burst of refusals is one notice: later ones only stretch the burst, which ends once the
    // device has had none for a notice's lifetime.
    const auto now = queue_->now();
    auto [last, first] = lastRefusal_.try_emplace(deviceId, now);
    const bool sameBurst = !first && now - last->second < notificationLifetime;
    last->second = now;
    if (sameBurst) return;
    UserNotificationRequest request;
    request.identifier = downloadPrefix + std::string("refused.") + deviceId;
    request.title = deviceName;
    request.subtitle = "Inbound Transfer Failed";
    request.body = "Too many files at once from " + deviceName + "; '" + name + "' was not received";
    request.defaultSound = true;
    request.interruptionLevel = InterruptionLevel::active;
    postTransfer(std::move(request));
}

void ShareService::showDeviceUnreachable(const std::shared_ptr<Device>& device) {
    if (!env_.center) return;
    UserNotificationRequest request;
    request.identifier = unreachableIdentifier;
    request.title = device->name();
    request.subtitle = "Outbound Transfer Failed";
    request.body = device->name() + " is no longer reachable.";
    request.defaultSound = true;
    request.interruptionLevel = InterruptionLevel::timeSensitive;
    env_.center->add(request);
}

bool ShareService::openDownloadedFile(const UserNotificationResponse& response) {
    if (response.actionIdentifier != openFileAction &&
        response.actionIdentifier != UserNotificationResponse::defaultActionIdentifier) {
        return false;
    }
    const Json& userInfo = response.userInfo();
    if (!userInfo.is_object()) return false;
    const auto found = userInfo.find(downloadUrlKey);
    if (found == userInfo.end() || !found->is_string()) return false;
    const auto url = Url::parse(found->get<std::string>());
    if (!url || !url->isFileUrl()) return false;
    return env_.opener && env_.opener->open(url->string());
}

ActionDisposition ShareService::handleAction(const UserNotificationResponse& response,
                                             const UserNotificationContext& context) {
    if (!context.serviceManager) return ActionDisposition::withdraw;
    if (auto service = context.serviceManager->service<ShareService>()) service->openDownloadedFile(response);
    return ActionDisposition::withdraw;
}

}  // namespace orbilane
