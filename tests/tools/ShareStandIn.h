#pragma once
// A stand-in for the share service until it exists: it takes the hand-off's texts and sends
// each as a "kdeconnect.share.request" with a "text" field, as the share service will. Links
// and files are refused (skipped). Registered by orbilane-testhost --share-stand-in.

#include "Core/Devices/Device.h"
#include "Core/Packets/DataPacket.h"
#include "Services/KnownServices.h"
#include "Services/Share/ExtensionShareService.h"
#include "Core/Devices/Service.h"

#include <memory>
#include <string>

namespace orbilane::testing {

class ShareStandIn final : public Service, public ExtensionShareService {
public:
    explicit ShareStandIn(std::shared_ptr<ShareHandoffChannel> channel)
        : descriptor_(knownService("org.zentrovia.services.share")), pending_(std::move(channel)) {}

    std::string id() const override { return descriptor_.serviceId; }
    const std::set<std::string>& incomingCapabilities() const override { return descriptor_.incomingCapabilities; }
    const std::set<std::string>& outgoingCapabilities() const override { return descriptor_.outgoingCapabilities; }
    void setup(const std::shared_ptr<Device>&) override {}
    void cleanup(const std::shared_ptr<Device>&) override {}
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>&) override { return {}; }
    void performAction(int, const std::shared_ptr<Device>&) override {}
    bool handleDataPacket(const DataPacket&, const std::shared_ptr<Device>&, const std::shared_ptr<Connection>&) override {
        return false;
    }

    ExtensionShareResult shareFromExtension(const Url&, const std::shared_ptr<Device>&) override {
        return ExtensionShareResult::skipped;
    }
    bool shareFromExtension(const std::string& text, const std::shared_ptr<Device>& device) override {
        if (device->pairingStatus() != PairingStatus::Paired || !device->isReachable()) return false;
        device->send(DataPacket("kdeconnect.share.request", Json{{"text", text}}));
        return true;
    }
    PendingExtensionUploads& pendingExtensionUploads() override { return pending_; }

private:
    const ServiceDescriptor& descriptor_;
    PendingExtensionUploads pending_;
};

}  // namespace orbilane::testing
