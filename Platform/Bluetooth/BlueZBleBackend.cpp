#include "Platform/Bluetooth/BlueZBleBackend.h"

#include "Platform/DBus/DBusConnection.h"
#include "Platform/Log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace orbilane {

namespace {

const Logger& log() { return Logger::network(); }

constexpr const char* bluezName = "org.bluez";
constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* adapterInterface = "org.bluez.Adapter1";
constexpr const char* deviceInterface = "org.bluez.Device1";
constexpr const char* gattServiceInterface = "org.bluez.GattService1";
constexpr const char* gattCharacteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* gattManagerInterface = "org.bluez.GattManager1";
constexpr const char* advertisingManagerInterface = "org.bluez.LEAdvertisingManager1";
constexpr const char* advertisementInterface = "org.bluez.LEAdvertisement1";
constexpr const char* applicationPath = "/org/zentrovia/orbilane";
constexpr const char* advertisementPath = "/org/zentrovia/orbilane/advertisement0";

// ---- BlueZ's objects as far as we read them: path, interface, properties.

using Interfaces = std::map<std::string, DBusProperties>;
using Objects = std::map<std::string, Interfaces>;

// BlueZ's property values, read leniently: a missing or odd value reads as false, 0 or "".
bool boolOf(const DBusValue& value) { return value.get<bool>().value_or(false); }
std::int64_t numberOf(const DBusValue& value) { return value.integer().value_or(0); }
std::string textOf(const DBusValue& value) { return value.get<std::string>().value_or(std::string()); }

std::string lowerUuid(const BleUuid& uuid) {
    std::string text = uuid.toString();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

BleError errorOf(const DBusError& error) {
    BleError result;
    result.description = error.describe();
    // "Operation failed with ATT error: 0x07"
    if (const char* at = std::strstr(error.message.c_str(), "0x")) {
        result.attCode = static_cast<int>(std::strtol(at, nullptr, 16));
    }
    return result;
}

const char* errorNameFor(BleAttResult result) {
    switch (result) {
        case BleAttResult::success: return nullptr;
        case BleAttResult::writeNotPermitted: return "org.bluez.Error.NotPermitted";
        case BleAttResult::requestNotSupported: return "org.bluez.Error.NotSupported";
        case BleAttResult::invalidOffset: return "org.bluez.Error.InvalidOffset";
        case BleAttResult::unlikelyError: return "org.bluez.Error.Failed";
    }
    return "org.bluez.Error.Failed";
}

DBusMethodCall bluezCall(const std::string& path, const char* interface, const char* member,
                         std::vector<DBusValue> args = {}) {
    return DBusMethodCall{bluezName, path, interface, member, std::move(args)};
}

// ---- What each manager shares with the bus side

struct CentralSide {
    std::weak_ptr<BleCentralManagerDelegate> delegate;
    std::shared_ptr<BleQueue> queue;
    std::atomic<BleManagerState> state{BleManagerState::unknown};
    std::atomic<bool> scanning{false};
    std::mutex mutex;
    std::map<BleUuid, std::size_t> writeLimits;
};

struct PeripheralSide {
    std::weak_ptr<BlePeripheralManagerDelegate> delegate;
    std::shared_ptr<BleQueue> queue;
    std::atomic<BleManagerState> state{BleManagerState::unknown};
    std::atomic<bool> advertising{false};
    std::mutex mutex;
    std::map<BleUuid, std::size_t> updateLimits;
};

// Runs fn with the side's delegate on the side's queue, unless its manager is gone by then.
template <class Side, class F>
void deliver(const std::shared_ptr<Side>& side, F fn) {
    if (!side) return;
    std::weak_ptr<Side> weak = side;
    side->queue->post([weak, fn = std::move(fn)]() {
        auto target = weak.lock();
        if (!target) return;
        if (auto delegate = target->delegate.lock()) fn(*delegate);
    });
}

// One characteristic of our GATT application, as its handlers need it.
struct ExportedCharacteristic {
    std::string path;
    BleUuid uuid;
    bool notifies = false;
    bool writable = false;
};

// ---- Everything on the bus side: the object cache, the adapter, both roles. Runs on the
// connection's bus thread; every callback holds the stack only weakly.

class BlueZStack : public std::enable_shared_from_this<BlueZStack> {
public:
    static std::shared_ptr<BlueZStack> create(const BlueZOptions& options);
    ~BlueZStack();

    // Runs fn on the bus thread with the stack, if both still exist then.
    void run(std::function<void(BlueZStack&)> fn) {
        if (!bus_) return;
        bus_->post([weak = weak_from_this(), fn = std::move(fn)] {
            if (auto self = weak.lock()) fn(*self);
        });
    }
    // Without a bus connection: the reason, else empty.
    const std::string& openFailure() const { return openFailure_; }

    void attachCentral(const std::shared_ptr<CentralSide>& side);
    void attachPeripheral(const std::shared_ptr<PeripheralSide>& side);
    void centralDetached();
    void peripheralDetached();

    // Central
    void startScan(const std::vector<BleUuid>& services);
    void stopScan();
    void connect(const BleUuid& id);
    void cancel(const BleUuid& id);
    void discoverServices(const BleUuid& id, const std::vector<BleUuid>& services);
    void discoverCharacteristics(const BleUuid& id, const BleUuid& service, const std::vector<BleUuid>& wanted);
    void setNotify(const BleUuid& id, const BleUuid& characteristic, bool enabled);
    void write(const BleUuid& id, const BleUuid& characteristic, const std::string& value, BleWriteType type);

    // Peripheral
    void addService(const BleServiceDefinition& service);
    void removeAllServices();
    void startAdvertising(const BleAdvertisementData& data);
    void stopAdvertising();
    void notify(const std::string& value, const BleUuid& characteristic);
    void respond(std::uint64_t requestId, BleAttResult result);

private:
    BlueZStack() = default;

    void start();
    void busLost();
    void loadObjects();
    void objectsLoaded(Objects objects);
    // `fault`: BlueZ is there but misbehaves (an error); otherwise it or its adapter is absent,
    // which a computer without Bluetooth always is (a notice).
    void setUnavailable(const std::string& reason, bool fault = false);
    void selectAdapter();
    void publishState();
    BleManagerState centralState() const;
    BleManagerState peripheralState() const;

    void onInterfacesAdded(const DBusSignal& signal);
    void onInterfacesRemoved(const DBusSignal& signal);
    void onPropertiesChanged(const DBusSignal& signal);
    void onNameOwnerChanged(const DBusSignal& signal);
    void propertiesChanged(const std::string& path, const std::string& interface, const DBusProperties& changed);
    void deviceGone(const std::string& path);

    // An asynchronous call to BlueZ whose reply runs `done` on the bus thread while the stack lives.
    void call(DBusMethodCall call, std::function<void(const DBusReply&)> done);

    BleUuid idForDevice(const std::string& path);
    std::optional<std::string> devicePath(const BleUuid& id) const;
    const DBusProperties* properties(const std::string& path, const char* interface) const;
    bool boolProperty(const std::string& path, const char* interface, const char* name) const;
    std::optional<std::string> characteristicPath(const BleUuid& id, const BleUuid& characteristic) const;
    std::vector<BleUuid> uuidsOf(const DBusValue& value) const;
    void considerDevice(const std::string& path);
    void resolveServices(const BleUuid& id);
    void updateWriteLimit(const std::string& characteristicPath);

    // For the exported objects' handlers
    DBusInterface characteristicInterface(const ExportedCharacteristic& characteristic, const std::string& servicePath,
                                          const std::vector<std::string>& flags);
    void handleWrite(const ExportedCharacteristic& characteristic, DBusMethodInvocation call);
    void handleStartNotify(const ExportedCharacteristic& characteristic, DBusMethodInvocation call);
    void handleStopNotify(DBusMethodInvocation call);
    void advertisementReleased();
    void setRxNotifying(bool notifying);
    DBusExportedObject* applicationObject(const std::string& path) const;
    void subscribeConnectedCentrals();
    void unsubscribe(const BleUuid& central);
    void dropApplication();
    void dropAdvertisement();

    // First, so that it goes last: what the other members hand back reaches the bus first.
    std::shared_ptr<DBusConnection> bus_;
    std::string openFailure_;
    std::vector<ObserverToken> matches_;

    bool loaded_ = false;
    std::string unavailableReason_;
    bool unavailableIsFault_ = false;
    std::string loggedReason_;
    Objects objects_;
    std::string adapter_;
    std::map<BleUuid, std::string> devicePaths_;

    std::weak_ptr<CentralSide> central_;
    bool scanning_ = false;
    std::vector<BleUuid> scanFilter_;
    std::set<BleUuid> seen_;
    std::set<BleUuid> dialled_;
    std::set<BleUuid> cancelled_;
    std::map<BleUuid, std::vector<BleUuid>> pendingDiscovery_;
    std::map<std::string, std::pair<BleUuid, BleUuid>> notifying_;

    std::weak_ptr<PeripheralSide> peripheral_;
    ObserverToken applicationManager_;
    std::vector<std::shared_ptr<DBusExportedObject>> applicationObjects_;
    std::vector<ExportedCharacteristic> characteristics_;
    bool applicationRegistered_ = false;
    std::shared_ptr<DBusExportedObject> advertisementObject_;
    bool advertisementRegistered_ = false;
    std::set<BleUuid> subscribers_;
    bool rxNotifying_ = false;
    std::string rxPath_;
    std::map<std::uint64_t, DBusMethodInvocation> pendingWrites_;
    std::uint64_t nextWriteId_ = 1;
};

// ---- Stack: start, state

std::shared_ptr<BlueZStack> BlueZStack::create(const BlueZOptions& options) {
    std::shared_ptr<BlueZStack> stack(new BlueZStack());
    auto bus = options.busAddress ? DBusConnection::openAddress(*options.busAddress) : DBusConnection::openSystemBus();
    if (!bus) {
        stack->openFailure_ = "cannot connect to the system bus: " + bus.error().message;
        return stack;
    }
    stack->bus_ = std::move(bus).value();
    stack->run([](BlueZStack& self) { self.start(); });
    return stack;
}

BlueZStack::~BlueZStack() {
    for (auto& [id, write] : pendingWrites_) write.fail({"org.bluez.Error.Failed", "Closed"});
}

void BlueZStack::start() {
    const auto match = [this](DBusMatch rule, void (BlueZStack::*handler)(const DBusSignal&)) {
        matches_.push_back(bus_->subscribe(rule, DBusConnection::busThread,
                                           [weak = weak_from_this(), handler](const DBusSignal& signal) {
                                               if (auto self = weak.lock()) (*self.*handler)(signal);
                                           }));
    };
    match({bluezName, "", objectManagerInterface, "InterfacesAdded"}, &BlueZStack::onInterfacesAdded);
    match({bluezName, "", objectManagerInterface, "InterfacesRemoved"}, &BlueZStack::onInterfacesRemoved);
    match({bluezName, "", propertiesInterface, "PropertiesChanged"}, &BlueZStack::onPropertiesChanged);
    match({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", bluezName},
          &BlueZStack::onNameOwnerChanged);
    matches_.push_back(bus_->onDisconnected(DBusConnection::busThread, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->busLost();
    }));
    loadObjects();
}

void BlueZStack::busLost() {
    setUnavailable("the system bus connection was lost");
}

void BlueZStack::loadObjects() {
    auto request = bluezCall("/", objectManagerInterface, "GetManagedObjects");
    // Never start bluetoothd on our account; we wait for it to appear.
    request.allowAutoStart = false;
    call(std::move(request), [this](const DBusReply& reply) {
        if (!reply) {
            const bool absent =
                reply.error().is(DBusError::serviceUnknown) || reply.error().is(DBusError::nameHasNoOwner);
            setUnavailable(absent ? std::string("no BlueZ (org.bluez) on the system bus")
                                  : "BlueZ did not answer: " + errorOf(reply.error()).description,
                           !absent);
            return;
        }
        auto objects = readDBusArgs<Objects>(*reply);
        if (!objects) {
            setUnavailable("BlueZ sent objects that could not be read", true);
            return;
        }
        objectsLoaded(std::get<0>(std::move(*objects)));
    });
}

void BlueZStack::objectsLoaded(Objects objects) {
    objects_ = std::move(objects);
    loaded_ = true;
    unavailableReason_.clear();
    selectAdapter();
    publishState();
}

void BlueZStack::setUnavailable(const std::string& reason, bool fault) {
    loaded_ = true;
    unavailableReason_ = reason;
    unavailableIsFault_ = fault;
    for (const auto& [path, interfaces] : objects_) {
        if (interfaces.count(deviceInterface)) deviceGone(path);
    }
    objects_.clear();
    adapter_.clear();
    publishState();
}

void BlueZStack::selectAdapter() {
    if (!adapter_.empty() && objects_.count(adapter_) && objects_[adapter_].count(adapterInterface)) return;
    adapter_.clear();
    for (const auto& [path, interfaces] : objects_) {
        if (interfaces.count(adapterInterface)) {
            adapter_ = path;
            log().info("Bluetooth LE adapter {}", path);
            break;
        }
    }
}

BleManagerState BlueZStack::centralState() const {
    if (!bus_) return BleManagerState::unsupported;
    if (!loaded_) return BleManagerState::unknown;
    if (adapter_.empty()) return BleManagerState::unsupported;
    return boolProperty(adapter_, adapterInterface, "Powered") ? BleManagerState::poweredOn
                                                                : BleManagerState::poweredOff;
}

BleManagerState BlueZStack::peripheralState() const {
    const auto state = centralState();
    if (state != BleManagerState::poweredOn && state != BleManagerState::poweredOff) return state;
    auto it = objects_.find(adapter_);
    if (it == objects_.end() || !it->second.count(gattManagerInterface) ||
        !it->second.count(advertisingManagerInterface)) {
        return BleManagerState::unsupported;
    }
    return state;
}

void BlueZStack::publishState() {
    std::string reason = unavailableReason_;
    if (reason.empty() && loaded_ && adapter_.empty()) reason = "no Bluetooth adapter";
    if (reason != loggedReason_) {
        if (!reason.empty()) {
            log().log(unavailableIsFault_ && reason == unavailableReason_ ? LogLevel::error : LogLevel::notice,
                      "Bluetooth LE unavailable: " + reason);
        }
        loggedReason_ = reason;
    }
    if (auto side = central_.lock()) {
        const auto state = centralState();
        if (side->state.exchange(state) != state) {
            if (state != BleManagerState::poweredOn) side->scanning.store(false);
            deliver(side, [state](BleCentralManagerDelegate& d) { d.centralManagerDidUpdateState(state); });
        }
    }
    if (auto side = peripheral_.lock()) {
        const auto state = peripheralState();
        if (side->state.exchange(state) != state) {
            deliver(side, [state](BlePeripheralManagerDelegate& d) { d.peripheralManagerDidUpdateState(state); });
        }
    }
    if (centralState() != BleManagerState::poweredOn) scanning_ = false;
}

void BlueZStack::attachCentral(const std::shared_ptr<CentralSide>& side) {
    central_ = side;
    const auto state = centralState();
    side->state.store(state);
    if (state != BleManagerState::unknown) {
        deliver(side, [state](BleCentralManagerDelegate& d) { d.centralManagerDidUpdateState(state); });
    }
}

void BlueZStack::attachPeripheral(const std::shared_ptr<PeripheralSide>& side) {
    peripheral_ = side;
    const auto state = peripheralState();
    side->state.store(state);
    if (state != BleManagerState::unknown) {
        deliver(side, [state](BlePeripheralManagerDelegate& d) { d.peripheralManagerDidUpdateState(state); });
    }
}

void BlueZStack::centralDetached() {
    stopScan();
    for (const auto& id : dialled_) {
        if (auto path = devicePath(id)) {
            call(bluezCall(*path, deviceInterface, "Disconnect"), nullptr);
        }
    }
    dialled_.clear();
    cancelled_.clear();
    pendingDiscovery_.clear();
    for (const auto& [path, entry] : notifying_) {
        call(bluezCall(path, gattCharacteristicInterface, "StopNotify"), nullptr);
    }
    notifying_.clear();
    central_.reset();
}

void BlueZStack::peripheralDetached() {
    for (auto& [id, write] : pendingWrites_) write.fail({"org.bluez.Error.Failed", "Closed"});
    pendingWrites_.clear();
    stopAdvertising();
    removeAllServices();
    peripheral_.reset();
}

// ---- Stack: calls and signals

void BlueZStack::call(DBusMethodCall request, std::function<void(const DBusReply&)> done) {
    bus_->call(std::move(request), DBusConnection::busThread,
               [weak = weak_from_this(), done = std::move(done)](DBusReply reply) {
                   auto self = weak.lock();
                   if (self && done) done(reply);
               });
}

void BlueZStack::onInterfacesAdded(const DBusSignal& signal) {
    auto args = readDBusArgs<std::string, Interfaces>(signal.args);
    if (!args) return;
    auto& [path, interfaces] = *args;
    auto& entry = objects_[path];
    for (auto& [name, properties] : interfaces) {
        for (auto& [key, value] : properties) entry[name][key] = std::move(value);
    }
    if (interfaces.count(adapterInterface) || interfaces.count(gattManagerInterface) ||
        interfaces.count(advertisingManagerInterface)) {
        selectAdapter();
        publishState();
    }
    if (interfaces.count(deviceInterface)) considerDevice(path);
    if (interfaces.count(gattCharacteristicInterface)) updateWriteLimit(path);
}

void BlueZStack::onInterfacesRemoved(const DBusSignal& signal) {
    auto args = readDBusArgs<std::string, std::vector<std::string>>(signal.args);
    if (!args) return;
    const auto& [path, removed] = *args;
    auto it = objects_.find(path);
    if (it == objects_.end()) return;
    const bool wasDevice = it->second.count(deviceInterface) > 0;
    for (const auto& name : removed) it->second.erase(name);
    if (wasDevice && !it->second.count(deviceInterface)) deviceGone(path);
    if (it->second.empty()) objects_.erase(path);
    if (path == adapter_) {
        selectAdapter();
        publishState();
    }
}

void BlueZStack::onPropertiesChanged(const DBusSignal& signal) {
    auto args = readDBusArgs<std::string, DBusProperties>(signal.args);
    if (signal.path.empty() || !args) return;
    const auto& [interface, changed] = *args;
    auto& entry = objects_[signal.path][interface];
    for (const auto& [key, value] : changed) entry[key] = value;
    propertiesChanged(signal.path, interface, changed);
}

void BlueZStack::onNameOwnerChanged(const DBusSignal& signal) {
    auto args = readDBusArgs<std::string, std::string, std::string>(signal.args);
    if (!args || std::get<0>(*args) != bluezName) return;
    if (!std::get<2>(*args).empty()) {
        log().info("BlueZ appeared on the system bus");
        loadObjects();
    } else {
        setUnavailable("BlueZ left the system bus");
    }
}

void BlueZStack::propertiesChanged(const std::string& path, const std::string& interface,
                                   const DBusProperties& changed) {
    if (interface == adapterInterface) {
        if (path == adapter_ && changed.count("Powered")) publishState();
        return;
    }
    if (interface == deviceInterface) {
        if (auto it = changed.find("Connected"); it != changed.end() && !boolOf(it->second)) deviceGone(path);
        if (auto it = changed.find("ServicesResolved"); it != changed.end() && boolOf(it->second)) {
            resolveServices(idForDevice(path));
        }
        if (changed.count("RSSI") || changed.count("UUIDs")) considerDevice(path);
        return;
    }
    if (interface == gattCharacteristicInterface) {
        if (changed.count("MTU")) updateWriteLimit(path);
        auto value = changed.find("Value");
        auto notifying = notifying_.find(path);
        if (value == changed.end() || notifying == notifying_.end()) return;
        const auto [id, characteristic] = notifying->second;
        const std::string bytes = value->second.bytes().value_or(std::string());
        deliver(central_.lock(), [id = id, characteristic = characteristic, bytes](BleCentralManagerDelegate& d) {
            d.peripheralDidUpdateValue(id, characteristic, bytes, std::nullopt);
        });
    }
}

// A device's connection ended (or it went away): our dial, its subscriptions, its notifications.
void BlueZStack::deviceGone(const std::string& path) {
    const BleUuid id = idForDevice(path);
    for (auto it = notifying_.begin(); it != notifying_.end();) {
        it = it->first.rfind(path + "/", 0) == 0 ? notifying_.erase(it) : std::next(it);
    }
    pendingDiscovery_.erase(id);
    if (dialled_.erase(id) > 0) {
        cancelled_.erase(id);
        deliver(central_.lock(),
                [id](BleCentralManagerDelegate& d) { d.centralManagerDidDisconnect(id, std::nullopt); });
    }
    unsubscribe(id);
}

// ---- Stack: objects

BleUuid BlueZStack::idForDevice(const std::string& path) {
    const BleUuid id = BleUuid::nameBased("bluez:" + path);
    devicePaths_.emplace(id, path);
    return id;
}

std::optional<std::string> BlueZStack::devicePath(const BleUuid& id) const {
    auto it = devicePaths_.find(id);
    if (it == devicePaths_.end()) return std::nullopt;
    return it->second;
}

const DBusProperties* BlueZStack::properties(const std::string& path, const char* interface) const {
    auto object = objects_.find(path);
    if (object == objects_.end()) return nullptr;
    auto entry = object->second.find(interface);
    return entry == object->second.end() ? nullptr : &entry->second;
}

bool BlueZStack::boolProperty(const std::string& path, const char* interface, const char* name) const {
    const auto* props = properties(path, interface);
    if (!props) return false;
    auto it = props->find(name);
    return it != props->end() && boolOf(it->second);
}

std::vector<BleUuid> BlueZStack::uuidsOf(const DBusValue& value) const {
    std::vector<BleUuid> uuids;
    for (const auto& text : value.get<std::vector<std::string>>().value_or(std::vector<std::string>())) {
        if (auto uuid = BleUuid::fromString(text)) uuids.push_back(*uuid);
    }
    if (auto text = value.get<std::string>()) {
        if (auto uuid = BleUuid::fromString(*text)) uuids.push_back(*uuid);
    }
    return uuids;
}

std::optional<std::string> BlueZStack::characteristicPath(const BleUuid& id, const BleUuid& characteristic) const {
    auto device = devicePath(id);
    if (!device) return std::nullopt;
    const std::string prefix = *device + "/";
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        auto entry = it->second.find(gattCharacteristicInterface);
        if (entry == it->second.end()) continue;
        auto uuid = entry->second.find("UUID");
        if (uuid != entry->second.end() && BleUuid::fromString(textOf(uuid->second)) == characteristic) return it->first;
    }
    return std::nullopt;
}

void BlueZStack::updateWriteLimit(const std::string& characteristicPath) {
    const auto* props = properties(characteristicPath, gattCharacteristicInterface);
    if (!props) return;
    auto mtu = props->find("MTU");
    if (mtu == props->end() || numberOf(mtu->second) <= 3) return;
    // Paths nest: device / service / characteristic.
    const auto servicePath = characteristicPath.substr(0, characteristicPath.rfind('/'));
    const auto path = servicePath.substr(0, servicePath.rfind('/'));
    if (auto side = central_.lock()) {
        std::lock_guard lock(side->mutex);
        side->writeLimits[idForDevice(path)] = static_cast<std::size_t>(numberOf(mtu->second) - 3);
    }
}

// ---- Central role

void BlueZStack::considerDevice(const std::string& path) {
    auto side = central_.lock();
    if (!side || !scanning_) return;
    const auto* props = properties(path, deviceInterface);
    if (!props) return;
    auto adapter = props->find("Adapter");
    auto rssi = props->find("RSSI");
    // Only devices heard now: BlueZ also lists devices it remembers.
    if (adapter == props->end() || textOf(adapter->second) != adapter_ || rssi == props->end()) return;
    std::vector<BleUuid> uuids;
    if (auto it = props->find("UUIDs"); it != props->end()) uuids = uuidsOf(it->second);
    const bool matches = scanFilter_.empty() || std::any_of(uuids.begin(), uuids.end(), [&](const BleUuid& uuid) {
                             return std::find(scanFilter_.begin(), scanFilter_.end(), uuid) != scanFilter_.end();
                         });
    if (!matches) return;
    const BleUuid id = idForDevice(path);
    if (!seen_.insert(id).second) return;
    std::optional<std::string> name;
    if (auto it = props->find("Name"); it != props->end()) name = textOf(it->second);
    BleAdvertisement advertisement{name, uuids};
    const int strength = static_cast<int>(numberOf(rssi->second));
    deliver(side, [id, name, advertisement, strength](BleCentralManagerDelegate& d) {
        d.centralManagerDidDiscover(id, name, advertisement, strength);
    });
}

void BlueZStack::startScan(const std::vector<BleUuid>& services) {
    if (centralState() != BleManagerState::poweredOn) return;
    scanFilter_ = services;
    seen_.clear();
    scanning_ = true;
    std::vector<std::string> uuids;
    for (const auto& uuid : services) uuids.push_back(lowerUuid(uuid));
    const DBusProperties filter{{"UUIDs", uuids}, {"Transport", "le"}, {"DuplicateData", false}};
    call(bluezCall(adapter_, adapterInterface, "SetDiscoveryFilter", {filter}), [](const DBusReply& reply) {
        if (!reply) log().error("BlueZ: could not set the discovery filter: {}", errorOf(reply.error()).description);
    });
    call(bluezCall(adapter_, adapterInterface, "StartDiscovery"), [](const DBusReply& reply) {
        if (!reply) log().error("BlueZ: could not start discovery: {}", errorOf(reply.error()).description);
    });
    for (const auto& [path, interfaces] : objects_) {
        if (interfaces.count(deviceInterface)) considerDevice(path);
    }
}

void BlueZStack::stopScan() {
    if (!scanning_) return;
    scanning_ = false;
    call(bluezCall(adapter_, adapterInterface, "StopDiscovery"), nullptr);
}

void BlueZStack::connect(const BleUuid& id) {
    auto side = central_.lock();
    auto path = devicePath(id);
    if (!path || !properties(*path, deviceInterface)) {
        deliver(side, [id](BleCentralManagerDelegate& d) {
            d.centralManagerDidFailToConnect(id, BleError{0, "Unknown device."});
        });
        return;
    }
    dialled_.insert(id);
    cancelled_.erase(id);
    call(bluezCall(*path, deviceInterface, "Connect"), [this, id](const DBusReply& reply) {
        auto side = central_.lock();
        if (!dialled_.count(id)) return;
        if (!reply && !reply.error().is("org.bluez.Error.AlreadyConnected")) {
            dialled_.erase(id);
            if (cancelled_.erase(id) > 0) {
                deliver(side, [id](BleCentralManagerDelegate& d) { d.centralManagerDidDisconnect(id, std::nullopt); });
            } else {
                const BleError failure = errorOf(reply.error());
                deliver(side, [id, failure](BleCentralManagerDelegate& d) {
                    d.centralManagerDidFailToConnect(id, failure);
                });
            }
            return;
        }
        deliver(side, [id](BleCentralManagerDelegate& d) { d.centralManagerDidConnect(id); });
    });
}

void BlueZStack::cancel(const BleUuid& id) {
    auto path = devicePath(id);
    if (!path || !dialled_.count(id)) return;
    cancelled_.insert(id);
    call(bluezCall(*path, deviceInterface, "Disconnect"), nullptr);
    if (!boolProperty(*path, deviceInterface, "Connected")) {
        // Not connected yet: the dial ends with the cancellation.
        dialled_.erase(id);
        cancelled_.erase(id);
        deliver(central_.lock(),
                [id](BleCentralManagerDelegate& d) { d.centralManagerDidDisconnect(id, std::nullopt); });
    }
}

void BlueZStack::discoverServices(const BleUuid& id, const std::vector<BleUuid>& services) {
    auto path = devicePath(id);
    if (!path || !boolProperty(*path, deviceInterface, "Connected")) {
        deliver(central_.lock(), [id](BleCentralManagerDelegate& d) {
            d.peripheralDidDiscoverServices(id, {}, BleError{0, "Not connected."});
        });
        return;
    }
    pendingDiscovery_[id] = services;
    if (boolProperty(*path, deviceInterface, "ServicesResolved")) resolveServices(id);
}

void BlueZStack::resolveServices(const BleUuid& id) {
    auto pending = pendingDiscovery_.find(id);
    auto path = devicePath(id);
    if (pending == pendingDiscovery_.end() || !path) return;
    const auto wanted = pending->second;
    pendingDiscovery_.erase(pending);
    std::vector<BleUuid> found;
    const std::string prefix = *path + "/";
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        auto entry = it->second.find(gattServiceInterface);
        if (entry == it->second.end()) continue;
        auto uuid = entry->second.find("UUID");
        if (uuid == entry->second.end()) continue;
        for (const auto& service : uuidsOf(uuid->second)) {
            if (wanted.empty() || std::find(wanted.begin(), wanted.end(), service) != wanted.end()) {
                found.push_back(service);
            }
        }
    }
    deliver(central_.lock(), [id, found](BleCentralManagerDelegate& d) {
        d.peripheralDidDiscoverServices(id, found, std::nullopt);
    });
}

