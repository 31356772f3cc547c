#pragma once
// The control center's side of the window tests: scripted services with the program's service
// ids and action titles, a device data source the test fills by hand, and the device world
// with a control-center model over its device manager.

#include "Core/Devices/Device.h"
#include "Services/Share/ExtensionShareService.h"
#include "DeviceWorld.h"
#include "UI/ControlCenter/ControlCenterViewModel.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orbilane::testing {

// A service whose actions the test sets: (id, title, description), and notices by id; records "perform:<id>:<device>".
class ScriptedService : public Service {
public:
    struct Offer {
        int id;
        std::string title;
        std::string description;
    };

    ScriptedService(std::string id, std::set<std::string> incoming, std::set<std::string> outgoing)
        : id_(std::move(id)), incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}

    static std::shared_ptr<ScriptedService> make(std::string id, std::set<std::string> incoming,
                                                 std::set<std::string> outgoing, std::vector<Offer> offers = {}) {
        auto service = std::make_shared<ScriptedService>(std::move(id), std::move(incoming), std::move(outgoing));
        service->offers = std::move(offers);
        service->self_ = service;
        return service;
    }

    std::string id() const override { return id_; }
    const std::set<std::string>& incomingCapabilities() const override { return incoming_; }
    const std::set<std::string>& outgoingCapabilities() const override { return outgoing_; }
    void setup(const std::shared_ptr<Device>& device) override { calls.push_back("setup:" + device->id()); }
    void cleanup(const std::shared_ptr<Device>& device) override { calls.push_back("cleanup:" + device->id()); }
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override {
        std::vector<ServiceAction> result;
        if (offersFor && !offersFor(device)) return result;
        for (const auto& offer : offers) {
            result.push_back({offer.id, ServiceAction::defaultGroup, offer.title, offer.description, self_.lock(), device});
        }
        return result;
    }
    void performAction(int actionId, const std::shared_ptr<Device>& device) override {
        calls.push_back("perform:" + std::to_string(actionId) + ":" + device->id());
        if (onPerform) onPerform(actionId);
    }
    std::string actionNotice(int actionId, const std::shared_ptr<Device>&) const override {
        auto notice = notices.find(actionId);
        return notice == notices.end() ? std::string() : notice->second;
    }
    bool handleDataPacket(const DataPacket&, const std::shared_ptr<Device>&, const std::shared_ptr<Connection>&) override {
        return false;
    }

    int performed(int actionId) const {
        int n = 0;
        for (const auto& call : calls) n += call.rfind("perform:" + std::to_string(actionId) + ":", 0) == 0;
        return n;
    }

    std::vector<Offer> offers;
    std::map<int, std::string> notices;
    std::vector<std::string> calls;
    std::function<void(int)> onPerform;
    // When set, only the devices it accepts get the offers.
    std::function<bool(const std::shared_ptr<Device>&)> offersFor;

    // For services built on this one.
    void setSelf(std::weak_ptr<Service> self) { self_ = std::move(self); }

private:
    std::string id_;
    std::set<std::string> incoming_;
    std::set<std::string> outgoing_;
    std::weak_ptr<Service> self_;
};

// The share service as the panel sees it: "Send Files" for a paired device, and every
// shareFromExtension call written down; files named in `skip` are skipped.
class ScriptedShareService : public ScriptedService, public ExtensionShareService {
public:
    ScriptedShareService() : ScriptedService("org.zentrovia.services.share", {"kdeconnect.share.request"}, {"kdeconnect.share.request"}), pending_(nullptr) {}
    static std::shared_ptr<ScriptedShareService> make() {
        auto service = std::make_shared<ScriptedShareService>();
        service->offers = {{0, "Send Files", "Upload files to the peer device."}};
        service->setSelf(service);
        return service;
    }
    ExtensionShareResult shareFromExtension(const Url& url, const std::shared_ptr<Device>& device) override {
        shared.push_back(url.filePath().string());
        devices.push_back(device->id());
        if (!device->isReachable()) return ExtensionShareResult::skipped;
        return skip.count(url.filePath().filename().string()) ? ExtensionShareResult::skipped
                                                             : ExtensionShareResult::fileUploadQueued;
    }
    bool shareFromExtension(const std::string&, const std::shared_ptr<Device>&) override { return false; }
    PendingExtensionUploads& pendingExtensionUploads() override { return pending_; }

    std::vector<std::string> shared;
    std::vector<std::string> devices;
    std::set<std::string> skip;

private:
    PendingExtensionUploads pending_;
};

// The remote display service's ids and titles as the panels see them.
inline std::shared_ptr<ScriptedService> remoteDisplayService(std::vector<ScriptedService::Offer> offers) {
    return ScriptedService::make("org.zentrovia.services.remotedisplay",
                                 {"kdeconnect.remotedisplay", "kdeconnect.remotedisplay.input"},
                                 {"kdeconnect.remotedisplay", "kdeconnect.remotedisplay.request"}, std::move(offers));
}

struct HandFilledDataSource : DeviceDataSource {
    std::vector<std::shared_ptr<Device>> unpaired, paired, pairedReachable, unavailable;
    std::vector<std::shared_ptr<Device>> unpairedDevices() const override { return unpaired; }
    std::vector<std::shared_ptr<Device>> pairedDevices() const override { return paired; }
    std::vector<std::shared_ptr<Device>> pairedReachableDevices() const override { return pairedReachable; }
    std::vector<std::shared_ptr<Device>> unavailableDevices() const override { return unavailable; }
};

inline std::vector<std::string> ids(const std::vector<std::shared_ptr<Device>>& devices) {
    std::vector<std::string> result;
    for (const auto& device : devices) result.push_back(device->id());
    return result;
}

// A peer taking and sending `types`, as a live device over a LAN link, paired when `paired`.
inline std::shared_ptr<Device> liveDevice(DeviceWorld& world, const std::string& name, bool paired,
                                          const std::set<std::string>& types, const std::string& type = "phone") {
    Peer peer;
    peer.name = name;
    peer.type = type;
    peer.incoming = types;
    peer.outgoing = types;
    auto link = world.deliver(peer);
    auto device = world.manager->device(peer.id());
    if (paired) world.pairOver(*link, *device);
    return device;
}

}  // namespace orbilane::testing
