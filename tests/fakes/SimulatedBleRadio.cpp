#include "fakes/SimulatedBleRadio.h"

#include <algorithm>

namespace orbilane::testing {

namespace {

std::size_t payloadLength(std::size_t mtu) { return mtu > 3 ? mtu - 3 : 0; }

bool contains(const std::vector<BleUuid>& list, const BleUuid& uuid) {
    return std::find(list.begin(), list.end(), uuid) != list.end();
}

}  // namespace

// MARK: - Managers

class SimulatedCentralManager final : public BleCentralManager {
public:
    SimulatedCentralManager(std::shared_ptr<SimulatedBleRadio> radio, BleUuid self,
                            std::weak_ptr<BleCentralManagerDelegate> delegate, std::shared_ptr<BleQueue> queue)
        : radio_(std::move(radio)), self_(self), delegate_(std::move(delegate)), queue_(std::move(queue)) {}
    ~SimulatedCentralManager() override;

    BleManagerState state() const override;
    bool isScanning() const override;
    void scanForPeripherals(const std::vector<BleUuid>& services) override;
    void stopScan() override;
    void connect(const BleUuid& peripheral) override;
    void cancelPeripheralConnection(const BleUuid& peripheral) override;
    void discoverServices(const BleUuid& peripheral, const std::vector<BleUuid>& services) override;
    void discoverCharacteristics(const BleUuid& peripheral, const BleUuid& service,
                                 const std::vector<BleUuid>& characteristics) override;
    void setNotifyValue(const BleUuid& peripheral, const BleUuid& characteristic, bool enabled) override;
    void writeValue(const BleUuid& peripheral, const BleUuid& characteristic, std::string value,
                    BleWriteType type) override;
    std::size_t maximumWriteValueLength(const BleUuid& peripheral, BleWriteType type) const override;
    std::size_t maximumWriteValueLengthLocked(const BleUuid& peripheral, BleWriteType type) const;

    const std::weak_ptr<BleCentralManagerDelegate>& delegate() const { return delegate_; }
    const std::shared_ptr<BleQueue>& queue() const { return queue_; }

private:
    std::shared_ptr<SimulatedBleRadio> radio_;
    const BleUuid self_;
    std::weak_ptr<BleCentralManagerDelegate> delegate_;
    std::shared_ptr<BleQueue> queue_;
};

class SimulatedPeripheralManager final : public BlePeripheralManager {
public:
    SimulatedPeripheralManager(std::shared_ptr<SimulatedBleRadio> radio, BleUuid self,
                               std::weak_ptr<BlePeripheralManagerDelegate> delegate, std::shared_ptr<BleQueue> queue)
        : radio_(std::move(radio)), self_(self), delegate_(std::move(delegate)), queue_(std::move(queue)) {}
    ~SimulatedPeripheralManager() override;

    BleManagerState state() const override;
    void addService(const BleServiceDefinition& service) override;
    void removeAllServices() override;
    void startAdvertising(const BleAdvertisementData& data) override;
    void stopAdvertising() override;
    bool isAdvertising() const override;
    bool updateValue(const std::string& value, const BleUuid& characteristic,
                     const std::vector<BleUuid>& centrals) override;
    void respond(const BleWriteRequest& request, BleAttResult result) override;
    std::size_t maximumUpdateValueLength(const BleUuid& central) const override;

