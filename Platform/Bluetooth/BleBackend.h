#pragma once
// The radio layer under the Bluetooth LE transport: a GATT central manager (scan, connect,
// discover, subscribe, write) and a GATT peripheral manager (publish a service, advertise,
// notify, answer writes). The transport talks only to these interfaces; the program backs
// them with BlueZ over D-Bus, tests with a simulated radio.
//
// Threads: a manager is made with the transport's queue and calls its delegate only on that
// queue, never from inside one of its own operations. Its operations are called on that queue
// too. Remote devices are named by a UUID that is stable for as long as the manager lives.
// Byte values are carried in std::string.

#include "Platform/Bluetooth/BleQueue.h"
#include "Platform/Bluetooth/BleUuid.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

enum class BleManagerState { unknown, resetting, unsupported, unauthorized, poweredOff, poweredOn };
const char* toString(BleManagerState state);

// ATT result codes a peripheral answers a request with.
enum class BleAttResult : std::uint8_t {
    success = 0x00,
    writeNotPermitted = 0x03,
    requestNotSupported = 0x06,
    invalidOffset = 0x07,
    unlikelyError = 0x0E,
};
const char* toString(BleAttResult result);

struct BleError {
    // The ATT code when the peer answered with one, else 0.
    int attCode = 0;
    std::string description;
};

enum class BleWriteType { withResponse, withoutResponse };

// What a central saw in an advertisement.
struct BleAdvertisement {
    std::optional<std::string> localName;
    std::vector<BleUuid> serviceUuids;
};

// What a peripheral advertises.
struct BleAdvertisementData {
    std::vector<BleUuid> serviceUuids;
    std::optional<std::string> localName;
};

struct BleCharacteristicDefinition {
    enum Property : unsigned { write = 1u << 0, writeWithoutResponse = 1u << 1, notify = 1u << 2, read = 1u << 3 };
    enum Permission : unsigned { readable = 1u << 0, writeable = 1u << 1 };

    BleUuid uuid;
    unsigned properties = 0;
    unsigned permissions = 0;
};

struct BleServiceDefinition {
    BleUuid uuid;
    bool primary = true;
    std::vector<BleCharacteristicDefinition> characteristics;
};

// One write of a remote central into a local characteristic. A long write arrives as several
// requests with increasing offsets in one batch.
struct BleWriteRequest {
    BleUuid central;
    BleUuid characteristic;
    std::size_t offset = 0;
    std::optional<std::string> value;
    // Names the request to respond(); the backend's own.
    std::uint64_t id = 0;
};

class BleCentralManagerDelegate {
public:
    virtual ~BleCentralManagerDelegate() = default;
    virtual void centralManagerDidUpdateState(BleManagerState state) = 0;
    virtual void centralManagerDidDiscover(const BleUuid& peripheral, const std::optional<std::string>& peripheralName,
                                           const BleAdvertisement& advertisement, int rssi) = 0;
    virtual void centralManagerDidConnect(const BleUuid& peripheral) = 0;
    virtual void centralManagerDidFailToConnect(const BleUuid& peripheral, const BleError& error) = 0;
    virtual void centralManagerDidDisconnect(const BleUuid& peripheral, const std::optional<BleError>& error) = 0;
    virtual void peripheralDidDiscoverServices(const BleUuid& peripheral, const std::vector<BleUuid>& services,
                                               const std::optional<BleError>& error) = 0;
    virtual void peripheralDidDiscoverCharacteristics(const BleUuid& peripheral, const BleUuid& service,
                                                      const std::vector<BleUuid>& characteristics,
                                                      const std::optional<BleError>& error) = 0;
    virtual void peripheralDidUpdateNotificationState(const BleUuid& peripheral, const BleUuid& characteristic,
                                                      bool notifying, const std::optional<BleError>& error) = 0;
    virtual void peripheralDidUpdateValue(const BleUuid& peripheral, const BleUuid& characteristic,
                                          const std::optional<std::string>& value,
                                          const std::optional<BleError>& error) = 0;
    virtual void peripheralDidWriteValue(const BleUuid& peripheral, const BleUuid& characteristic,
                                         const std::optional<BleError>& error) = 0;
};

