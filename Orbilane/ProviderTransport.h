#pragma once
// The real providers as the application's transports.

#include "Core/Ble/BleConnectionProvider.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Core/Relay/RelayConnectionProvider.h"
#include "Orbilane/AppTransport.h"

#include <memory>
#include <utility>

namespace orbilane {

template <class Provider, class Delegate>
class ProviderTransport final : public AppTransport {
public:
    explicit ProviderTransport(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

    const std::shared_ptr<Provider>& provider() const { return provider_; }

    void setDeviceManager(const std::shared_ptr<DeviceManager>& manager) override {
        provider_->setDelegate(std::weak_ptr<Delegate>(manager));
    }
    void start() override { provider_->start(); }
    void stop() override { provider_->stop(); }
    void restart() override { provider_->restart(); }
    void shutdown() override {
        // The LAN provider ends its event loop here; the relay joins its threads in stop(), and the
        // Bluetooth LE provider ends its loop when it is destroyed.
        if constexpr (requires { provider_->dispose(); }) {
            provider_->dispose();
        } else {
            provider_->stop();
        }
    }

    bool isOnline() const override {
        if constexpr (requires { provider_->isOnline(); }) {
            return provider_->isOnline();
        } else {
            return false;
        }
    }

private:
    std::shared_ptr<Provider> provider_;
};

using LanTransport = ProviderTransport<ConnectionProvider, ConnectionProviderDelegate>;
using BleTransport = ProviderTransport<BleConnectionProvider, BleConnectionProviderDelegate>;
using RelayTransport = ProviderTransport<RelayConnectionProvider, RelayConnectionProviderDelegate>;

}  // namespace orbilane
