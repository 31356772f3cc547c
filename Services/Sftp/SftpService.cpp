#include "Services/Sftp/SftpService.h"

#include "Core/Devices/Device.h"
#include "Core/Link/Connection.h"
#include "Core/Utils/NetworkUtils.h"
#include "Core/Utils/PeerText.h"
#include "Files/BackgroundWork.h"
#include "Platform/Log.h"
#include "Services/ActivityLog.h"
#include "Services/KnownServices.h"
#include "Services/Sftp/SftpPacket.h"

#include <fmt/format.h>

#include <thread>

namespace orbilane {

namespace {

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService("org.zentrovia.services.sftp");
    return known;
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += ", ";
        text += part;
    }
    return text;
}

}  // namespace

std::shared_ptr<SftpService> SftpService::create(Environment environment) {
    if (!environment.queue) environment.queue = MainQueue::main();
    if (!environment.connect) {
        environment.connect = [](SftpFileSystem::Parameters parameters) -> Result<std::shared_ptr<FileSystem>, FileError> {
            auto connected = SftpFileSystem::connect(std::move(parameters));
            if (!connected) return unexpected(connected.error());
            return std::shared_ptr<FileSystem>(*connected);
        };
    }
    return std::make_shared<SftpService>(Passkey{}, std::move(environment));
}

SftpService::SftpService(Passkey, Environment environment) : env_(std::move(environment)) {}

std::string SftpService::id() const { return descriptor().serviceId; }
const std::set<std::string>& SftpService::incomingCapabilities() const { return descriptor().incomingCapabilities; }
const std::set<std::string>& SftpService::outgoingCapabilities() const { return descriptor().outgoingCapabilities; }

std::vector<ServiceAction> SftpService::actions(const std::shared_ptr<Device>& device) {
    if (!device->incomingCapabilities().count(SftpPacket::requestType)) return {};
    return {{browseAction, ServiceAction::defaultGroup, "Browse Files", "Browse device files", shared_from_this(),
             device}};
}

void SftpService::performAction(int actionId, const std::shared_ptr<Device>& device) {
    if (actionId != browseAction) return;
    activatingSftp(device);
    device->send(SftpPacket::makeRequest());
}

void SftpService::cancelTimer(const std::string& deviceId) {
    auto found = requestTimers_.find(deviceId);
    if (found == requestTimers_.end()) return;
    found->second->cancel();
    requestTimers_.erase(found);
}

void SftpService::activatingSftp(const std::shared_ptr<Device>& device) {
    const std::string deviceId = device->id();
    // A second click starts the wait again.
    cancelTimer(deviceId);
    if (env_.pages) {
        env_.pages->presentBrowserConnecting(deviceId, device->name(), [weak = weak_from_this(), deviceId] {
            if (auto self = weak.lock()) self->cancelTimer(deviceId);
        });
    }
    requestTimers_[deviceId] = env_.queue->postAfter(requestTimeout, [weak = weak_from_this(), device] {
        if (auto self = weak.lock()) self->failedToActivateSftp(device, std::nullopt);
    });
}

void SftpService::failedToActivateSftp(const std::shared_ptr<Device>& device, std::optional<std::string> reason) {
    cancelTimer(device->id());
    env_.queue->post([weak = weak_from_this(), deviceId = device->id(), name = device->name(),
                      reason = std::move(reason)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->env_.pages) self->env_.pages->dismissBrowserConnecting(deviceId);
        if (self->env_.alerts) {
            self->env_.alerts->show(failedMessage,
                                    reason ? *reason : "Failed to initialize browse session for " + name + ".");
        }
    });
}

void SftpService::endWithoutOffer(const std::shared_ptr<Device>& device, bool alert) {
    if (alert) return failedToActivateSftp(device, std::nullopt);
    cancelTimer(device->id());
    if (env_.pages) env_.pages->dismissBrowserConnecting(device->id());
}

void SftpService::cleanup(const std::shared_ptr<Device>& device) {
    if (!requestTimers_.count(device->id())) return;
    cancelTimer(device->id());
    failedToActivateSftp(device, std::nullopt);
}

bool SftpService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                   const std::shared_ptr<Connection>& connection) {
    if (packet.type != SftpPacket::type) return false;
    handleSftpPacket(packet, device, connection);
    return true;
}

