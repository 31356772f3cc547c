#pragma once
// DNS service discovery on the local network: advertises this host as "_kdeconnect._udp" in
// "local", browses for peers and hands each resolved peer to its delegate (the LAN transport),
// which decides whether to contact it. It never opens a link itself.

#include "Core/Configuration/HostConfiguration.h"
#include "Core/Lan/MDNSAdvertisementService.h"
#include "Core/Lan/MDNSBrowseService.h"
#include "Core/Lan/MDNSEndpointResolver.h"
#include "Platform/DnsSd.h"
#include "Platform/MainQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

class MDNSDiscoveryProvider : public std::enable_shared_from_this<MDNSDiscoveryProvider>,
                              public MDNSBrowseServiceDelegate,
                              public MDNSEndpointResolverDelegate,
                              public MDNSAdvertisementServiceDelegate {
public:
    static constexpr const char* serviceType = "_kdeconnect._udp";
    static constexpr const char* serviceDomain = "local";
    // The port handed over for a peer whose TXT record names none.
    static constexpr std::uint16_t defaultPort = 1716;
    // A failed browser is started again this much later.
    static constexpr std::chrono::seconds browserRestartDelay{5};
    static constexpr const char* browserQueueLabel = "org.zentrovia.MDNSBrowser";

    // The TCP port a peer's TXT record names as "port": decimal digits only, within 16 bits.
    // defaultPort when the record names none or names it any other way.
    static std::uint16_t portFromTxt(const DnsSdTxtRecord& txt);

    // Uses the process-wide DNS-SD backend (DnsSdBackend::shared()).
    static std::shared_ptr<MDNSDiscoveryProvider> create(std::shared_ptr<HostConfiguration> config);
    // The same over a given backend (tests).
    static std::shared_ptr<MDNSDiscoveryProvider> createWithBackend(std::shared_ptr<HostConfiguration> config,
                                                                    std::shared_ptr<DnsSdBackend> backend);
    ~MDNSDiscoveryProvider() override;

    void setDelegate(std::weak_ptr<MDNSDiscoveryProviderDelegate> delegate);
    // Advertises with `tcpPort` and browses; nothing when already running.
    void start(std::uint16_t tcpPort);
    void stop();
    bool isRunning() const;

    std::uint16_t tcpPort() const { return tcpPort_.load(); }
    const std::shared_ptr<MainQueue>& browserQueue() const { return browserQueue_; }
    // Service names seen and not yet removed.
    std::set<std::string> discoveredDeviceIds() const;

    // Delegate calls of the three services.
    void mdnsBrowseServiceDidUpdateState(MDNSBrowseService& service, const DnsSdBrowserStateUpdate& state) override;
    void mdnsBrowseServiceDidReceiveChanges(MDNSBrowseService& service,
                                            const std::vector<DnsSdBrowseChange>& changes) override;
    void mdnsEndpointResolverDidResolveAddress(MDNSEndpointResolver& resolver, const std::string& address,
                                               const std::string& deviceId, std::uint16_t tcpPort) override;
    void mdnsAdvertisementServiceDidRegister(MDNSAdvertisementService& service, const std::string& name,
                                             const std::string& domain) override;
    void mdnsAdvertisementServiceDidFail(MDNSAdvertisementService& service, std::int32_t errorCode) override;

private:
    MDNSDiscoveryProvider(std::shared_ptr<HostConfiguration> config, std::shared_ptr<DnsSdBackend> backend);

    // Each made on first use.
    std::shared_ptr<MDNSAdvertisementService> advertisementService();
    std::shared_ptr<MDNSBrowseService> browseService();
    std::shared_ptr<MDNSEndpointResolver> endpointResolver();

    void startAdvertising();
    void startBrowsing();
    void handleDiscovered(const DnsSdBrowseResult& result);
    void handleRemoved(const DnsSdBrowseResult& result);

    std::shared_ptr<HostConfiguration> config_;
    const std::shared_ptr<DnsSdBackend> backend_;
    const std::shared_ptr<MainQueue> browserQueue_;
    std::weak_ptr<MDNSDiscoveryProviderDelegate> delegate_;

    std::mutex servicesMutex_;
    std::shared_ptr<MDNSAdvertisementService> advertisementService_;
    std::shared_ptr<MDNSBrowseService> browseService_;
    std::shared_ptr<MDNSEndpointResolver> endpointResolver_;

    mutable std::mutex lock_;  // guards discoveredDeviceIds_
    std::set<std::string> discoveredDeviceIds_;

    std::atomic<std::uint16_t> tcpPort_{0};
    std::atomic<bool> running_{false};
    // The browser failure last told (browser queue only).
    std::optional<std::string> browserFailureLogged_;
    // The registration failure last told, until a registration succeeds.
    std::atomic<std::int32_t> registrationFailureLogged_{0};
};

}  // namespace orbilane
