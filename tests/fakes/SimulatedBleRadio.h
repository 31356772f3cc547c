#pragma once
// An in-process Bluetooth LE radio: adapters (one per simulated host) that scan, advertise,
// connect, publish GATT services, write and notify, with a tunable MTU, notification queue
// depth, latency and chunk loss. Each adapter is a BleBackend; its managers call their
// delegates on the queue they were made with, after the latency.
//
// Model: a write or notification carries at most MTU - 3 bytes. A write with response is
// answered by the peripheral's respond(); with longWriteLength set, writes with response may be
// longer and then travel as a long write: one batch of requests with increasing offsets.
// A peripheral has at most notifyQueueDepth notifications in flight; updateValue refuses more
// and the peripheral hears when there is room again. Chunks may be lost silently (the sender
// still sees success) or rejected (the write fails), at random or as a filter decides.

#include "Platform/Bluetooth/BleBackend.h"
#include "Platform/MainQueue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orbilane::testing {

class SimulatedBleAdapter;
class SimulatedCentralManager;
class SimulatedPeripheralManager;

class SimulatedBleRadio : public std::enable_shared_from_this<SimulatedBleRadio> {
    struct Passkey {};

public:
    struct Settings {
        std::size_t mtu = 185;
        std::size_t notifyQueueDepth = 8;
        MainQueue::Duration latency{0};
        // Chance that a chunk vanishes on the way.
        double fragmentLoss = 0.0;
        std::uint32_t seed = 1;
        // The longest write with response a central may make (a long write beyond MTU - 3).
        std::optional<std::size_t> longWriteLength;
    };

    enum class ChunkFate { deliver, lose, reject };
    struct Chunk {
        BleUuid from;
        BleUuid to;
        bool notification = false;
        // Counts every chunk on the radio, from 0.
        std::size_t index = 0;
        std::string value;
    };
    // Decides each chunk's fate; called with the radio locked, so it must not call the radio.
    using ChunkFilter = std::function<ChunkFate(const Chunk&)>;

    static std::shared_ptr<SimulatedBleRadio> create();
    static std::shared_ptr<SimulatedBleRadio> create(Settings settings);
    explicit SimulatedBleRadio(Passkey, Settings settings);

    std::shared_ptr<SimulatedBleAdapter> addAdapter(std::string name);

    Settings settings() const;
    void setSettings(const Settings& settings);
    void setChunkFilter(ChunkFilter filter);

    // Ends the GATT connection between two adapters, as when they drift out of range.
    void dropConnection(const BleUuid& central, const BleUuid& peripheral);

    struct Counters {
        std::size_t chunksDelivered = 0;
        std::size_t chunksLost = 0;
        std::size_t chunksRejected = 0;
        std::size_t notificationsRefused = 0;
        std::size_t bytesDelivered = 0;
        std::size_t longWrites = 0;
    };
    Counters counters() const;
    // GATT connections (made or being made) between the two adapters.
    bool isConnected(const BleUuid& central, const BleUuid& peripheral) const;
    std::size_t connectionCount() const;

private:
    friend class SimulatedBleAdapter;
    friend class SimulatedCentralManager;
    friend class SimulatedPeripheralManager;

    struct AdapterEntry {
        std::string name;
        BleManagerState state = BleManagerState::poweredOn;
        std::weak_ptr<SimulatedCentralManager> central;
        std::weak_ptr<SimulatedPeripheralManager> peripheral;
        bool refuseConnections = false;
        bool ignoreConnections = false;
        bool refuseSubscriptions = false;
        int advertisingFailure = 0;  // SimulatedBleAdapter::AdvertisingFailure
        // Peripheral side
        std::vector<BleServiceDefinition> services;
        std::optional<BleAdvertisementData> advertisement;
        std::vector<BleAdvertisementData> advertisingAttempts;
        std::size_t servicesAdded = 0;
        std::size_t notificationsInFlight = 0;
        bool readyPending = false;
        std::vector<BleAttResult> responses;
        // Central side
        bool scanning = false;
        std::size_t scanStarts = 0;
        std::vector<BleUuid> scanFilter;
        std::set<BleUuid> seen;
    };
    struct Link {
        bool connected = false;
        std::set<BleUuid> subscriptions;
    };
    struct PendingWrite {
        BleUuid central;
        BleUuid peripheral;
        BleUuid characteristic;
    };
    using LinkKey = std::pair<BleUuid, BleUuid>;  // central, peripheral