void BlueZStack::discoverCharacteristics(const BleUuid& id, const BleUuid& service,
                                         const std::vector<BleUuid>& wanted) {
    auto path = devicePath(id);
    std::optional<std::string> servicePath;
    std::vector<BleUuid> found;
    if (path) {
        const std::string prefix = *path + "/";
        for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
            auto entry = it->second.find(gattServiceInterface);
            if (entry == it->second.end()) continue;
            auto uuid = entry->second.find("UUID");
            if (uuid != entry->second.end() && BleUuid::fromString(textOf(uuid->second)) == service) {
                servicePath = it->first;
                break;
            }
        }
    }
    if (servicePath) {
        const std::string prefix = *servicePath + "/";
        for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
            auto entry = it->second.find(gattCharacteristicInterface);
            if (entry == it->second.end()) continue;
            auto uuid = entry->second.find("UUID");
            auto parsed = uuid == entry->second.end() ? std::nullopt : BleUuid::fromString(textOf(uuid->second));
            if (!parsed) continue;
            if (wanted.empty() || std::find(wanted.begin(), wanted.end(), *parsed) != wanted.end()) {
                found.push_back(*parsed);
                updateWriteLimit(it->first);
            }
        }
    }
    std::optional<BleError> error;
    if (!servicePath) error = BleError{0, "Unknown service."};
    deliver(central_.lock(), [id, service, found, error](BleCentralManagerDelegate& d) {
        d.peripheralDidDiscoverCharacteristics(id, service, found, error);
    });
}

