#pragma once
// Resolves a DNS-SD service to an address by opening a datagram connection to it that sends
// nothing; the answer goes to the delegate on the main queue.

#include "Platform/DnsSd.h"
#include "Platform/MainQueue.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orbilane {

class MDNSEndpointResolver;

class MDNSEndpointResolverDelegate {
public:
    virtual ~MDNSEndpointResolverDelegate() = default;
    // On the main queue.
    virtual void mdnsEndpointResolverDidResolveAddress(MDNSEndpointResolver& resolver, const std::string& address,
                                                       const std::string& deviceId, std::uint16_t tcpPort) = 0;
};

class MDNSEndpointResolver : public std::enable_shared_from_this<MDNSEndpointResolver> {
public:
    // A resolution that is not ready by then is dropped.
    static constexpr std::chrono::seconds resolveTimeout{5};

    MDNSEndpointResolver(std::shared_ptr<MainQueue> queue, std::shared_ptr<DnsSdBackend> backend,
                         std::weak_ptr<MDNSEndpointResolverDelegate> delegate);
    // Cancels the resolutions still running.
    ~MDNSEndpointResolver();
    MDNSEndpointResolver(const MDNSEndpointResolver&) = delete;
    MDNSEndpointResolver& operator=(const MDNSEndpointResolver&) = delete;

    // Resolves one service endpoint. Any thread.
    void resolve(const DnsSdServiceEndpoint& endpoint, const std::string& deviceId, std::uint16_t tcpPort);

    const std::shared_ptr<MainQueue>& queue() const { return queue_; }
    // Resolutions not yet finished.
    std::size_t pendingCount() const;

private:
    void finish(std::uint64_t id);

    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<DnsSdBackend> backend_;
    const std::weak_ptr<MDNSEndpointResolverDelegate> delegate_;
    mutable std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<DnsSdConnection>> connections_;
};

}  // namespace orbilane
