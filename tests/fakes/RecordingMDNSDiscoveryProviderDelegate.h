#pragma once
// Keeps every peer the DNS-SD discovery hands over, with whether it came on the main thread.
// Read it on the main thread.

#include "Core/Lan/MDNSDiscoveryProvider.h"
#include "Platform/MainQueue.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orbilane::testing {

class RecordingMDNSDiscoveryProviderDelegate final : public MDNSDiscoveryProviderDelegate {
public:
    struct Discovery {
        std::string host;
        std::uint16_t port = 0;
        std::string deviceId;
        bool onMainThread = false;

        bool operator==(const Discovery&) const = default;
    };

    void mdnsProviderDiscoveredDevice(MDNSDiscoveryProvider&, const std::string& host, std::uint16_t port,
                                      const std::string& deviceId) override {
        const auto main = MainQueue::main();
        discoveries.push_back({host, port, deviceId, main && main->isMainThread()});
    }

    // The discoveries of one peer, in order.
    std::vector<Discovery> of(const std::string& deviceId) const {
        std::vector<Discovery> found;
        for (const auto& discovery : discoveries) {
            if (discovery.deviceId == deviceId) found.push_back(discovery);
        }
        return found;
    }

    std::vector<Discovery> discoveries;
};

}  // namespace orbilane::testing
