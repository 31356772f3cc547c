#pragma once
// A desktop with the notification service (and the presenter) over a simulated notification
// center, a fake clipboard and a private icon directory, and a paired phone on a link without
// a wire: the test hands the phone's packets to its device and reads what was posted, copied
// and sent back. Time is virtual.

#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "FakeClipboard.h"
#include "FakePayloadDownload.h"
#include "ManualMainQueue.h"
#include "Services/Notifications/NotificationsService.h"
#include "Services/UserNotificationManager.h"
#include "SimulatedUserNotificationCenter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace orbilane::testing {

// A fresh directory, removed with the object.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orbilane-notif-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A phone that sends notifications and takes the answers.
inline Peer notificationPhone(std::string name = "Pixel") {
    Peer phone;
    phone.name = std::move(name);
    phone.incoming = {"kdeconnect.notification", "kdeconnect.notification.request", "kdeconnect.notification.reply",
                      "kdeconnect.notification.action", "kdeconnect.ping"};
    phone.outgoing = {"kdeconnect.notification", "kdeconnect.ping"};
    return phone;
}

class NotificationsFixture : public ::testing::Test {
protected:
    NotificationsFixture() { build(); }

    // Builds the desktop again (a restart: the center keeps what it delivered).
    void build(NotificationsService::Limits limits = {}) {
        services = std::make_shared<ServiceManager>();
        manager = DeviceManager::create(host, services);
        presenter = UserNotificationManager::create(center, {host, services, manager, center}, queue);
        NotificationsService::Environment environment;
        environment.center = center;
        environment.presenter = presenter;
        environment.clipboard = clipboard;
        environment.validDevices = NotificationsService::pairedReachableDevices(manager);
        environment.mainQueue = queue;
        environment.iconQueue = queue;
        environment.iconDirectory = icons.path() / "private";
        environment.limits = limits;
        service = NotificationsService::create(std::move(environment));
        services->add(service);
        services->setConfiguration(host);
        queue->runPending();
    }

    // The phone's link opens and the device is set up (its sync window then stays open until
    // the test moves time on).
    std::shared_ptr<Device> connect(const Peer& peer) {
        storePeer(*host, peer.id(), peer.certificate(), true);
        auto link = FakeLink::open(host, peer.identity(), Connection::TransportKind::lan, peer.certificate());
        links[peer.id()] = link;
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*lanProvider, link);
        queue->runPending();
        return manager->device(peer.id());
    }
    void disconnect(const Peer& peer) {
        links[peer.id()]->close();
        queue->runPending();
    }
    FakeLink& link(const Peer& peer) { return *links.at(peer.id()); }

    void receive(const Peer& peer, Json body, std::shared_ptr<PayloadDownload> payload = nullptr) {
        DataPacket packet("kdeconnect.notification", std::move(body));
        packet.downloadTask = std::move(payload);
        receivePacket(peer, packet);
    }
    void receivePacket(const Peer& peer, const DataPacket& packet) {
        auto device = manager->device(peer.id());
        ASSERT_NE(device, nullptr);
        device->connectionDidReadPacket(links.at(peer.id()), packet);
        queue->runPending();
    }

    // A full notification body; `extra` adds or replaces keys.
    static Json notification(const std::string& id, Json extra = Json::object()) {
        Json body = {{"id", id}, {"appName", "Chat"}, {"ticker", "Ann: hello"}, {"title", "Ann"},
                     {"text", "hello"}, {"isClearable", true}};
        body.update(extra);
        return body;
    }

    std::string localId(const Peer& peer, const std::string& id) const {
        return *NotificationsService::notificationId(peer.id(), id);
    }
    // The packets the device sent the phone, in order, without completing them.
    std::vector<DataPacket> sentTo(const Peer& peer) {
        std::vector<DataPacket> packets;
        for (const auto& entry : link(peer).sent) packets.push_back(entry.packet);
        return packets;
    }
    std::vector<DataPacket> sentOfType(const Peer& peer, const std::string& type) {
        std::vector<DataPacket> packets;
        for (const auto& packet : sentTo(peer)) {
            if (packet.type == type) packets.push_back(packet);
        }
        return packets;
    }
    // Lets the sync window of a fresh setup close with nothing received.
    void settle() {
        queue->advance(NotificationsService::initialSyncTimeout);
        queue->runPending();
    }

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scoped{queue};
    TemporaryDirectory icons;
    std::shared_ptr<Configuration> host = makeConfiguration();
    std::shared_ptr<SimulatedUserNotificationCenter> center = std::make_shared<SimulatedUserNotificationCenter>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<ServiceManager> services;
    std::shared_ptr<DeviceManager> manager;
    std::shared_ptr<UserNotificationManager> presenter;
    std::shared_ptr<NotificationsService> service;
    std::shared_ptr<ConnectionProvider> lanProvider = ConnectionProvider::create(host);
    std::map<std::string, std::shared_ptr<FakeLink>> links;
};

}  // namespace orbilane::testing
