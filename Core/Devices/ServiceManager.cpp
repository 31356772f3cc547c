#include "Core/Devices/ServiceManager.h"

#include "Core/Devices/Device.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace orbilane {

namespace {

bool intersects(const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& type) { return b.count(type) > 0; });
}

}  // namespace

std::set<std::string> ServiceManager::incomingCapabilities() const {
    std::set<std::string> result;
    for (const auto& service : services_) result.insert(service->incomingCapabilities().begin(),
                                                        service->incomingCapabilities().end());
    return result;
}

std::set<std::string> ServiceManager::outgoingCapabilities() const {
    std::set<std::string> result;
    for (const auto& service : services_) result.insert(service->outgoingCapabilities().begin(),
                                                        service->outgoingCapabilities().end());
    return result;
}

bool ServiceManager::isEnabled(const Service& service, const std::string& deviceId) const {
    if (!configuration_) return true;
    auto serviceConfig = configuration_->serviceConfig(service.id());
    return !serviceConfig || serviceConfig->isEnabledOrDefault(deviceId);
}

void ServiceManager::setEnabled(bool enabled, const Service& service, const std::optional<std::string>& deviceId) {
    if (!configuration_) return;
    if (auto serviceConfig = configuration_->serviceConfig(service.id())) serviceConfig->setEnabled(enabled, deviceId);
}

std::vector<std::shared_ptr<Service>> ServiceManager::servicesSupportingIncomingCapabilities(
    const std::set<std::string>& packetTypes) const {
    std::vector<std::shared_ptr<Service>> result;
    for (const auto& service : services_) {
        if (intersects(service->incomingCapabilities(), packetTypes)) result.push_back(service);
    }
    return result;
}

std::vector<std::shared_ptr<Service>> ServiceManager::servicesSupportingOutgoingCapabilities(
    const std::set<std::string>& packetTypes) const {
    std::vector<std::shared_ptr<Service>> result;
    for (const auto& service : services_) {
        if (intersects(service->outgoingCapabilities(), packetTypes)) result.push_back(service);
    }
    return result;
}

void ServiceManager::add(std::shared_ptr<Service> service) { services_.push_back(std::move(service)); }

void ServiceManager::setup(const std::shared_ptr<Device>& device) {
    // Copied: a service may not change the registry, but keep iteration safe anyway.
    const auto services = services_;
    for (const auto& service : services) {
        if (isEnabled(*service, device->id())) {
            service->setup(device);
        } else {
            service->cleanup(device);
        }
    }
}

void ServiceManager::cleanup(const std::shared_ptr<Device>& device) {
    const auto services = services_;
    for (const auto& service : services) service->cleanup(device);
}

std::string StableHashing::sha256(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        result.push_back(hex[digest[i] >> 4]);
        result.push_back(hex[digest[i] & 0x0f]);
    }
    return result;
}

}  // namespace orbilane