void BlueZStack::setNotify(const BleUuid& id, const BleUuid& characteristic, bool enabled) {
    auto path = characteristicPath(id, characteristic);
    if (!path) {
        deliver(central_.lock(), [id, characteristic](BleCentralManagerDelegate& d) {
            d.peripheralDidUpdateNotificationState(id, characteristic, false, BleError{0, "Unknown characteristic."});
        });
        return;
    }
    call(bluezCall(*path, gattCharacteristicInterface, enabled ? "StartNotify" : "StopNotify"),
         [this, id, characteristic, enabled, path = *path](const DBusReply& reply) {
        std::optional<BleError> failure;
        if (!reply) failure = errorOf(reply.error());
        if (!failure && enabled) {
            notifying_[path] = {id, characteristic};
        } else {
            notifying_.erase(path);
        }
        const bool notifying = !failure && enabled;
        deliver(central_.lock(), [id, characteristic, notifying, failure](BleCentralManagerDelegate& d) {
            d.peripheralDidUpdateNotificationState(id, characteristic, notifying, failure);
        });
    });
}

void BlueZStack::write(const BleUuid& id, const BleUuid& characteristic, const std::string& value,
                       BleWriteType type) {
    const bool withResponse = type == BleWriteType::withResponse;
    auto fail = [&](BleError error) {
        if (!withResponse) return;
        deliver(central_.lock(), [id, characteristic, error](BleCentralManagerDelegate& d) {
            d.peripheralDidWriteValue(id, characteristic, error);
        });
    };
    auto path = characteristicPath(id, characteristic);
    if (!path) {
        fail(BleError{0, "Unknown characteristic."});
        return;
    }
    const DBusProperties options{{"type", withResponse ? "request" : "command"}};
    call(bluezCall(*path, gattCharacteristicInterface, "WriteValue", {DBusValue::byteArray(value), options}),
         [this, id, characteristic, withResponse](const DBusReply& reply) {
             if (!withResponse) return;
             std::optional<BleError> failure;
             if (!reply) failure = errorOf(reply.error());
             deliver(central_.lock(), [id, characteristic, failure](BleCentralManagerDelegate& d) {
                 d.peripheralDidWriteValue(id, characteristic, failure);
             });
         });
}

