#include "Core/Lan/MDNSAdvertisementService.h"

#include "Platform/Log.h"

#include <exception>
#include <utility>

namespace orbilane {

MDNSAdvertisementService::MDNSAdvertisementService(std::shared_ptr<MainQueue> queue,
                                                   std::shared_ptr<DnsSdBackend> backend,
                                                   std::weak_ptr<MDNSAdvertisementServiceDelegate> delegate)
    : queue_(std::move(queue)), backend_(std::move(backend)), delegate_(std::move(delegate)) {}

MDNSAdvertisementService::~MDNSAdvertisementService() {
    stop();
}

std::string MDNSAdvertisementService::txtValue(const std::string& text) {
    std::string value = text.substr(0, text.find('\0'));
    if (value.size() > 255) value.resize(255);
    return value;
}

void MDNSAdvertisementService::reportFailure(std::int32_t errorCode) {
    if (auto delegate = delegate_.lock()) delegate->mdnsAdvertisementServiceDidFail(*this, errorCode);
}

void MDNSAdvertisementService::start(const std::string& deviceId, const std::string& deviceName,
                                     DeviceType deviceType, int protocolVersion, std::uint16_t tcpPort,
                                     const std::string& serviceType, const std::string& serviceDomain) {
    stop();

    DnsSdServiceRegistration service;
    const std::pair<const char*, std::string> items[] = {
        {"id", deviceId},
        {"name", deviceName},
        {"type", toString(deviceType)},
        {"protocol", std::to_string(protocolVersion)},
        {"port", std::to_string(tcpPort)},
    };
    for (const auto& [key, text] : items) {
        const std::int32_t error = service.txt.setValue(key, txtValue(text));
        if (error != DnsSdErrorCode::noError) {
            reportFailure(error);
            return;
        }
    }

    service.name = deviceId;
    service.type = serviceType;
    service.domain = serviceDomain;
    service.port = tcpPort;
    service.interfaceIndex = 0;
    service.includePeerToPeer = true;

    std::weak_ptr<MDNSAdvertisementService> weakSelf = weak_from_this();
    auto callback = [weakSelf](std::int32_t error, const std::string& name, const std::string& domain) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (error != DnsSdErrorCode::noError) {
            self->reportFailure(error);
            return;
        }
        if (auto delegate = self->delegate_.lock()) delegate->mdnsAdvertisementServiceDidRegister(*self, name, domain);
    };
    std::int32_t failure = DnsSdErrorCode::noError;
    {
        // Held until the reference is stored, so that a failure callback that stops the
        // advertisement at once finds it.
        std::lock_guard lock(mutex_);
        auto result = backend_->registerService(service, queue_, std::move(callback));
        if (result.error != DnsSdErrorCode::noError || !result.registration) {
            if (result.registration) result.registration->deallocate();
            failure = result.error != DnsSdErrorCode::noError ? result.error : DnsSdErrorCode::unknown;
        } else {
            serviceRef_ = std::move(result.registration);
        }
    }
    if (failure != DnsSdErrorCode::noError) {
        reportFailure(failure);
        return;
    }
    Logger::network().info("mDNS advertisement started for {}", deviceId);
}

void MDNSAdvertisementService::stop() {
    std::shared_ptr<DnsSdRegistration> ref;
    {
        std::lock_guard lock(mutex_);
        ref = std::exchange(serviceRef_, nullptr);
    }
    if (!ref) return;
    // On the queue no callback can be in flight behind us; elsewhere hop there and wait. Nothing
    // on the queue waits for the threads that stop, so the hop cannot deadlock.
    if (queue_->isMainThread()) {
        ref->deallocate();
        return;
    }
    try {
        queue_->invokeSync([&ref] { ref->deallocate(); });
    } catch (const std::exception& error) {
        // The queue is gone: nothing of it can run a callback any more.
        Logger::network().debug("mDNS advertisement stopped off its queue: {}", error.what());
        ref->deallocate();
    }
}

bool MDNSAdvertisementService::isRegistered() const {
    std::lock_guard lock(mutex_);
    return serviceRef_ != nullptr;
}

}  // namespace orbilane