    // Holds the radio's lock. Managers that calls under it kept alive are released only after
    // it is unlocked: their destructors take the lock.
    class Locked {
    public:
        explicit Locked(SimulatedBleRadio& radio) : radio_(radio), lock_(radio.mutex_) {}
        ~Locked() {
            std::vector<std::shared_ptr<void>> release;
            release.swap(radio_.pendingRelease_);
            lock_.unlock();
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        SimulatedBleRadio& radio_;
        std::unique_lock<std::mutex> lock_;
    };

    // Called with the mutex held.
    void reportAdvertiserLocked(const BleUuid& peripheral);
    void reportToScannerLocked(const BleUuid& central, const BleUuid& peripheral);
    const BleCharacteristicDefinition* characteristicLocked(const BleUuid& peripheral, const BleUuid& uuid) const;
    ChunkFate fateLocked(const BleUuid& from, const BleUuid& to, bool notification, const std::string& value);
    void endLinkLocked(const LinkKey& key, const std::optional<BleError>& error, bool tellCentral,
                       bool tellPeripheral);
    void centralGoneLocked(const BleUuid& central);
    void peripheralGoneLocked(const BleUuid& peripheral);
    void notificationSettledLocked(const BleUuid& peripheral);

    template <class F>
    void toCentralLocked(const BleUuid& adapter, F&& fn, bool delayed = true);
    template <class F>
    void toPeripheralLocked(const BleUuid& adapter, F&& fn, bool delayed = true);
    template <class M, class F>
    void toManagerLocked(std::shared_ptr<M> manager, F&& fn, bool delayed);

    mutable std::mutex mutex_;
    Settings settings_;
    std::mt19937 random_;
    ChunkFilter filter_;
    std::map<BleUuid, AdapterEntry> adapters_;
    std::map<LinkKey, Link> links_;
    std::map<std::uint64_t, PendingWrite> pendingWrites_;
    std::uint64_t nextRequestId_ = 1;
    std::size_t nextChunkIndex_ = 0;
    Counters counters_;
    std::vector<std::shared_ptr<void>> pendingRelease_;
};

// One simulated host's radio.
class SimulatedBleAdapter : public BleBackend, public std::enable_shared_from_this<SimulatedBleAdapter> {
public:
    enum class AdvertisingFailure { none, withName, always };

    SimulatedBleAdapter(std::shared_ptr<SimulatedBleRadio> radio, BleUuid identifier);

    const BleUuid& identifier() const { return identifier_; }
    const std::shared_ptr<SimulatedBleRadio>& radio() const { return radio_; }

    // Reported to the adapter's managers, as when Bluetooth is switched off and on.
    void setState(BleManagerState state);
    // Dials to this adapter fail at once / are never answered.
    void setRefuseConnections(bool refuse);
    void setIgnoreConnections(bool ignore);
    void setRefuseSubscriptions(bool refuse);
    void setAdvertisingFailure(AdvertisingFailure failure);

    bool isScanning() const;
    // Scans started (each reports every advertiser again).
    std::size_t scanStarts() const;
    bool isAdvertising() const;
    std::optional<BleAdvertisementData> advertisement() const;
    std::vector<BleAdvertisementData> advertisingAttempts() const;
    std::size_t servicesAdded() const;
    std::size_t servicesPublished() const;
    // How this adapter's peripheral answered write batches, in order.
    std::vector<BleAttResult> writeResponses() const;
    bool hasCentralManager() const;
    bool hasPeripheralManager() const;

    std::shared_ptr<BleCentralManager> makeCentralManager(std::weak_ptr<BleCentralManagerDelegate> delegate,
                                                          std::shared_ptr<BleQueue> queue) override;
    std::shared_ptr<BlePeripheralManager> makePeripheralManager(std::weak_ptr<BlePeripheralManagerDelegate> delegate,
                                                                std::shared_ptr<BleQueue> queue) override;

private:
    std::shared_ptr<SimulatedBleRadio> radio_;
    BleUuid identifier_;
};

}  // namespace orbilane::testing