// ---- Peripheral role

DBusInterface BlueZStack::characteristicInterface(const ExportedCharacteristic& characteristic,
                                                  const std::string& servicePath,
                                                  const std::vector<std::string>& flags) {
    const auto constant = DBusPropertyUpdate::constant;
    auto weak = weak_from_this();
    return DBusInterface(gattCharacteristicInterface)
        .property("UUID", lowerUuid(characteristic.uuid), constant)
        .property("Service", DBusObjectPath{servicePath}, constant)
        .property("Flags", flags, constant)
        .property("Notifying", false)
        .property("Value", DBusValue::byteArray(""))
        // Nothing is kept to be read: bytes travel as writes and notifications only.
        .method("ReadValue", "a{sv}", "ay",
                [](DBusMethodInvocation call) { call.fail({"org.bluez.Error.NotPermitted", "Read not permitted"}); })
        .method("WriteValue", "aya{sv}", "",
                [weak, characteristic](DBusMethodInvocation call) {
                    if (auto self = weak.lock()) self->handleWrite(characteristic, std::move(call));
                })
        .method("StartNotify", "", "",
                [weak, characteristic](DBusMethodInvocation call) {
                    if (auto self = weak.lock()) self->handleStartNotify(characteristic, std::move(call));
                })
        .method("StopNotify", "", "", [weak](DBusMethodInvocation call) {
            if (auto self = weak.lock()) self->handleStopNotify(std::move(call));
        });
}