void SftpService::handleSftpPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                   const std::shared_ptr<Connection>& connection) {
    // Only an awaited answer counts: not a late one, a second one, or one after a cancel.
    if (!requestTimers_.count(device->id())) return;
    cancelTimer(device->id());

    auto unreadable = [&](SftpPacketError error) {
        Logger::services().error("Failed to handle SFTP data packet: {}", toString(error));
        failedToActivateSftp(device, std::nullopt);
    };
    auto errorMessage = SftpPacket::getErrorMessage(packet);
    if (!errorMessage) return unreadable(errorMessage.error());
    if (*errorMessage && !(*errorMessage)->empty()) return failedToActivateSftp(device, **errorMessage);
    auto stop = SftpPacket::getStop(packet);
    if (!stop) return unreadable(stop.error());
    if (*stop) return endWithoutOffer(device, false);
    auto ip = SftpPacket::getIp(packet);
    if (!ip) return unreadable(ip.error());
    if (!*ip) return endWithoutOffer(device, true);
    auto port = SftpPacket::getPort(packet);
    if (!port) return unreadable(port.error());
    if (!*port) return endWithoutOffer(device, true);

    std::string advertised = **ip;
    if (!advertised.empty() && !SftpPacket::isAddressLiteral(advertised)) {
        Logger::services().error("SFTP offer from {} names no address: {}", peerText(device->name()),
                                 peerText(advertised));
        advertised.clear();
    }
    std::string link = connection ? connection->peerAddress().host() : std::string();
    const auto own = env_.ownAddresses ? env_.ownAddresses() : NetworkUtils::interfaceAddresses();
    for (auto* candidate : {&link, &advertised}) {
        if (candidate->empty()) continue;
        if (!SftpPacket::namesThisComputer(*candidate) && !SftpPacket::namesOneOf(*candidate, own)) continue;
        Logger::services().error("SFTP offer from {}: {} is this computer, not the phone; not tried",
                                 peerText(device->name()), peerText(*candidate));
        candidate->clear();
    }
    auto hosts = SftpPacket::hostCandidates(link, advertised);
    if (hosts.empty()) return endWithoutOffer(device, true);
    Logger::services().info("SFTP endpoint for {}: advertised {}, link {}, trying {} port {}",
                            peerText(device->name()), peerText(**ip), link, join(hosts), **port);

    auto user = SftpPacket::getUser(packet);
    if (!user) return unreadable(user.error());
    auto password = SftpPacket::getPassword(packet);
    if (!password) return unreadable(password.error());
    auto path = SftpPacket::getPath(packet);
    if (!path) return unreadable(path.error());
    if (!*user || !*password || !*path) return endWithoutOffer(device, true);
    openBrowser(device, std::move(hosts), **port, **user, **password, **path);
}

void SftpService::openBrowser(const std::shared_ptr<Device>& device, std::vector<std::string> hosts,
                              std::uint16_t port, std::string user, std::string password, std::string path) {
    BackgroundWork::start([weak = weak_from_this(), connect = env_.connect, queue = env_.queue, deviceId = device->id(),
                 name = device->name(), device, hosts = std::move(hosts), port, user = std::move(user),
                 password = std::move(password), path = std::move(path)] {
        std::optional<FileError> lastError;
        for (const auto& host : hosts) {
            SftpFileSystem::Parameters parameters;
            parameters.name = name;
            parameters.host = host;
            parameters.port = port;
            parameters.user = user;
            parameters.password = password;
            parameters.path = path;
            auto fileSystem = connect(std::move(parameters));
            if (fileSystem) {
                queue->post([weak, fileSystem = *fileSystem, deviceId, name] {
                    auto self = weak.lock();
                    if (!self) return;
                    if (self->env_.pages) self->env_.pages->presentBrowser(fileSystem, deviceId);
                    ActivityLog::record("Browsing files on " + name, ActivityLog::Kind::info);
                });
                return;
            }
            Logger::services().error("SFTP connect to {}:{} failed: {}", host, port,
                                     fileSystem.error().description());
            lastError = fileSystem.error();
        }
        std::string reason = fmt::format("Could not connect to {} (tried {}, port {}). {}", name, join(hosts), port,
                                         lastError ? lastError->description() : std::string());
        queue->post([weak, device, reason = std::move(reason)] {
            if (auto self = weak.lock()) self->failedToActivateSftp(device, reason);
        });
    });
}

}  // namespace orbilane
