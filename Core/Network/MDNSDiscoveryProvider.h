#pragma once
// DNS service discovery on the local network: advertises this host as "_kdeconnect._udp" in
// "local", browses for peers and hands each resolved peer to its delegate (the LAN transport),
// which decides whether to contact it. It never opens a link itself.

#include "Core/HostConfiguration.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orbilane {

class MDNSDiscoveryProvider;

class MDNSDiscoveryProviderDelegate {
public:
    virtual ~MDNSDiscoveryProviderDelegate() = default;
    // A peer resolved to an address; on the main queue.
    virtual void mdnsProviderDiscoveredDevice(MDNSDiscoveryProvider& provider, const std::string& host,
                                              std::uint16_t port, const std::string& deviceId) = 0;
};

class MDNSDiscoveryProvider : public std::enable_shared_from_this<MDNSDiscoveryProvider> {
public:
    static constexpr const char* serviceType = "_kdeconnect._udp";
    static constexpr const char* serviceDomain = "local";

    static std::shared_ptr<MDNSDiscoveryProvider> create(std::shared_ptr<HostConfiguration> config);
    ~MDNSDiscoveryProvider();

    void setDelegate(std::weak_ptr<MDNSDiscoveryProviderDelegate> delegate);
    // Advertises with `tcpPort` and browses; nothing when already running.
    void start(std::uint16_t tcpPort);
    void stop();
    bool isRunning() const;

private:
    explicit MDNSDiscoveryProvider(std::shared_ptr<HostConfiguration> config);

    std::shared_ptr<HostConfiguration> config_;
    std::weak_ptr<MDNSDiscoveryProviderDelegate> delegate_;
    bool running_ = false;
};

}  // namespace orbilane