void BlueZStack::addService(const BleServiceDefinition& definition) {
    auto side = peripheral_.lock();
    const BleUuid serviceUuid = definition.uuid;
    const auto fail = [&](const std::string& text) {
        deliver(side, [serviceUuid, text](BlePeripheralManagerDelegate& d) {
            d.peripheralManagerDidAddService(serviceUuid, BleError{0, text});
        });
    };
    if (peripheralState() != BleManagerState::poweredOn) {
        fail("Bluetooth is not powered on.");
        return;
    }
    if (applicationManager_ || !applicationObjects_.empty()) {
        fail("A service is already published.");
        return;
    }
    if (auto manager = bus_->addObjectManager(applicationPath)) applicationManager_ = std::move(manager).value();
    const std::string servicePath = std::string(applicationPath) + "/service0";
    const auto constant = DBusPropertyUpdate::constant;
    auto service = bus_->exportObject(servicePath,
                                      {DBusInterface(gattServiceInterface)
                                           .property("UUID", lowerUuid(definition.uuid), constant)
                                           .property("Primary", definition.primary, constant)},
                                      DBusConnection::busThread);
    if (service) applicationObjects_.push_back(std::move(service).value());
    int index = 0;
    for (const auto& definitionOf : definition.characteristics) {
        ExportedCharacteristic characteristic;
        characteristic.path = servicePath + "/char" + std::to_string(index++);
        characteristic.uuid = definitionOf.uuid;
        std::vector<std::string> flags;
        if (definitionOf.properties & BleCharacteristicDefinition::write) flags.push_back("write");
        if (definitionOf.properties & BleCharacteristicDefinition::writeWithoutResponse) {
            flags.push_back("write-without-response");
        }
        if (definitionOf.properties & BleCharacteristicDefinition::read) flags.push_back("read");
        if (definitionOf.properties & BleCharacteristicDefinition::notify) {
            flags.push_back("notify");
            characteristic.notifies = true;
            rxPath_ = characteristic.path;
        }
        characteristic.writable = (definitionOf.properties & (BleCharacteristicDefinition::write |
                                                              BleCharacteristicDefinition::writeWithoutResponse)) != 0;
        auto exported = bus_->exportObject(characteristic.path,
                                           {characteristicInterface(characteristic, servicePath, flags)},
                                           DBusConnection::busThread);
        if (exported) applicationObjects_.push_back(std::move(exported).value());
        characteristics_.push_back(std::move(characteristic));
    }

    call(bluezCall(adapter_, gattManagerInterface, "RegisterApplication",
                   {DBusObjectPath{applicationPath}, DBusProperties{}}),
         [this, serviceUuid](const DBusReply& reply) {
             std::optional<BleError> failure;
             if (!reply) {
                 failure = errorOf(reply.error());
             } else {
                 applicationRegistered_ = true;
             }
             deliver(peripheral_.lock(), [serviceUuid, failure](BlePeripheralManagerDelegate& d) {
                 d.peripheralManagerDidAddService(serviceUuid, failure);
             });
         });
}

