#pragma once
// Owns every device of the running program: takes the Open links the transports hand over,
// keeps devices by id, keeps lost devices for 15 s so a returning link revives them, wires
// services into devices and answers the transports' questions. Main thread, except
// isNewConnectionNeeded, which is safe from any thread.

#include "Core/Ble/BleConnectionProvider.h"
#include "Core/Devices/Device.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Core/Relay/RelayConnectionProvider.h"
#include "Core/Devices/PairingWindowPresenter.h"
#include "Core/Devices/ServiceManager.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace orbilane {

class DeviceManager;

class DeviceManagerDelegate {
public:
    virtual ~DeviceManagerDelegate() = default;
    // Reachability, pairing status or transports changed, or the services were reloaded.
    virtual void deviceManagerDidChangeDeviceState(DeviceManager& manager, const std::shared_ptr<Device>& device) = 0;
    virtual void deviceManagerDidReceivePairingRequest(DeviceManager& manager, const PairingRequest& request,
                                                       const std::shared_ptr<Device>& device) = 0;
};

// The four device lists the user interface reads. Every call builds new lists.
class DeviceDataSource {
public:
    virtual ~DeviceDataSource() = default;
    virtual std::vector<std::shared_ptr<Device>> unpairedDevices() const = 0;
    virtual std::vector<std::shared_ptr<Device>> pairedDevices() const = 0;
    virtual std::vector<std::shared_ptr<Device>> pairedReachableDevices() const = 0;
    // New offline devices for paired records that have no live device.
    virtual std::vector<std::shared_ptr<Device>> unavailableDevices() const = 0;
};

class DeviceManager : public DeviceDataSource,
                      public DeviceDelegate,
                      public ConnectionProviderDelegate,
                      public BleConnectionProviderDelegate,
                      public RelayConnectionProviderDelegate,
                      public std::enable_shared_from_this<DeviceManager> {
public:
    static constexpr std::chrono::milliseconds recentDeviceLifetime{15000};

    static std::shared_ptr<DeviceManager> create(std::shared_ptr<DeviceManagerConfiguration> config,
                                                 std::shared_ptr<ServiceManager> serviceManager);
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    std::shared_ptr<DeviceManagerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<DeviceManagerDelegate> delegate) { delegate_ = std::move(delegate); }
    void setPairingWindowPresenter(std::weak_ptr<PairingWindowPresenter> presenter) {
        pairingWindows_ = std::move(presenter);
    }
    const std::shared_ptr<ServiceManager>& serviceManager() const { return serviceManager_; }

    // DeviceDataSource
    std::vector<std::shared_ptr<Device>> unpairedDevices() const override;
    std::vector<std::shared_ptr<Device>> pairedDevices() const override;
    std::vector<std::shared_ptr<Device>> pairedReachableDevices() const override;
    std::vector<std::shared_ptr<Device>> unavailableDevices() const override;

    // The live device with this id (not a recently lost one).
    std::shared_ptr<Device> device(const std::string& deviceId) const;
    std::vector<ServiceAction> serviceActions(const std::shared_ptr<Device>& device) override;
    // Rebuilds the device's handler chain after a service was switched on or off for it.
    void reloadServices(const std::shared_ptr<Device>& device);
    // Closes every live link of every device (not the lingering ones).
    void closeAllConnections();

    // Transports
    bool isNewConnectionNeeded(const ConnectionProvider& provider, const std::string& deviceId) override;
    void connectionProviderDidCreateConnection(const ConnectionProvider& provider,
                                               const std::shared_ptr<Connection>& connection) override;
    void bleConnectionProviderDidCreateConnection(const BleConnectionProvider& provider,
                                                  const std::shared_ptr<Connection>& connection) override;
    void relayConnectionProviderDidCreateConnection(const RelayConnectionProvider& provider,
                                                    const std::shared_ptr<Connection>& connection) override;
    std::vector<std::string> relayConnectionProviderDialCandidates(const RelayConnectionProvider& provider) override;

    // DeviceDelegate
    void deviceDidChangePairingStatus(const std::shared_ptr<Device>& device, PairingStatus status) override;
    void deviceDidReceivePairingRequest(const std::shared_ptr<Device>& device, const PairingRequest& request) override;
    void devicePairingFailed(const std::shared_ptr<Device>& device, const PairingFailure& failure) override;
    void deviceDidChangeReachabilityStatus(const std::shared_ptr<Device>& device, bool reachable) override;
    void deviceActiveTransportsChanged(const std::shared_ptr<Device>& device) override;

private:
    struct RecentDeviceInfo {
        std::shared_ptr<Device> device;
        std::uint64_t generation;  // which expiry timer owns the entry
    };

    DeviceManager(std::shared_ptr<DeviceManagerConfiguration> config, std::shared_ptr<ServiceManager> serviceManager);

    // Every transport's Open links come in here.
    void takeConnection(const std::string& transport, const std::shared_ptr<Connection>& connection);
    Result<void, DeviceCreationError> addNewDevice(const std::string& deviceId,
                                                   const std::shared_ptr<Connection>& connection);
    void removeDevice(const std::shared_ptr<Device>& device);
    void expireRecentDevice(const std::string& deviceId, std::uint64_t generation);
    std::vector<std::shared_ptr<DeviceDataPacketHandler>> handlerChain(const Device& device) const;
    void cleanupAllServices(const std::shared_ptr<Device>& device);
    // Keeps the copy that isNewConnectionNeeded reads from other threads in step.
    void publishTransports(const std::string& deviceId, const Device* device);

    std::weak_ptr<DeviceManagerDelegate> delegate_;
    std::weak_ptr<PairingWindowPresenter> pairingWindows_;
    const std::shared_ptr<DeviceManagerConfiguration> config_;
    const std::shared_ptr<ServiceManager> serviceManager_;
    std::unordered_map<std::string, std::shared_ptr<Device>> devices_;
    std::unordered_map<std::string, RecentDeviceInfo> recentDevices_;
    std::uint64_t nextGeneration_ = 1;

    mutable std::mutex transportsMutex_;
    std::map<std::string, std::set<Connection::TransportKind>> liveTransports_;
};

}  // namespace orbilane
