#include "Core/Network/MDNSDiscoveryProvider.h"

namespace orbilane {

std::shared_ptr<MDNSDiscoveryProvider> MDNSDiscoveryProvider::create(std::shared_ptr<HostConfiguration> config) {
    return std::shared_ptr<MDNSDiscoveryProvider>(new MDNSDiscoveryProvider(std::move(config)));
}

MDNSDiscoveryProvider::MDNSDiscoveryProvider(std::shared_ptr<HostConfiguration> config) : config_(std::move(config)) {}

MDNSDiscoveryProvider::~MDNSDiscoveryProvider() { stop(); }

void MDNSDiscoveryProvider::setDelegate(std::weak_ptr<MDNSDiscoveryProviderDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void MDNSDiscoveryProvider::start(std::uint16_t) { running_ = true; }

void MDNSDiscoveryProvider::stop() { running_ = false; }

bool MDNSDiscoveryProvider::isRunning() const { return running_; }

}  // namespace orbilane