void BlueZStack::dropApplication() {
    applicationManager_.reset();
    applicationObjects_.clear();
    characteristics_.clear();
    rxPath_.clear();
    rxNotifying_ = false;
}

void BlueZStack::removeAllServices() {
    if (applicationRegistered_) {
        call(bluezCall(adapter_, gattManagerInterface, "UnregisterApplication", {DBusObjectPath{applicationPath}}),
             nullptr);
        applicationRegistered_ = false;
    }
    const auto subscribers = subscribers_;
    for (const auto& central : subscribers) unsubscribe(central);
    dropApplication();
}

void BlueZStack::dropAdvertisement() { advertisementObject_.reset(); }

void BlueZStack::startAdvertising(const BleAdvertisementData& data) {
    if (peripheralState() != BleManagerState::poweredOn) return;
    if (advertisementRegistered_) stopAdvertising();
    dropAdvertisement();
    std::vector<std::string> uuids;
    for (const auto& uuid : data.serviceUuids) uuids.push_back(lowerUuid(uuid));
    const auto constant = DBusPropertyUpdate::constant;
    DBusInterface advertisement(advertisementInterface);
    advertisement.property("Type", "peripheral", constant).property("ServiceUUIDs", uuids, constant);
    if (data.localName) advertisement.property("LocalName", *data.localName, constant);
    advertisement.method("Release", "", "", [weak = weak_from_this()](DBusMethodInvocation call) {
        if (auto self = weak.lock()) self->advertisementReleased();
        call.reply();
    });
    if (auto exported = bus_->exportObject(advertisementPath, {advertisement}, DBusConnection::busThread)) {
        advertisementObject_ = std::move(exported).value();
    }
    call(bluezCall(adapter_, advertisingManagerInterface, "RegisterAdvertisement",
                   {DBusObjectPath{advertisementPath}, DBusProperties{}}),
         [this](const DBusReply& reply) {
             std::optional<BleError> failure;
             auto side = peripheral_.lock();
             if (!reply) {
                 failure = errorOf(reply.error());
                 dropAdvertisement();
             } else {
                 advertisementRegistered_ = true;
                 if (side) side->advertising.store(true);
             }
             deliver(side, [failure](BlePeripheralManagerDelegate& d) { d.peripheralManagerDidStartAdvertising(failure); });
         });
}