    const std::weak_ptr<BlePeripheralManagerDelegate>& delegate() const { return delegate_; }
    const std::shared_ptr<BleQueue>& queue() const { return queue_; }

private:
    std::shared_ptr<SimulatedBleRadio> radio_;
    const BleUuid self_;
    std::weak_ptr<BlePeripheralManagerDelegate> delegate_;
    std::shared_ptr<BleQueue> queue_;
};

// MARK: - Radio

std::shared_ptr<SimulatedBleRadio> SimulatedBleRadio::create() { return create(Settings{}); }

std::shared_ptr<SimulatedBleRadio> SimulatedBleRadio::create(Settings settings) {
    return std::make_shared<SimulatedBleRadio>(Passkey{}, settings);
}

SimulatedBleRadio::SimulatedBleRadio(Passkey, Settings settings) : settings_(settings), random_(settings.seed) {}

std::shared_ptr<SimulatedBleAdapter> SimulatedBleRadio::addAdapter(std::string name) {
    const BleUuid id = BleUuid::random();
    {
        std::lock_guard lock(mutex_);
        adapters_[id].name = std::move(name);
    }
    return std::make_shared<SimulatedBleAdapter>(shared_from_this(), id);
}

SimulatedBleRadio::Settings SimulatedBleRadio::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void SimulatedBleRadio::setSettings(const Settings& settings) {
    std::lock_guard lock(mutex_);
    if (settings.seed != settings_.seed) random_.seed(settings.seed);
    settings_ = settings;
}

void SimulatedBleRadio::setChunkFilter(ChunkFilter filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
}

SimulatedBleRadio::Counters SimulatedBleRadio::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

bool SimulatedBleRadio::isConnected(const BleUuid& central, const BleUuid& peripheral) const {
    std::lock_guard lock(mutex_);
    return links_.count({central, peripheral}) > 0;
}

std::size_t SimulatedBleRadio::connectionCount() const {
    std::lock_guard lock(mutex_);
    return links_.size();
}

void SimulatedBleRadio::dropConnection(const BleUuid& central, const BleUuid& peripheral) {
    Locked locked(*this);
    endLinkLocked({central, peripheral}, BleError{0, "The connection has timed out unexpectedly."}, true, true);
}

template <class M, class F>
void SimulatedBleRadio::toManagerLocked(std::shared_ptr<M> manager, F&& fn, bool delayed) {
    if (!manager) return;
    std::weak_ptr<M> weak = manager;
    auto queue = manager->queue();
    // The manager must not die here, under the lock: its destructor takes the lock.
    auto call = [weak, fn = std::forward<F>(fn)]() {
        auto target = weak.lock();
        if (!target) return;
        if (auto delegate = target->delegate().lock()) fn(*delegate);
    };
    if (delayed && settings_.latency > MainQueue::Duration::zero()) {
        queue->postAfter(settings_.latency, std::move(call));
    } else {
        queue->post(std::move(call));
    }
    pendingRelease_.push_back(std::move(manager));
}

template <class F>
void SimulatedBleRadio::toCentralLocked(const BleUuid& adapter, F&& fn, bool delayed) {
    auto it = adapters_.find(adapter);
    if (it == adapters_.end()) return;
    toManagerLocked(it->second.central.lock(), std::forward<F>(fn), delayed);
}

template <class F>
void SimulatedBleRadio::toPeripheralLocked(const BleUuid& adapter, F&& fn, bool delayed) {
    auto it = adapters_.find(adapter);
    if (it == adapters_.end()) return;
    toManagerLocked(it->second.peripheral.lock(), std::forward<F>(fn), delayed);
}

void SimulatedBleRadio::reportToScannerLocked(const BleUuid& central, const BleUuid& peripheral) {
    auto& scanner = adapters_[central];
    const auto& advertiser = adapters_[peripheral];
    if (!scanner.scanning || !advertiser.advertisement || scanner.seen.count(peripheral)) return;
    const auto& uuids = advertiser.advertisement->serviceUuids;
    const bool matches = scanner.scanFilter.empty() || std::any_of(uuids.begin(), uuids.end(), [&](const BleUuid& u) {
                             return contains(scanner.scanFilter, u);
                         });
    if (!matches) return;
    scanner.seen.insert(peripheral);
    BleAdvertisement advertisement{advertiser.advertisement->localName, uuids};
    std::optional<std::string> name = advertiser.name;
    toCentralLocked(central, [peripheral, name, advertisement](BleCentralManagerDelegate& delegate) {
        delegate.centralManagerDidDiscover(peripheral, name, advertisement, -50);
    });
}

void SimulatedBleRadio::reportAdvertiserLocked(const BleUuid& peripheral) {
    for (const auto& [id, entry] : adapters_) {
        if (id != peripheral) reportToScannerLocked(id, peripheral);
    }
}

const BleCharacteristicDefinition* SimulatedBleRadio::characteristicLocked(const BleUuid& peripheral,
                                                                          const BleUuid& uuid) const {
    auto it = adapters_.find(peripheral);
    if (it == adapters_.end()) return nullptr;
    for (const auto& service : it->second.services) {
        for (const auto& characteristic : service.characteristics) {
            if (characteristic.uuid == uuid) return &characteristic;
        }
    }
    return nullptr;
}

SimulatedBleRadio::ChunkFate SimulatedBleRadio::fateLocked(const BleUuid& from, const BleUuid& to,
                                                           bool notification, const std::string& value) {
    Chunk chunk{from, to, notification, nextChunkIndex_++, value};
    ChunkFate fate = ChunkFate::deliver;
    if (filter_) fate = filter_(chunk);
    if (fate == ChunkFate::deliver && settings_.fragmentLoss > 0.0) {
        std::uniform_real_distribution<double> draw(0.0, 1.0);
        if (draw(random_) < settings_.fragmentLoss) fate = ChunkFate::lose;
    }
    switch (fate) {
        case ChunkFate::deliver:
            ++counters_.chunksDelivered;
            counters_.bytesDelivered += value.size();
            break;
        case ChunkFate::lose: ++counters_.chunksLost; break;
        case ChunkFate::reject: ++counters_.chunksRejected; break;
    }
    return fate;
}

void SimulatedBleRadio::endLinkLocked(const LinkKey& key, const std::optional<BleError>& error, bool tellCentral,
                                      bool tellPeripheral) {
    auto it = links_.find(key);
    if (it == links_.end()) return;
    const auto [central, peripheral] = key;
    const auto subscriptions = it->second.subscriptions;
    links_.erase(it);
    for (auto pending = pendingWrites_.begin(); pending != pendingWrites_.end();) {
        if (pending->second.central == central && pending->second.peripheral == peripheral) {
            pending = pendingWrites_.erase(pending);
        } else {
            ++pending;
        }
    }
    if (tellPeripheral) {
        for (const auto& characteristic : subscriptions) {
            toPeripheralLocked(peripheral, [central, characteristic](BlePeripheralManagerDelegate& delegate) {
                delegate.peripheralManagerCentralDidUnsubscribe(central, characteristic);
            });
        }
    }
    if (tellCentral) {
        toCentralLocked(central, [peripheral, error](BleCentralManagerDelegate& delegate) {
            delegate.centralManagerDidDisconnect(peripheral, error);
        });
    }
}

void SimulatedBleRadio::centralGoneLocked(const BleUuid& central) {
    auto& entry = adapters_[central];
    entry.scanning = false;
    entry.seen.clear();
    std::vector<LinkKey> keys;
    for (const auto& [key, link] : links_) {
        if (key.first == central) keys.push_back(key);
    }
    for (const auto& key : keys) endLinkLocked(key, std::nullopt, false, true);
}

void SimulatedBleRadio::peripheralGoneLocked(const BleUuid& peripheral) {
    auto& entry = adapters_[peripheral];
    entry.services.clear();
    entry.advertisement.reset();
    entry.readyPending = false;
    std::vector<LinkKey> keys;
    for (const auto& [key, link] : links_) {
        if (key.second == peripheral) keys.push_back(key);
    }
    for (const auto& key : keys) {
        endLinkLocked(key, BleError{0, "The specified device has disconnected from us."}, true, false);
    }
}

void SimulatedBleRadio::notificationSettledLocked(const BleUuid& peripheral) {
    auto it = adapters_.find(peripheral);
    if (it == adapters_.end()) return;
    auto& entry = it->second;
    if (entry.notificationsInFlight > 0) --entry.notificationsInFlight;
    if (entry.readyPending) {
        entry.readyPending = false;
        toPeripheralLocked(
            peripheral, [](BlePeripheralManagerDelegate& delegate) { delegate.peripheralManagerIsReadyToUpdateSubscribers(); },
            false);
    }
}

// MARK: - Central manager

SimulatedCentralManager::~SimulatedCentralManager() {
    std::vector<std::shared_ptr<void>> release;
    {
        std::lock_guard lock(radio_->mutex_);
        radio_->centralGoneLocked(self_);
        release.swap(radio_->pendingRelease_);
    }
}

BleManagerState SimulatedCentralManager::state() const {
    std::lock_guard lock(radio_->mutex_);
    return radio_->adapters_[self_].state;
}

bool SimulatedCentralManager::isScanning() const {
    std::lock_guard lock(radio_->mutex_);
    return radio_->adapters_[self_].scanning;
}

void SimulatedCentralManager::scanForPeripherals(const std::vector<BleUuid>& services) {
    SimulatedBleRadio::Locked locked(*radio_);
    auto& entry = radio_->adapters_[self_];
    if (entry.state != BleManagerState::poweredOn) return;
    entry.scanning = true;
    ++entry.scanStarts;
    entry.scanFilter = services;
    entry.seen.clear();
    for (const auto& [id, other] : radio_->adapters_) {
        if (id != self_) radio_->reportToScannerLocked(self_, id);
    }
}

void SimulatedCentralManager::stopScan() {
    SimulatedBleRadio::Locked locked(*radio_);
    radio_->adapters_[self_].scanning = false;
}

void SimulatedCentralManager::connect(const BleUuid& peripheral) {
    SimulatedBleRadio::Locked locked(*radio_);
    auto& radio = *radio_;
    auto it = radio.adapters_.find(peripheral);
    const bool reachable = it != radio.adapters_.end() && it->second.state == BleManagerState::poweredOn &&
                           !it->second.peripheral.expired();
    if (reachable && it->second.ignoreConnections) return;  // pending until cancelled
    if (!reachable || it->second.refuseConnections) {
        radio.toCentralLocked(self_, [peripheral](BleCentralManagerDelegate& delegate) {
            delegate.centralManagerDidFailToConnect(peripheral, BleError{0, "Peer refused the connection."});
        });
        return;
    }
    auto& link = radio.links_[{self_, peripheral}];
    if (link.connected) return;
    link.connected = true;
    radio.toCentralLocked(self_, [peripheral](BleCentralManagerDelegate& delegate) {
        delegate.centralManagerDidConnect(peripheral);
    });
}

void SimulatedCentralManager::cancelPeripheralConnection(const BleUuid& peripheral) {
    SimulatedBleRadio::Locked locked(*radio_);
    auto& radio = *radio_;
    const SimulatedBleRadio::LinkKey key{self_, peripheral};
    if (radio.links_.count(key)) {
        radio.endLinkLocked(key, std::nullopt, true, true);
        return;
    }
    // A dial that was never answered ends as well.
    auto it = radio.adapters_.find(peripheral);
    if (it != radio.adapters_.end() && it->second.ignoreConnections) {
        radio.toCentralLocked(self_, [peripheral](BleCentralManagerDelegate& delegate) {
            delegate.centralManagerDidDisconnect(peripheral, std::nullopt);
        });
    }
}

void SimulatedCentralManager::discoverServices(const BleUuid& peripheral, const std::vector<BleUuid>& services) {
    SimulatedBleRadio::Locked locked(*radio_);
    auto& radio = *radio_;
    if (!radio.links_.count({self_, peripheral})) {
        radio.toCentralLocked(self_, [peripheral](BleCentralManagerDelegate& delegate) {
            delegate.peripheralDidDiscoverServices(peripheral, {}, BleError{0, "Not connected."});
        });
        return;
    }
    std::vector<BleUuid> found;
    for (const auto& service : radio.adapters_[peripheral].services) {
        if (services.empty() || contains(services, service.uuid)) found.push_back(service.uuid);
    }
    radio.toCentralLocked(self_, [peripheral, found](BleCentralManagerDelegate& delegate) {
        delegate.peripheralDidDiscoverServices(peripheral, found, std::nullopt);
    });
}

void SimulatedCentralManager::discoverCharacteristics(const BleUuid& peripheral, const BleUuid& service,
                                                      const std::vector<BleUuid>& characteristics) {
    SimulatedBleRadio::Locked locked(*radio_);
    auto& radio = *radio_;
    std::optional<BleError> error;
    std::vector<BleUuid> found;
    if (!radio.links_.count({self_, peripheral})) {
        error = BleError{0, "Not connected."};
    } else {
        bool known = false;
        for (const auto& published : radio.adapters_[peripheral].services) {
            if (published.uuid != service) continue;
            known = true;
            for (const auto& characteristic : published.characteristics) {
                if (characteristics.empty() || contains(characteristics, characteristic.uuid)) {
                    found.push_back(characteristic.uuid);
                }
            }
        }
        if (!known) error = BleError{0, "Unknown service."};
    }
    radio.toCentralLocked(self_, [peripheral, service, found, error](BleCentralManagerDelegate& delegate) {
        delegate.peripheralDidDiscoverCharacteristics(peripheral, service, found, error);
    });
}

void SimulatedCentralManager::setNotifyValue(const BleUuid& peripheral, const BleUuid& characteristic, bool enabled) {
    SimulatedBleRadio::Locked locked(*radio_);
    auto& radio = *radio_;
    auto link = radio.links_.find({self_, peripheral});
    const auto* definition = radio.characteristicLocked(peripheral, characteristic);
    std::optional<BleError> error;
    if (link == radio.links_.end()) {
        error = BleError{0, "Not connected."};
    } else if (!definition || !(definition->properties & BleCharacteristicDefinition::notify)) {
        error = BleError{0x06, "The request is not supported."};
    } else if (radio.adapters_[peripheral].refuseSubscriptions) {
        error = BleError{0x0E, "Unlikely error."};
    }
    if (!error) {
        const bool changed = enabled ? link->second.subscriptions.insert(characteristic).second
                                     : link->second.subscriptions.erase(characteristic) > 0;
        if (changed) {
            const BleUuid central = self_;
            radio.toPeripheralLocked(peripheral, [central, characteristic, enabled](BlePeripheralManagerDelegate& d) {
                if (enabled) {
                    d.peripheralManagerCentralDidSubscribe(central, characteristic);
                } else {
                    d.peripheralManagerCentralDidUnsubscribe(central, characteristic);
                }
            });
        }
    }
    const bool notifying = !error && enabled;
    radio.toCentralLocked(self_, [peripheral, characteristic, notifying, error](BleCentralManagerDelegate& delegate) {
        delegate.peripheralDidUpdateNotificationState(peripheral, characteristic, notifying, error);
    });
}

void SimulatedCentralManager::writeValue(const BleUuid& peripheral, const BleUuid& characteristic, std::string value,
                                         BleWriteType type) {
    SimulatedBleRadio::Locked locked(*radio_);
    auto& radio = *radio_;
    const bool withResponse = type == BleWriteType::withResponse;
    const auto failWith = [&](BleError error) {
        if (!withResponse) return;
        radio.toCentralLocked(self_, [peripheral, characteristic, error](BleCentralManagerDelegate& delegate) {
            delegate.peripheralDidWriteValue(peripheral, characteristic, error);
        });
    };
    if (!radio.links_.count({self_, peripheral})) {
        failWith(BleError{0, "Not connected."});
        return;
    }
    const auto* definition = radio.characteristicLocked(peripheral, characteristic);
    const unsigned needed =
        withResponse ? BleCharacteristicDefinition::write : BleCharacteristicDefinition::writeWithoutResponse;
    if (!definition || !(definition->properties & needed)) {
        failWith(BleError{0x03, "Writing is not permitted."});
        return;
    }
    const std::size_t limit = maximumWriteValueLengthLocked(peripheral, type);
    if (value.size() > limit) {
        failWith(BleError{0x0D, "The value's length is invalid."});
        return;
    }
    switch (radio.fateLocked(self_, peripheral, false, value)) {
        case SimulatedBleRadio::ChunkFate::reject:
            failWith(BleError{0x0E, "Unlikely error."});
            return;
        case SimulatedBleRadio::ChunkFate::lose:
            // Gone on the way; the sender cannot tell.
            if (withResponse) {
                radio.toCentralLocked(self_, [peripheral, characteristic](BleCentralManagerDelegate& delegate) {
                    delegate.peripheralDidWriteValue(peripheral, characteristic, std::nullopt);
                });
            }
            return;
        case SimulatedBleRadio::ChunkFate::deliver:
            break;
    }
    // Longer than one PDU: a long write, one prepared request per segment.
    const std::size_t segment = std::max<std::size_t>(payloadLength(radio.settings_.mtu), 1);
    std::vector<BleWriteRequest> requests;
    const std::uint64_t id = radio.nextRequestId_++;
    if (value.size() <= segment) {
        requests.push_back(BleWriteRequest{self_, characteristic, 0, value, id});
    } else {
        ++radio.counters_.longWrites;
        for (std::size_t offset = 0; offset < value.size(); offset += segment) {
            requests.push_back(BleWriteRequest{self_, characteristic, offset, value.substr(offset, segment), id});
        }
    }
    if (withResponse) radio.pendingWrites_[id] = {self_, peripheral, characteristic};
    radio.toPeripheralLocked(peripheral, [requests](BlePeripheralManagerDelegate& delegate) {
        delegate.peripheralManagerDidReceiveWrite(requests);
    });
}

std::size_t SimulatedCentralManager::maximumWriteValueLength(const BleUuid& peripheral, BleWriteType type) const {
    std::lock_guard lock(radio_->mutex_);
    return maximumWriteValueLengthLocked(peripheral, type);
}

std::size_t SimulatedCentralManager::maximumWriteValueLengthLocked(const BleUuid&, BleWriteType type) const {
    const auto& settings = radio_->settings_;
    if (type == BleWriteType::withResponse && settings.longWriteLength) return *settings.longWriteLength;
    return payloadLength(settings.mtu);
}

// MARK: - Peripheral manager

SimulatedPeripheralManager::~SimulatedPeripheralManager() {
    std::vector<std::shared_ptr<void>> release;
    {
        std::lock_guard lock(radio_->mutex_);
        radio_->peripheralGoneLocked(self_);
        release.swap(radio_->pendingRelease_);
    }
}

BleManagerState SimulatedPeripheralManager::state() const {
    std::lock_guard lock(radio_->mutex_);
    return radio_->adapters_[self_].state;
}

void SimulatedPeripheralManager::addService(const BleServiceDefinition& service) {
    SimulatedBleRadio::Locked locked(*radio_);
    auto& entry = radio_->adapters_[self_];
    entry.services.push_back(service);
    ++entry.servicesAdded;
    const BleUuid uuid = service.uuid;
    radio_->toPeripheralLocked(self_, [uuid](BlePeripheralManagerDelegate& delegate) {
        delegate.peripheralManagerDidAddService(uuid, std::nullopt);
    });
}

void SimulatedPeripheralManager::removeAllServices() {
    SimulatedBleRadio::Locked locked(*radio_);
    radio_->adapters_[self_].services.clear();
}

void SimulatedPeripheralManager::startAdvertising(const BleAdvertisementData& data) {
    SimulatedBleRadio::Locked locked(*radio_);
    auto& entry = radio_->adapters_[self_];
    entry.advertisingAttempts.push_back(data);
    const auto failure = static_cast<SimulatedBleAdapter::AdvertisingFailure>(entry.advertisingFailure);
    const bool fails = failure == SimulatedBleAdapter::AdvertisingFailure::always ||
                       (failure == SimulatedBleAdapter::AdvertisingFailure::withName && data.localName);
    if (fails) {
        radio_->toPeripheralLocked(self_, [](BlePeripheralManagerDelegate& delegate) {
            delegate.peripheralManagerDidStartAdvertising(BleError{0, "Advertising data too large."});
        });
        return;
    }
    entry.advertisement = data;
    radio_->toPeripheralLocked(self_, [](BlePeripheralManagerDelegate& delegate) {
        delegate.peripheralManagerDidStartAdvertising(std::nullopt);
    });
    radio_->reportAdvertiserLocked(self_);
}

void SimulatedPeripheralManager::stopAdvertising() {
    SimulatedBleRadio::Locked locked(*radio_);
    radio_->adapters_[self_].advertisement.reset();
}

bool SimulatedPeripheralManager::isAdvertising() const {
    std::lock_guard lock(radio_->mutex_);
    return radio_->adapters_[self_].advertisement.has_value();
}

namespace {

// One notification on its way; when it arrives (or is dropped unrun) the peripheral's
// transmit queue has room for one more.
class InFlight {
public:
    InFlight(std::weak_ptr<SimulatedBleRadio> radio, BleUuid peripheral, std::function<void(SimulatedBleRadio&, const BleUuid&)> settle)
        : radio_(std::move(radio)), peripheral_(peripheral), settle_(std::move(settle)) {}
    ~InFlight() {
        if (auto radio = radio_.lock()) settle_(*radio, peripheral_);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::weak_ptr<SimulatedBleRadio> radio_;
    BleUuid peripheral_;
    std::function<void(SimulatedBleRadio&, const BleUuid&)> settle_;
};

}  // namespace

bool SimulatedPeripheralManager::updateValue(const std::string& value, const BleUuid& characteristic,
                                             const std::vector<BleUuid>& centrals) {
    SimulatedBleRadio::Locked locked(*radio_);
    auto& radio = *radio_;
    auto& entry = radio.adapters_[self_];
    std::vector<BleUuid> targets;
    for (const auto& central : centrals) {
        auto link = radio.links_.find({central, self_});
        if (link != radio.links_.end() && link->second.subscriptions.count(characteristic)) targets.push_back(central);
    }
    if (targets.empty()) return true;
    if (value.size() > payloadLength(radio.settings_.mtu)) return true;  // too long: dropped, as on air
    if (entry.notificationsInFlight + targets.size() > radio.settings_.notifyQueueDepth) {
        entry.readyPending = true;
        ++radio.counters_.notificationsRefused;
        return false;
    }
    for (const auto& central : targets) {
        ++entry.notificationsInFlight;
        auto token = std::make_shared<InFlight>(radio.weak_from_this(), self_, [](SimulatedBleRadio& r, const BleUuid& p) {
            std::vector<std::shared_ptr<void>> hold;
            std::lock_guard lock(r.mutex_);
            r.notificationSettledLocked(p);
            hold.swap(r.pendingRelease_);
        });
        const bool deliver = radio.fateLocked(self_, central, true, value) == SimulatedBleRadio::ChunkFate::deliver;
        const BleUuid peripheral = self_;
        radio.toCentralLocked(central, [token, deliver, peripheral, characteristic, value](BleCentralManagerDelegate& d) {
            if (deliver) d.peripheralDidUpdateValue(peripheral, characteristic, value, std::nullopt);
        });
        // When the central is gone the delivery was dropped at once, and this is the last
        // reference: settling it takes the radio's lock, so it must die after the unlock.
        radio.pendingRelease_.push_back(std::move(token));
    }
    return true;
}

void SimulatedPeripheralManager::respond(const BleWriteRequest& request, BleAttResult result) {
    SimulatedBleRadio::Locked locked(*radio_);
    auto& radio = *radio_;
    radio.adapters_[self_].responses.push_back(result);
    auto it = radio.pendingWrites_.find(request.id);
    if (it == radio.pendingWrites_.end()) return;
    const auto pending = it->second;
    radio.pendingWrites_.erase(it);
    std::optional<BleError> error;
    if (result != BleAttResult::success) error = BleError{static_cast<int>(result), toString(result)};
    const BleUuid peripheral = self_;
    radio.toCentralLocked(pending.central, [peripheral, pending, error](BleCentralManagerDelegate& delegate) {
        delegate.peripheralDidWriteValue(peripheral, pending.characteristic, error);
    });
}

std::size_t SimulatedPeripheralManager::maximumUpdateValueLength(const BleUuid&) const {
    std::lock_guard lock(radio_->mutex_);
    return payloadLength(radio_->settings_.mtu);
}

// MARK: - Adapter

SimulatedBleAdapter::SimulatedBleAdapter(std::shared_ptr<SimulatedBleRadio> radio, BleUuid identifier)
    : radio_(std::move(radio)), identifier_(identifier) {}

void SimulatedBleAdapter::setState(BleManagerState state) {
    SimulatedBleRadio::Locked locked(*radio_);
    auto& radio = *radio_;
    auto& entry = radio.adapters_[identifier_];
    if (entry.state == state) return;
    entry.state = state;
    if (state != BleManagerState::poweredOn) {
        entry.scanning = false;
        entry.advertisement.reset();
        std::vector<SimulatedBleRadio::LinkKey> keys;
        for (const auto& [key, link] : radio.links_) {
            if (key.first == identifier_ || key.second == identifier_) keys.push_back(key);
        }
        for (const auto& key : keys) radio.endLinkLocked(key, BleError{0, "Bluetooth is off."}, true, true);
    }
    radio.toCentralLocked(identifier_, [state](BleCentralManagerDelegate& d) { d.centralManagerDidUpdateState(state); });
    radio.toPeripheralLocked(identifier_,
                             [state](BlePeripheralManagerDelegate& d) { d.peripheralManagerDidUpdateState(state); });
}

void SimulatedBleAdapter::setRefuseConnections(bool refuse) {
    std::lock_guard lock(radio_->mutex_);
    radio_->adapters_[identifier_].refuseConnections = refuse;
}

void SimulatedBleAdapter::setIgnoreConnections(bool ignore) {
    std::lock_guard lock(radio_->mutex_);
    radio_->adapters_[identifier_].ignoreConnections = ignore;
}

void SimulatedBleAdapter::setRefuseSubscriptions(bool refuse) {
    std::lock_guard lock(radio_->mutex_);
    radio_->adapters_[identifier_].refuseSubscriptions = refuse;
}

void SimulatedBleAdapter::setAdvertisingFailure(AdvertisingFailure failure) {
    std::lock_guard lock(radio_->mutex_);
    radio_->adapters_[identifier_].advertisingFailure = static_cast<int>(failure);
}

bool SimulatedBleAdapter::isScanning() const {
    std::lock_guard lock(radio_->mutex_);
    return radio_->adapters_[identifier_].scanning;
}

std::size_t SimulatedBleAdapter::scanStarts() const {
    std::lock_guard lock(radio_->mutex_);
    return radio_->adapters_[identifier_].scanStarts;
}

bool SimulatedBleAdapter::isAdvertising() const {
    std::lock_guard lock(radio_->mutex_);
    return radio_->adapters_[identifier_].advertisement.has_value();
}

std::optional<BleAdvertisementData> SimulatedBleAdapter::advertisement() const {
    std::lock_guard lock(radio_->mutex_);
    return radio_->adapters_[identifier_].advertisement;
}

std::vector<BleAdvertisementData> SimulatedBleAdapter::advertisingAttempts() const {
    std::lock_guard lock(radio_->mutex_);
    return radio_->adapters_[identifier_].advertisingAttempts;
}

std::size_t SimulatedBleAdapter::servicesAdded() const {
    std::lock_guard lock(radio_->mutex_);
    return radio_->adapters_[identifier_].servicesAdded;
}

std::size_t SimulatedBleAdapter::servicesPublished() const {
    std::lock_guard lock(radio_->mutex_);
    return radio_->adapters_[identifier_].services.size();
}

std::vector<BleAttResult> SimulatedBleAdapter::writeResponses() const {
    std::lock_guard lock(radio_->mutex_);
    return radio_->adapters_[identifier_].responses;
}

bool SimulatedBleAdapter::hasCentralManager() const {
    std::lock_guard lock(radio_->mutex_);
    return !radio_->adapters_[identifier_].central.expired();
}

bool SimulatedBleAdapter::hasPeripheralManager() const {
    std::lock_guard lock(radio_->mutex_);
    return !radio_->adapters_[identifier_].peripheral.expired();
}

std::shared_ptr<BleCentralManager> SimulatedBleAdapter::makeCentralManager(
    std::weak_ptr<BleCentralManagerDelegate> delegate, std::shared_ptr<BleQueue> queue) {
    auto manager = std::make_shared<SimulatedCentralManager>(radio_, identifier_, std::move(delegate), std::move(queue));
    SimulatedBleRadio::Locked locked(*radio_);
    auto& entry = radio_->adapters_[identifier_];
    entry.central = manager;
    const auto state = entry.state;
    radio_->toCentralLocked(identifier_, [state](BleCentralManagerDelegate& d) { d.centralManagerDidUpdateState(state); });
    return manager;
}

std::shared_ptr<BlePeripheralManager> SimulatedBleAdapter::makePeripheralManager(
    std::weak_ptr<BlePeripheralManagerDelegate> delegate, std::shared_ptr<BleQueue> queue) {
    auto manager =
        std::make_shared<SimulatedPeripheralManager>(radio_, identifier_, std::move(delegate), std::move(queue));
    SimulatedBleRadio::Locked locked(*radio_);
    auto& entry = radio_->adapters_[identifier_];
    entry.peripheral = manager;
    const auto state = entry.state;
    radio_->toPeripheralLocked(identifier_,
                               [state](BlePeripheralManagerDelegate& d) { d.peripheralManagerDidUpdateState(state); });
    return manager;
}

}  // namespace orbilane::testing
