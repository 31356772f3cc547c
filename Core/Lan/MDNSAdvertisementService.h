#pragma once
// Registers this host as a DNS-SD service instance named after its device id, with a TXT
// record that carries its identity in short. At most one registration per service object.

#include "Core/Configuration/DeviceType.h"
#include "Platform/DnsSd.h"
#include "Platform/MainQueue.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orbilane {

class MDNSAdvertisementService;

class MDNSAdvertisementServiceDelegate {
public:
    virtual ~MDNSAdvertisementServiceDelegate() = default;
    // On the service's queue, or on the starting thread for a failure found while starting.
    virtual void mdnsAdvertisementServiceDidRegister(MDNSAdvertisementService& service, const std::string& name,
                                                     const std::string& domain) = 0;
    virtual void mdnsAdvertisementServiceDidFail(MDNSAdvertisementService& service, std::int32_t errorCode) = 0;
};

class MDNSAdvertisementService : public std::enable_shared_from_this<MDNSAdvertisementService> {
public:
    MDNSAdvertisementService(std::shared_ptr<MainQueue> queue, std::shared_ptr<DnsSdBackend> backend,
                             std::weak_ptr<MDNSAdvertisementServiceDelegate> delegate);
    // Ends the registration, as stop() does.
    ~MDNSAdvertisementService();
    MDNSAdvertisementService(const MDNSAdvertisementService&) = delete;
    MDNSAdvertisementService& operator=(const MDNSAdvertisementService&) = delete;

    // Ends any registration still held, then registers anew. Failures go to the delegate.
    void start(const std::string& deviceId, const std::string& deviceName, DeviceType deviceType, int protocolVersion,
               std::uint16_t tcpPort, const std::string& serviceType, const std::string& serviceDomain);
    // Ends the registration, if any, on the queue: directly when already there, else by a
    // synchronous hop, so that no callback of it runs afterwards. Any thread.
    void stop();

    bool isRegistered() const;
    const std::shared_ptr<MainQueue>& queue() const { return queue_; }

    // A TXT value: the text up to its first zero byte, at most 255 bytes of it.
    static std::string txtValue(const std::string& text);

private:
    void reportFailure(std::int32_t errorCode);

    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<DnsSdBackend> backend_;
    const std::weak_ptr<MDNSAdvertisementServiceDelegate> delegate_;
    mutable std::mutex mutex_;
    std::shared_ptr<DnsSdRegistration> serviceRef_;
};

}  // namespace orbilane