void BlueZStack::stopAdvertising() {
    if (advertisementRegistered_) {
        call(bluezCall(adapter_, advertisingManagerInterface, "UnregisterAdvertisement",
                       {DBusObjectPath{advertisementPath}}),
             nullptr);
        advertisementRegistered_ = false;
    }
    if (auto side = peripheral_.lock()) side->advertising.store(false);
    dropAdvertisement();
}

void BlueZStack::advertisementReleased() {
    advertisementRegistered_ = false;
    if (auto side = peripheral_.lock()) side->advertising.store(false);
}

DBusExportedObject* BlueZStack::applicationObject(const std::string& path) const {
    for (const auto& object : applicationObjects_) {
        if (object->path() == path) return object.get();
    }
    return nullptr;
}

void BlueZStack::notify(const std::string& value, const BleUuid& characteristic) {
    if (!rxNotifying_ || rxPath_.empty()) return;
    const bool isRx = std::any_of(characteristics_.begin(), characteristics_.end(), [&](const auto& c) {
        return c.notifies && c.uuid == characteristic;
    });
    if (!isRx) return;
    if (auto* rx = applicationObject(rxPath_)) {
        rx->setProperty(gattCharacteristicInterface, "Value", DBusValue::byteArray(value));
    }
}

void BlueZStack::handleWrite(const ExportedCharacteristic& characteristic, DBusMethodInvocation call) {
    if (!characteristic.writable) {
        call.fail({"org.bluez.Error.NotPermitted", "Write not permitted"});
        return;
    }
    auto value = call.args().at(0).bytes();
    auto options = call.args().at(1).get<DBusProperties>();
    if (!value || !options) {
        call.fail({DBusError::invalidArgs, "Unreadable write"});
        return;
    }
    std::string device;
    std::size_t offset = 0;
    std::size_t mtu = 0;
    for (const auto& [key, option] : *options) {
        if (key == "device") device = textOf(option);
        if (key == "offset") offset = static_cast<std::size_t>(std::max<std::int64_t>(numberOf(option), 0));
        if (key == "mtu") mtu = static_cast<std::size_t>(std::max<std::int64_t>(numberOf(option), 0));
    }
    auto side = peripheral_.lock();
    if (!side) {
        call.fail({"org.bluez.Error.Failed", "Not ready"});
        return;
    }
    const BleUuid central = idForDevice(device.empty() ? std::string("unknown") : device);
    if (mtu > 3) {
        std::lock_guard lock(side->mutex);
        side->updateLimits[central] = mtu - 3;
    }
    const std::uint64_t id = nextWriteId_++;
    pendingWrites_.emplace(id, std::move(call));
    BleWriteRequest request{central, characteristic.uuid, offset, std::move(*value), id};
    deliver(side, [request](BlePeripheralManagerDelegate& d) { d.peripheralManagerDidReceiveWrite({request}); });
}

void BlueZStack::respond(std::uint64_t requestId, BleAttResult result) {
    auto it = pendingWrites_.find(requestId);
    if (it == pendingWrites_.end()) return;
    const DBusMethodInvocation call = std::move(it->second);
    pendingWrites_.erase(it);
    if (const char* name = errorNameFor(result)) {
        call.fail({name, toString(result)});
    } else {
        call.reply();
    }
}

void BlueZStack::setRxNotifying(bool notifying) {
    if (rxNotifying_ == notifying) return;
    rxNotifying_ = notifying;
    if (auto* rx = applicationObject(rxPath_)) rx->setProperty(gattCharacteristicInterface, "Notifying", notifying);
}

void BlueZStack::handleStartNotify(const ExportedCharacteristic& characteristic, DBusMethodInvocation call) {
    if (!characteristic.notifies) {
        call.fail({"org.bluez.Error.NotSupported", "Not supported"});
        return;
    }
    setRxNotifying(true);
    subscribeConnectedCentrals();
    call.reply();
}

void BlueZStack::handleStopNotify(DBusMethodInvocation call) {
    setRxNotifying(false);
    const auto subscribers = subscribers_;
    for (const auto& central : subscribers) unsubscribe(central);
    call.reply();
}

// BlueZ does not name the central that subscribed: every device connected to us that we did
// not dial counts as subscribed.
void BlueZStack::subscribeConnectedCentrals() {
    auto side = peripheral_.lock();
    if (!side) return;
    std::vector<BleUuid> centrals;
    for (const auto& [path, interfaces] : objects_) {
        if (!interfaces.count(deviceInterface) || !boolProperty(path, deviceInterface, "Connected")) continue;
        const BleUuid id = idForDevice(path);
        if (!dialled_.count(id)) centrals.push_back(id);
    }
    if (centrals.empty()) centrals.push_back(idForDevice("unknown"));
    const BleUuid rx = [&] {
        for (const auto& c : characteristics_) {
            if (c.notifies) return c.uuid;
        }
        return BleUuid();
    }();
    for (const auto& central : centrals) {
        if (!subscribers_.insert(central).second) continue;
        deliver(side, [central, rx](BlePeripheralManagerDelegate& d) {
            d.peripheralManagerCentralDidSubscribe(central, rx);
        });
    }
}

void BlueZStack::unsubscribe(const BleUuid& central) {
    if (subscribers_.erase(central) == 0) return;
    BleUuid rx;
    for (const auto& c : characteristics_) {
        if (c.notifies) rx = c.uuid;
    }
    deliver(peripheral_.lock(), [central, rx](BlePeripheralManagerDelegate& d) {
        d.peripheralManagerCentralDidUnsubscribe(central, rx);
    });
}

// ---- Managers, on the transport's queue

class BlueZCentralManager final : public BleCentralManager {
public:
    BlueZCentralManager(std::shared_ptr<BlueZStack> stack, std::shared_ptr<CentralSide> side)
        : stack_(std::move(stack)), side_(std::move(side)) {}
    ~BlueZCentralManager() override {
        stack_->run([](BlueZStack& stack) { stack.centralDetached(); });
    }