class BleCentralManager {
public:
    virtual ~BleCentralManager() = default;
    virtual BleManagerState state() const = 0;
    virtual bool isScanning() const = 0;
    // Reports each peripheral advertising one of `services` once per scan.
    virtual void scanForPeripherals(const std::vector<BleUuid>& services) = 0;
    virtual void stopScan() = 0;
    // Never times out by itself; cancelPeripheralConnection ends a pending attempt.
    virtual void connect(const BleUuid& peripheral) = 0;
    virtual void cancelPeripheralConnection(const BleUuid& peripheral) = 0;
    virtual void discoverServices(const BleUuid& peripheral, const std::vector<BleUuid>& services) = 0;
    virtual void discoverCharacteristics(const BleUuid& peripheral, const BleUuid& service,
                                         const std::vector<BleUuid>& characteristics) = 0;
    virtual void setNotifyValue(const BleUuid& peripheral, const BleUuid& characteristic, bool enabled) = 0;
    virtual void writeValue(const BleUuid& peripheral, const BleUuid& characteristic, std::string value,
                            BleWriteType type) = 0;
    // The longest value one write of this type carries to the peripheral.
    virtual std::size_t maximumWriteValueLength(const BleUuid& peripheral, BleWriteType type) const = 0;
};

class BlePeripheralManagerDelegate {
public:
    virtual ~BlePeripheralManagerDelegate() = default;
    virtual void peripheralManagerDidUpdateState(BleManagerState state) = 0;
    virtual void peripheralManagerDidAddService(const BleUuid& service, const std::optional<BleError>& error) = 0;
    virtual void peripheralManagerDidStartAdvertising(const std::optional<BleError>& error) = 0;
    virtual void peripheralManagerCentralDidSubscribe(const BleUuid& central, const BleUuid& characteristic) = 0;
    virtual void peripheralManagerCentralDidUnsubscribe(const BleUuid& central, const BleUuid& characteristic) = 0;
    virtual void peripheralManagerDidReceiveWrite(const std::vector<BleWriteRequest>& requests) = 0;
    // After updateValue refused a value: the transmit queue has room again.
    virtual void peripheralManagerIsReadyToUpdateSubscribers() = 0;
};

class BlePeripheralManager {
public:
    virtual ~BlePeripheralManager() = default;
    virtual BleManagerState state() const = 0;
    virtual void addService(const BleServiceDefinition& service) = 0;
    virtual void removeAllServices() = 0;
    virtual void startAdvertising(const BleAdvertisementData& data) = 0;
    virtual void stopAdvertising() = 0;
    virtual bool isAdvertising() const = 0;
    // Sends a notification to the given subscribed centrals. False when the transmit queue is
    // full: nothing was sent, and the delegate hears when to try again.
    virtual bool updateValue(const std::string& value, const BleUuid& characteristic,
                             const std::vector<BleUuid>& centrals) = 0;
    // Answers a batch of write requests through its first request.
    virtual void respond(const BleWriteRequest& request, BleAttResult result) = 0;
    // The longest value one notification carries to this central.
    virtual std::size_t maximumUpdateValueLength(const BleUuid& central) const = 0;
};

class BleBackend {
public:
    virtual ~BleBackend() = default;
    // Each manager reports its first state soon after it is made. Dropping a manager ends what
    // it started (scans, connections, services, advertising).
    virtual std::shared_ptr<BleCentralManager> makeCentralManager(std::weak_ptr<BleCentralManagerDelegate> delegate,
                                                                  std::shared_ptr<BleQueue> queue) = 0;
    virtual std::shared_ptr<BlePeripheralManager> makePeripheralManager(
        std::weak_ptr<BlePeripheralManagerDelegate> delegate, std::shared_ptr<BleQueue> queue) = 0;
};

}  // namespace orbilane