    BleManagerState state() const override { return side_->state.load(); }
    bool isScanning() const override { return side_->scanning.load(); }
    void scanForPeripherals(const std::vector<BleUuid>& services) override {
        if (state() != BleManagerState::poweredOn) return;
        side_->scanning.store(true);
        stack_->run([services](BlueZStack& stack) { stack.startScan(services); });
    }
    void stopScan() override {
        side_->scanning.store(false);
        stack_->run([](BlueZStack& stack) { stack.stopScan(); });
    }
    void connect(const BleUuid& peripheral) override {
        stack_->run([peripheral](BlueZStack& stack) { stack.connect(peripheral); });
    }
    void cancelPeripheralConnection(const BleUuid& peripheral) override {
        stack_->run([peripheral](BlueZStack& stack) { stack.cancel(peripheral); });
    }
    void discoverServices(const BleUuid& peripheral, const std::vector<BleUuid>& services) override {
        stack_->run([peripheral, services](BlueZStack& stack) { stack.discoverServices(peripheral, services); });
    }
    void discoverCharacteristics(const BleUuid& peripheral, const BleUuid& service,
                                 const std::vector<BleUuid>& characteristics) override {
        stack_->run([peripheral, service, characteristics](BlueZStack& stack) {
            stack.discoverCharacteristics(peripheral, service, characteristics);
        });
    }
    void setNotifyValue(const BleUuid& peripheral, const BleUuid& characteristic, bool enabled) override {
        stack_->run([peripheral, characteristic, enabled](BlueZStack& stack) {
            stack.setNotify(peripheral, characteristic, enabled);
        });
    }
    void writeValue(const BleUuid& peripheral, const BleUuid& characteristic, std::string value,
                    BleWriteType type) override {
        stack_->run([peripheral, characteristic, value = std::move(value), type](BlueZStack& stack) {
            stack.write(peripheral, characteristic, value, type);
        });
    }
    std::size_t maximumWriteValueLength(const BleUuid& peripheral, BleWriteType) const override {
        // One PDU: BlueZ would turn anything longer into a long write.
        std::lock_guard lock(side_->mutex);
        auto it = side_->writeLimits.find(peripheral);
        return it == side_->writeLimits.end() ? 20 : it->second;
    }

private:
    std::shared_ptr<BlueZStack> stack_;
    std::shared_ptr<CentralSide> side_;
};

class BlueZPeripheralManager final : public BlePeripheralManager {
public:
    BlueZPeripheralManager(std::shared_ptr<BlueZStack> stack, std::shared_ptr<PeripheralSide> side)
        : stack_(std::move(stack)), side_(std::move(side)) {}
    ~BlueZPeripheralManager() override {
        stack_->run([](BlueZStack& stack) { stack.peripheralDetached(); });
    }

    BleManagerState state() const override { return side_->state.load(); }
    void addService(const BleServiceDefinition& service) override {
        stack_->run([service](BlueZStack& stack) { stack.addService(service); });
    }
    void removeAllServices() override {
        stack_->run([](BlueZStack& stack) { stack.removeAllServices(); });
    }
    void startAdvertising(const BleAdvertisementData& data) override {
        stack_->run([data](BlueZStack& stack) { stack.startAdvertising(data); });
    }
    void stopAdvertising() override {
        side_->advertising.store(false);
        stack_->run([](BlueZStack& stack) { stack.stopAdvertising(); });
    }
    bool isAdvertising() const override { return side_->advertising.load(); }
    bool updateValue(const std::string& value, const BleUuid& characteristic, const std::vector<BleUuid>&) override {
        stack_->run([value, characteristic](BlueZStack& stack) { stack.notify(value, characteristic); });
        return true;
    }
    void respond(const BleWriteRequest& request, BleAttResult result) override {
        const std::uint64_t id = request.id;
        stack_->run([id, result](BlueZStack& stack) { stack.respond(id, result); });
    }
    std::size_t maximumUpdateValueLength(const BleUuid& central) const override {
        std::lock_guard lock(side_->mutex);
        auto it = side_->updateLimits.find(central);
        return it == side_->updateLimits.end() ? 20 : it->second;
    }

private:
    std::shared_ptr<BlueZStack> stack_;
    std::shared_ptr<PeripheralSide> side_;
};

class BlueZBleBackend final : public BleBackend {
public:
    explicit BlueZBleBackend(BlueZOptions options) : options_(std::move(options)) {}

    std::shared_ptr<BleCentralManager> makeCentralManager(std::weak_ptr<BleCentralManagerDelegate> delegate,
                                                          std::shared_ptr<BleQueue> queue) override {
        auto side = std::make_shared<CentralSide>();
        side->delegate = std::move(delegate);
        side->queue = std::move(queue);
        auto stack = this->stack();
        attach(stack, side, [](BlueZStack& s, const std::shared_ptr<CentralSide>& c) { s.attachCentral(c); });
        return std::make_shared<BlueZCentralManager>(stack, side);
    }

    std::shared_ptr<BlePeripheralManager> makePeripheralManager(std::weak_ptr<BlePeripheralManagerDelegate> delegate,
                                                                std::shared_ptr<BleQueue> queue) override {
        auto side = std::make_shared<PeripheralSide>();
        side->delegate = std::move(delegate);
        side->queue = std::move(queue);
        auto stack = this->stack();
        attach(stack, side, [](BlueZStack& s, const std::shared_ptr<PeripheralSide>& p) { s.attachPeripheral(p); });
        return std::make_shared<BlueZPeripheralManager>(stack, side);
    }

private:
    // One connection to BlueZ per backend, made when the first manager is; a failed attempt
    // is tried again with the next manager (the next start of the transport).
    std::shared_ptr<BlueZStack> stack() {
        std::lock_guard lock(mutex_);
        if (!stack_ || !stack_->openFailure().empty()) stack_ = BlueZStack::create(options_);
        return stack_;
    }

    template <class Side, class Attach>
    void attach(const std::shared_ptr<BlueZStack>& stack, const std::shared_ptr<Side>& side, Attach attachFn) {
        if (!stack->openFailure().empty()) {
            {
                // Both roles of every start meet the same failure: it is told once, and again
                // only when it changes.
                std::lock_guard lock(mutex_);
                if (stack->openFailure() != loggedOpenFailure_) {
                    loggedOpenFailure_ = stack->openFailure();
                    log().notice("Bluetooth LE unavailable: {}", loggedOpenFailure_);
                } else {
                    log().debug("Bluetooth LE unavailable: {}", loggedOpenFailure_);
                }
            }
            side->state.store(BleManagerState::unsupported);
            if constexpr (std::is_same_v<Side, CentralSide>) {
                deliver(side, [](BleCentralManagerDelegate& d) {
                    d.centralManagerDidUpdateState(BleManagerState::unsupported);
                });
            } else {
                deliver(side, [](BlePeripheralManagerDelegate& d) {
                    d.peripheralManagerDidUpdateState(BleManagerState::unsupported);
                });
            }
            return;
        }
        {
            std::lock_guard lock(mutex_);
            loggedOpenFailure_.clear();
        }
        stack->run([side, attachFn](BlueZStack& s) { attachFn(s, side); });
    }

    BlueZOptions options_;
    std::mutex mutex_;
    std::shared_ptr<BlueZStack> stack_;
    std::string loggedOpenFailure_;
};

}  // namespace

std::shared_ptr<BleBackend> makeBlueZBleBackend() { return makeBlueZBleBackend(BlueZOptions{}); }

std::shared_ptr<BleBackend> makeBlueZBleBackend(BlueZOptions options) {
    return std::make_shared<BlueZBleBackend>(std::move(options));
}

}  // namespace orbilane
