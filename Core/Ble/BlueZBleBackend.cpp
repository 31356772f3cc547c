#include "Core/Ble/BlueZBleBackend.h"

#include "Platform/Log.h"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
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

// ---- Values of BlueZ's properties, as far as we read them

struct Value {
    char type = 0;  // 'b', 'n' (any integer), 's' (also 'o'), 'a' (strings), 'y' (bytes in text)
    bool boolean = false;
    std::int64_t number = 0;
    std::string text;
    std::vector<std::string> list;
};
using Properties = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Properties>;
using Objects = std::map<std::string, Interfaces>;

int readVariant(sd_bus_message* m, Value& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents)) < 0) return r;
    const std::string signature = contents;
    if (signature == "b") {
        int value = 0;
        r = sd_bus_message_read(m, "b", &value);
        out.type = 'b';
        out.boolean = value != 0;
    } else if (signature == "n") {
        std::int16_t value = 0;
        r = sd_bus_message_read(m, "n", &value);
        out.type = 'n';
        out.number = value;
    } else if (signature == "q") {
        std::uint16_t value = 0;
        r = sd_bus_message_read(m, "q", &value);
        out.type = 'n';
        out.number = value;
    } else if (signature == "i") {
        std::int32_t value = 0;
        r = sd_bus_message_read(m, "i", &value);
        out.type = 'n';
        out.number = value;
    } else if (signature == "u") {
        std::uint32_t value = 0;
        r = sd_bus_message_read(m, "u", &value);
        out.type = 'n';
        out.number = value;
    } else if (signature == "s" || signature == "o") {
        const char* value = nullptr;
        r = sd_bus_message_read(m, signature.c_str(), &value);
        out.type = 's';
        out.text = value ? value : "";
    } else if (signature == "as" || signature == "ao") {
        out.type = 'a';
        if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, signature.c_str() + 1)) < 0) return r;
        const char* item = nullptr;
        while ((r = sd_bus_message_read(m, signature.c_str() + 1, &item)) > 0) out.list.emplace_back(item);
        if (r < 0) return r;
        r = sd_bus_message_exit_container(m);
    } else if (signature == "ay") {
        const void* data = nullptr;
        std::size_t size = 0;
        r = sd_bus_message_read_array(m, 'y', &data, &size);
        out.type = 'y';
        if (r >= 0 && data) out.text.assign(static_cast<const char*>(data), size);
    } else {
        r = sd_bus_message_skip(m, contents);
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int readProperties(sd_bus_message* m, Properties& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        Value value;
        if ((r = readVariant(m, value)) < 0) return r;
        out[key] = std::move(value);
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int readInterfaces(sd_bus_message* m, Interfaces& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sa{sv}}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}")) > 0) {
        const char* name = nullptr;
        if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
        if ((r = readProperties(m, out[name])) < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int readObjects(sd_bus_message* m, Objects& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        if ((r = sd_bus_message_read(m, "o", &path)) < 0) return r;
        if ((r = readInterfaces(m, out[path])) < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

std::string lowerUuid(const BleUuid& uuid) {
    std::string text = uuid.toString();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

BleError errorOf(const sd_bus_error* error, const char* fallback = "D-Bus call failed") {
    BleError result;
    const char* name = error && error->name ? error->name : nullptr;
    const char* message = error && error->message ? error->message : nullptr;
    result.description = message ? message : (name ? name : fallback);
    if (name && message) result.description += std::string(" (") + name + ")";
    if (message) {
        // "Operation failed with ATT error: 0x07"
        if (const char* at = std::strstr(message, "0x")) result.attCode = static_cast<int>(std::strtol(at, nullptr, 16));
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

std::uint64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// ---- One thread that owns the bus connection; work for the bus is posted to it.

class BusThread {
public:
    // Takes the connection; `lost` runs on the thread once if the connection breaks.
    BusThread(sd_bus* bus, std::function<void()> lost) : core_(std::make_shared<Core>()) {
        core_->bus = bus;
        core_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        core_->lost = std::move(lost);
        thread_ = std::thread([core = core_] { loop(core); });
    }
    ~BusThread() {
        core_->stopping.store(true);
        wake();
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();  // the loop returns after this call; it owns what it uses
        } else {
            thread_.join();
        }
    }
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(core_->mutex);
            core_->work.push_back(std::move(fn));
        }
        wake();
    }
    sd_bus* bus() const { return core_->bus; }
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct Core {
        sd_bus* bus = nullptr;
        int wakeFd = -1;
        std::function<void()> lost;
        std::mutex mutex;
        std::deque<std::function<void()>> work;
        std::atomic<bool> stopping{false};

        ~Core() {
            // Work left when the loop ended (objects handed here to be freed) runs now, on
            // whichever thread lets go last; the loop is over, so nothing else uses the bus.
            while (true) {
                std::deque<std::function<void()>> batch;
                {
                    std::lock_guard lock(mutex);
                    batch.swap(work);
                }
                if (batch.empty()) break;
                for (auto& fn : batch) fn();
            }
            if (bus) sd_bus_flush_close_unref(bus);
            if (wakeFd >= 0) close(wakeFd);
        }
    };

    void wake() {
        const std::uint64_t one = 1;
        if (core_->wakeFd >= 0) (void)!write(core_->wakeFd, &one, sizeof(one));
    }

    static void loop(const std::shared_ptr<Core>& core) {
        bool connected = true;
        while (!core->stopping.load()) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(core->mutex);
                batch.swap(core->work);
            }
            for (auto& fn : batch) fn();
            batch.clear();
            if (core->stopping.load()) break;

            int r = 0;
            while (connected && (r = sd_bus_process(core->bus, nullptr)) > 0) {
            }
            if (connected && r < 0) {
                connected = false;
                if (core->lost) core->lost();
                continue;
            }
            pollfd fds[2] = {{core->wakeFd, POLLIN, 0}, {-1, 0, 0}};
            int timeout = -1;
            if (connected) {
                fds[1].fd = sd_bus_get_fd(core->bus);
                const int events = sd_bus_get_events(core->bus);
                fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
                std::uint64_t until = 0;
                if (sd_bus_get_timeout(core->bus, &until) >= 0 && until != UINT64_MAX) {
                    const std::uint64_t now = monotonicMicroseconds();
                    timeout = until > now ? static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60000))
                                          : 0;
                }
            }
            poll(fds, connected ? 2 : 1, timeout);
            if (fds[0].revents & POLLIN) {
                std::uint64_t value = 0;
                (void)!read(core->wakeFd, &value, sizeof(value));
            }
        }
    }

    std::shared_ptr<Core> core_;
    std::thread thread_;
};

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

struct ExportedCharacteristic {
    std::string path;
    std::string servicePath;
    BleUuid uuid;
    std::vector<std::string> flags;
    bool notifies = false;
    bool writable = false;
    class BlueZStack* stack = nullptr;
};

struct ExportedService {
    std::string path;
    BleUuid uuid;
    bool primary = true;
};

// ---- Everything on the bus side: the object cache, the adapter, both roles. Lives on the
// bus thread and is freed there.

class BlueZStack : public std::enable_shared_from_this<BlueZStack> {
public:
    static std::shared_ptr<BlueZStack> create(const BlueZOptions& options);
    ~BlueZStack();

    // Runs fn on the bus thread with the stack, if both still exist then.
    void run(std::function<void(BlueZStack&)> fn) {
        if (!thread_) return;
        thread_->post([weak = weak_from_this(), fn = std::move(fn)] {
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

    // For the exported objects' handlers
    int handleWrite(ExportedCharacteristic& characteristic, sd_bus_message* m);
    int handleStartNotify(ExportedCharacteristic& characteristic, sd_bus_message* m);
    int handleStopNotify(ExportedCharacteristic& characteristic, sd_bus_message* m);
    bool rxNotifying() const { return rxNotifying_; }
    const std::string& rxValue() const { return rxValue_; }
    const std::optional<BleAdvertisementData>& advertisement() const { return advertisement_; }
    void advertisementReleased();

private:
    BlueZStack() = default;

    void start();
    void busLost();
    void loadObjects();
    void objectsLoaded(Objects objects);
    void setUnavailable(const std::string& reason);
    void selectAdapter();
    void publishState();
    BleManagerState centralState() const;
    BleManagerState peripheralState() const;

    static int onInterfacesAdded(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onInterfacesRemoved(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
    void propertiesChanged(const std::string& path, const std::string& interface, const Properties& changed);
    void deviceGone(const std::string& path);

    // An asynchronous call whose reply runs `done` on the bus thread while the stack lives.
    void call(sd_bus_message* m, std::function<void(sd_bus_message*, const sd_bus_error*)> done,
              std::uint64_t timeoutUsec = 0);
    sd_bus_message* newCall(const std::string& path, const char* interface, const char* member);

    BleUuid idForDevice(const std::string& path);
    std::optional<std::string> devicePath(const BleUuid& id) const;
    const Properties* properties(const std::string& path, const char* interface) const;
    bool boolProperty(const std::string& path, const char* interface, const char* name) const;
    std::optional<std::string> characteristicPath(const BleUuid& id, const BleUuid& characteristic) const;
    std::vector<BleUuid> uuidsOf(const Value& value) const;
    void considerDevice(const std::string& path);
    void resolveServices(const BleUuid& id);
    void updateWriteLimit(const std::string& characteristicPath);
    void subscribeConnectedCentrals();
    void unsubscribe(const BleUuid& central);
    void dropApplication();
    void dropAdvertisement();

    std::shared_ptr<BusThread> thread_;
    sd_bus* bus_ = nullptr;
    std::string openFailure_;
    std::vector<sd_bus_slot*> matches_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    bool loaded_ = false;
    std::string unavailableReason_;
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
    std::vector<sd_bus_slot*> applicationSlots_;
    std::vector<std::unique_ptr<ExportedService>> services_;
    std::vector<std::unique_ptr<ExportedCharacteristic>> characteristics_;
    bool applicationRegistered_ = false;
    sd_bus_slot* advertisementSlot_ = nullptr;
    bool advertisementRegistered_ = false;
    std::optional<BleAdvertisementData> advertisement_;
    std::set<BleUuid> subscribers_;
    bool rxNotifying_ = false;
    std::string rxPath_;
    std::string rxValue_;
    std::map<std::uint64_t, sd_bus_message*> pendingWrites_;
    std::uint64_t nextWriteId_ = 1;
};

// ---- Exported objects (GATT application, advertisement)

ExportedCharacteristic& characteristicOf(void* userdata) { return *static_cast<ExportedCharacteristic*>(userdata); }

int serviceUuid(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                sd_bus_error*) {
    return sd_bus_message_append(reply, "s", lowerUuid(static_cast<ExportedService*>(userdata)->uuid).c_str());
}
int servicePrimary(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                   sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<ExportedService*>(userdata)->primary ? 1 : 0);
}
int characteristicUuid(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                       sd_bus_error*) {
    return sd_bus_message_append(reply, "s", lowerUuid(characteristicOf(userdata).uuid).c_str());
}
int characteristicService(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                          sd_bus_error*) {
    return sd_bus_message_append(reply, "o", characteristicOf(userdata).servicePath.c_str());
}
int characteristicFlags(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
    int r = sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "s");
    for (const auto& flag : characteristicOf(userdata).flags) {
        if (r >= 0) r = sd_bus_message_append(reply, "s", flag.c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}
int characteristicNotifying(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                            sd_bus_error*) {
    auto& characteristic = characteristicOf(userdata);
    return sd_bus_message_append(reply, "b", characteristic.notifies && characteristic.stack->rxNotifying() ? 1 : 0);
}
int characteristicValue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
    auto& characteristic = characteristicOf(userdata);
    const std::string empty;
    const std::string& value = characteristic.notifies ? characteristic.stack->rxValue() : empty;
    return sd_bus_message_append_array(reply, 'y', value.data(), value.size());
}
int characteristicRead(sd_bus_message* m, void*, sd_bus_error*) {
    // Nothing is kept to be read: bytes travel as writes and notifications only.
    return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "Read not permitted");
}
int characteristicWrite(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& characteristic = characteristicOf(userdata);
    return characteristic.stack->handleWrite(characteristic, m);
}
int characteristicStartNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& characteristic = characteristicOf(userdata);
    return characteristic.stack->handleStartNotify(characteristic, m);
}
int characteristicStopNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& characteristic = characteristicOf(userdata);
    return characteristic.stack->handleStopNotify(characteristic, m);
}

const sd_bus_vtable serviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", serviceUuid, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Primary", "b", servicePrimary, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable characteristicVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", characteristicUuid, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Service", "o", characteristicService, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Flags", "as", characteristicFlags, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Notifying", "b", characteristicNotifying, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Value", "ay", characteristicValue, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("ReadValue", "a{sv}", "ay", characteristicRead, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("WriteValue", "aya{sv}", "", characteristicWrite, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartNotify", "", "", characteristicStartNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopNotify", "", "", characteristicStopNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

BlueZStack& stackOf(void* userdata) { return *static_cast<BlueZStack*>(userdata); }

int advertisementType(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "peripheral");
}
int advertisementServiceUuids(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                              sd_bus_error*) {
    int r = sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "s");
    if (const auto& data = stackOf(userdata).advertisement()) {
        for (const auto& uuid : data->serviceUuids) {
            if (r >= 0) r = sd_bus_message_append(reply, "s", lowerUuid(uuid).c_str());
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}
int advertisementLocalName(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                           sd_bus_error*) {
    const auto& data = stackOf(userdata).advertisement();
    return sd_bus_message_append(reply, "s", data && data->localName ? data->localName->c_str() : "");
}
int advertisementRelease(sd_bus_message* m, void* userdata, sd_bus_error*) {
    stackOf(userdata).advertisementReleased();
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable advertisementVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Type", "s", advertisementType, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ServiceUUIDs", "as", advertisementServiceUuids, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Release", "", "", advertisementRelease, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable namedAdvertisementVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Type", "s", advertisementType, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ServiceUUIDs", "as", advertisementServiceUuids, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("LocalName", "s", advertisementLocalName, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Release", "", "", advertisementRelease, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// ---- Stack: start, state

std::shared_ptr<BlueZStack> BlueZStack::create(const BlueZOptions& options) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (options.busAddress) {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, options.busAddress->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    } else {
        r = sd_bus_open_system(&bus);
    }
    auto* raw = new BlueZStack();
    if (r < 0) {
        if (bus) sd_bus_unref(bus);
        raw->openFailure_ = std::string("cannot connect to the system bus: ") + std::strerror(-r);
        return std::shared_ptr<BlueZStack>(raw);
    }
    raw->bus_ = bus;
    // The stack is freed on the bus thread, between two of its callbacks.
    std::shared_ptr<BlueZStack> stack(raw, [](BlueZStack* s) {
        auto thread = s->thread_;
        if (thread && !thread->isCurrent()) {
            thread->post([s] { delete s; });
        } else {
            delete s;
        }
    });
    std::weak_ptr<BlueZStack> weak = stack;
    raw->thread_ = std::make_shared<BusThread>(bus, [weak] {
        if (auto self = weak.lock()) self->busLost();
    });
    stack->run([](BlueZStack& self) { self.start(); });
    return stack;
}

BlueZStack::~BlueZStack() {
    for (auto& [id, message] : pendingWrites_) {
        sd_bus_reply_method_errorf(message, "org.bluez.Error.Failed", "Closed");
        sd_bus_message_unref(message);
    }
    dropAdvertisement();
    dropApplication();
    for (auto* slot : matches_) sd_bus_slot_unref(slot);
    // The thread (and with it the bus) goes when its last holder lets go.
    auto thread = std::move(thread_);
}

void BlueZStack::start() {
    const auto match = [this](const char* sender, const char* path, const char* interface, const char* member,
                              sd_bus_message_handler_t handler) {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal(bus_, &slot, sender, path, interface, member, handler, this) >= 0) {
            matches_.push_back(slot);
        }
    };
    match(bluezName, nullptr, objectManagerInterface, "InterfacesAdded", onInterfacesAdded);
    match(bluezName, nullptr, objectManagerInterface, "InterfacesRemoved", onInterfacesRemoved);
    match(bluezName, nullptr, propertiesInterface, "PropertiesChanged", onPropertiesChanged);
    match("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
          onNameOwnerChanged);
    loadObjects();
}

void BlueZStack::busLost() {
    setUnavailable("the system bus connection was lost");
}

void BlueZStack::loadObjects() {
    sd_bus_message* m = newCall("/", objectManagerInterface, "GetManagedObjects");
    if (!m) {
        setUnavailable("cannot ask BlueZ for its objects");
        return;
    }
    // Never start bluetoothd on our account; we wait for it to appear.
    sd_bus_message_set_auto_start(m, 0);
    call(m, [this](sd_bus_message* reply, const sd_bus_error* error) {
        if (error) {
            const bool absent = sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
                                sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.NameHasNoOwner");
            setUnavailable(absent ? std::string("no BlueZ (org.bluez) on the system bus")
                                  : "BlueZ did not answer: " + errorOf(error).description);
            return;
        }
        Objects objects;
        if (readObjects(reply, objects) < 0) {
            setUnavailable("BlueZ sent objects that could not be read");
            return;
        }
        objectsLoaded(std::move(objects));
    });
}

void BlueZStack::objectsLoaded(Objects objects) {
    objects_ = std::move(objects);
    loaded_ = true;
    unavailableReason_.clear();
    selectAdapter();
    publishState();
}

void BlueZStack::setUnavailable(const std::string& reason) {
    loaded_ = true;
    unavailableReason_ = reason;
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
        if (!reason.empty()) log().error("Bluetooth LE unavailable: {}", reason);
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
            if (auto* m = newCall(*path, deviceInterface, "Disconnect")) call(m, nullptr);
        }
    }
    dialled_.clear();
    cancelled_.clear();
    pendingDiscovery_.clear();
    for (const auto& [path, entry] : notifying_) {
        if (auto* m = newCall(path, gattCharacteristicInterface, "StopNotify")) call(m, nullptr);
    }
    notifying_.clear();
    central_.reset();
}

void BlueZStack::peripheralDetached() {
    for (auto& [id, message] : pendingWrites_) {
        sd_bus_reply_method_errorf(message, "org.bluez.Error.Failed", "Closed");
        sd_bus_message_unref(message);
    }
    pendingWrites_.clear();
    stopAdvertising();
    removeAllServices();
    peripheral_.reset();
}

// ---- Stack: calls and signals

sd_bus_message* BlueZStack::newCall(const std::string& path, const char* interface, const char* member) {
    sd_bus_message* m = nullptr;
    if (!bus_ || sd_bus_message_new_method_call(bus_, &m, bluezName, path.c_str(), interface, member) < 0) {
        return nullptr;
    }
    return m;
}

namespace {

struct CallContext {
    std::weak_ptr<int> alive;
    std::function<void(sd_bus_message*, const sd_bus_error*)> done;
};

int callReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* context = static_cast<CallContext*>(userdata);
    if (context->alive.expired() || !context->done) return 0;
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    context->done(reply, error && sd_bus_error_is_set(error) ? error : nullptr);
    return 0;
}

void destroyCallContext(void* userdata) { delete static_cast<CallContext*>(userdata); }

}  // namespace

void BlueZStack::call(sd_bus_message* m, std::function<void(sd_bus_message*, const sd_bus_error*)> done,
                      std::uint64_t timeoutUsec) {
    auto* context = new CallContext{alive_, std::move(done)};
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_async(bus_, &slot, m, callReply, context, timeoutUsec);
    sd_bus_message_unref(m);
    if (r < 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_error_set_errno(&error, r);
        if (context->done) context->done(nullptr, &error);
        sd_bus_error_free(&error);
        delete context;
        return;
    }
    sd_bus_slot_set_destroy_callback(slot, destroyCallContext);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
}

int BlueZStack::onInterfacesAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = stackOf(userdata);
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0) return 0;
    Interfaces interfaces;
    if (readInterfaces(m, interfaces) < 0) return 0;
    auto& entry = self.objects_[path];
    for (auto& [name, properties] : interfaces) {
        for (auto& [key, value] : properties) entry[name][key] = std::move(value);
    }
    if (interfaces.count(adapterInterface) || interfaces.count(gattManagerInterface) ||
        interfaces.count(advertisingManagerInterface)) {
        self.selectAdapter();
        self.publishState();
    }
    if (interfaces.count(deviceInterface)) self.considerDevice(path);
    if (interfaces.count(gattCharacteristicInterface)) self.updateWriteLimit(path);
    return 0;
}

int BlueZStack::onInterfacesRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = stackOf(userdata);
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0) return 0;
    char** strv = nullptr;
    if (sd_bus_message_read_strv(m, &strv) < 0) return 0;
    std::vector<std::string> removed;
    for (char** s = strv; s && *s; ++s) {
        removed.emplace_back(*s);
        free(*s);
    }
    free(strv);
    auto it = self.objects_.find(path);
    if (it == self.objects_.end()) return 0;
    const bool wasDevice = it->second.count(deviceInterface) > 0;
    for (const auto& name : removed) it->second.erase(name);
    if (wasDevice && !it->second.count(deviceInterface)) self.deviceGone(path);
    if (it->second.empty()) self.objects_.erase(path);
    if (path == self.adapter_) {
        self.selectAdapter();
        self.publishState();
    }
    return 0;
}

int BlueZStack::onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = stackOf(userdata);
    const char* path = sd_bus_message_get_path(m);
    const char* interface = nullptr;
    if (!path || sd_bus_message_read(m, "s", &interface) < 0) return 0;
    Properties changed;
    if (readProperties(m, changed) < 0) return 0;
    auto& entry = self.objects_[path][interface];
    for (const auto& [key, value] : changed) entry[key] = value;
    self.propertiesChanged(path, interface, changed);
    return 0;
}

int BlueZStack::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = stackOf(userdata);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || std::strcmp(name, bluezName) != 0) return 0;
    if (after && *after) {
        log().info("BlueZ appeared on the system bus");
        self.loadObjects();
    } else {
        self.setUnavailable("BlueZ left the system bus");
    }
    return 0;
}

void BlueZStack::propertiesChanged(const std::string& path, const std::string& interface, const Properties& changed) {
    if (interface == adapterInterface) {
        if (path == adapter_ && changed.count("Powered")) publishState();
        return;
    }
    if (interface == deviceInterface) {
        if (auto it = changed.find("Connected"); it != changed.end() && !it->second.boolean) deviceGone(path);
        if (auto it = changed.find("ServicesResolved"); it != changed.end() && it->second.boolean) {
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
        const std::string bytes = value->second.text;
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

const Properties* BlueZStack::properties(const std::string& path, const char* interface) const {
    auto object = objects_.find(path);
    if (object == objects_.end()) return nullptr;
    auto entry = object->second.find(interface);
    return entry == object->second.end() ? nullptr : &entry->second;
}

bool BlueZStack::boolProperty(const std::string& path, const char* interface, const char* name) const {
    const auto* props = properties(path, interface);
    if (!props) return false;
    auto it = props->find(name);
    return it != props->end() && it->second.boolean;
}

std::vector<BleUuid> BlueZStack::uuidsOf(const Value& value) const {
    std::vector<BleUuid> uuids;
    for (const auto& text : value.list) {
        if (auto uuid = BleUuid::fromString(text)) uuids.push_back(*uuid);
    }
    if (value.type == 's') {
        if (auto uuid = BleUuid::fromString(value.text)) uuids.push_back(*uuid);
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
        if (uuid != entry->second.end() && BleUuid::fromString(uuid->second.text) == characteristic) return it->first;
    }
    return std::nullopt;
}

void BlueZStack::updateWriteLimit(const std::string& characteristicPath) {
    const auto* props = properties(characteristicPath, gattCharacteristicInterface);
    if (!props) return;
    auto mtu = props->find("MTU");
    if (mtu == props->end() || mtu->second.number <= 3) return;
    // Paths nest: device / service / characteristic.
    const auto servicePath = characteristicPath.substr(0, characteristicPath.rfind('/'));
    const auto path = servicePath.substr(0, servicePath.rfind('/'));
    if (auto side = central_.lock()) {
        std::lock_guard lock(side->mutex);
        side->writeLimits[idForDevice(path)] = static_cast<std::size_t>(mtu->second.number - 3);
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
    if (adapter == props->end() || adapter->second.text != adapter_ || rssi == props->end()) return;
    std::vector<BleUuid> uuids;
    if (auto it = props->find("UUIDs"); it != props->end()) uuids = uuidsOf(it->second);
    const bool matches = scanFilter_.empty() || std::any_of(uuids.begin(), uuids.end(), [&](const BleUuid& uuid) {
                             return std::find(scanFilter_.begin(), scanFilter_.end(), uuid) != scanFilter_.end();
                         });
    if (!matches) return;
    const BleUuid id = idForDevice(path);
    if (!seen_.insert(id).second) return;
    std::optional<std::string> name;
    if (auto it = props->find("Name"); it != props->end()) name = it->second.text;
    BleAdvertisement advertisement{name, uuids};
    const int strength = static_cast<int>(rssi->second.number);
    deliver(side, [id, name, advertisement, strength](BleCentralManagerDelegate& d) {
        d.centralManagerDidDiscover(id, name, advertisement, strength);
    });
}

void BlueZStack::startScan(const std::vector<BleUuid>& services) {
    if (centralState() != BleManagerState::poweredOn) return;
    scanFilter_ = services;
    seen_.clear();
    scanning_ = true;
    if (auto* m = newCall(adapter_, adapterInterface, "SetDiscoveryFilter")) {
        int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
        if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "UUIDs");
        if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "as");
        if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "s");
        for (const auto& uuid : services) {
            if (r >= 0) r = sd_bus_message_append(m, "s", lowerUuid(uuid).c_str());
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "Transport", "s", "le");
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "DuplicateData", "b", 0);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) {
            call(m, [](sd_bus_message*, const sd_bus_error* error) {
                if (error) log().error("BlueZ: could not set the discovery filter: {}", errorOf(error).description);
            });
        } else {
            sd_bus_message_unref(m);
        }
    }
    if (auto* m = newCall(adapter_, adapterInterface, "StartDiscovery")) {
        call(m, [](sd_bus_message*, const sd_bus_error* error) {
            if (error) log().error("BlueZ: could not start discovery: {}", errorOf(error).description);
        });
    }
    for (const auto& [path, interfaces] : objects_) {
        if (interfaces.count(deviceInterface)) considerDevice(path);
    }
}

void BlueZStack::stopScan() {
    if (!scanning_) return;
    scanning_ = false;
    if (auto* m = newCall(adapter_, adapterInterface, "StopDiscovery")) call(m, nullptr);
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
    auto* m = newCall(*path, deviceInterface, "Connect");
    if (!m) return;
    call(m, [this, id](sd_bus_message*, const sd_bus_error* error) {
        auto side = central_.lock();
        if (!dialled_.count(id)) return;
        if (error && !sd_bus_error_has_name(error, "org.bluez.Error.AlreadyConnected")) {
            dialled_.erase(id);
            if (cancelled_.erase(id) > 0) {
                deliver(side, [id](BleCentralManagerDelegate& d) { d.centralManagerDidDisconnect(id, std::nullopt); });
            } else {
                const BleError failure = errorOf(error);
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
    if (auto* m = newCall(*path, deviceInterface, "Disconnect")) call(m, nullptr);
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
            if (uuid != entry->second.end() && BleUuid::fromString(uuid->second.text) == service) {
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
            auto parsed = uuid == entry->second.end() ? std::nullopt : BleUuid::fromString(uuid->second.text);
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
    auto* m = newCall(*path, gattCharacteristicInterface, enabled ? "StartNotify" : "StopNotify");
    if (!m) return;
    call(m, [this, id, characteristic, enabled, path = *path](sd_bus_message*, const sd_bus_error* error) {
        std::optional<BleError> failure;
        if (error) failure = errorOf(error);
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
    auto* m = newCall(*path, gattCharacteristicInterface, "WriteValue");
    if (!m) {
        fail(BleError{0, "No bus."});
        return;
    }
    int r = sd_bus_message_append_array(m, 'y', value.data(), value.size());
    if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "type", "s", withResponse ? "request" : "command");
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r < 0) {
        sd_bus_message_unref(m);
        fail(BleError{0, "Could not build the write."});
        return;
    }
    call(m, [this, id, characteristic, withResponse](sd_bus_message*, const sd_bus_error* error) {
        if (!withResponse) return;
        std::optional<BleError> failure;
        if (error) failure = errorOf(error);
        deliver(central_.lock(), [id, characteristic, failure](BleCentralManagerDelegate& d) {
            d.peripheralDidWriteValue(id, characteristic, failure);
        });
    });
}

// ---- Peripheral role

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
    if (!applicationSlots_.empty()) {
        fail("A service is already published.");
        return;
    }
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_manager(bus_, &slot, applicationPath) >= 0) applicationSlots_.push_back(slot);
    auto service = std::make_unique<ExportedService>();
    service->path = std::string(applicationPath) + "/service0";
    service->uuid = definition.uuid;
    service->primary = definition.primary;
    if (sd_bus_add_object_vtable(bus_, &slot, service->path.c_str(), gattServiceInterface, serviceVtable,
                                 service.get()) >= 0) {
        applicationSlots_.push_back(slot);
    }
    int index = 0;
    for (const auto& definitionOf : definition.characteristics) {
        auto characteristic = std::make_unique<ExportedCharacteristic>();
        characteristic->path = service->path + "/char" + std::to_string(index++);
        characteristic->servicePath = service->path;
        characteristic->uuid = definitionOf.uuid;
        characteristic->stack = this;
        if (definitionOf.properties & BleCharacteristicDefinition::write) characteristic->flags.push_back("write");
        if (definitionOf.properties & BleCharacteristicDefinition::writeWithoutResponse) {
            characteristic->flags.push_back("write-without-response");
        }
        if (definitionOf.properties & BleCharacteristicDefinition::read) characteristic->flags.push_back("read");
        if (definitionOf.properties & BleCharacteristicDefinition::notify) {
            characteristic->flags.push_back("notify");
            characteristic->notifies = true;
            rxPath_ = characteristic->path;
        }
        characteristic->writable = (definitionOf.properties & (BleCharacteristicDefinition::write |
                                                               BleCharacteristicDefinition::writeWithoutResponse)) != 0;
        if (sd_bus_add_object_vtable(bus_, &slot, characteristic->path.c_str(), gattCharacteristicInterface,
                                     characteristicVtable, characteristic.get()) >= 0) {
            applicationSlots_.push_back(slot);
        }
        characteristics_.push_back(std::move(characteristic));
    }
    services_.push_back(std::move(service));

    auto* m = newCall(adapter_, gattManagerInterface, "RegisterApplication");
    if (!m) return;
    int r = sd_bus_message_append(m, "o", applicationPath);
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
    if (r < 0) {
        sd_bus_message_unref(m);
        fail("Could not build the registration.");
        return;
    }
    call(m, [this, serviceUuid](sd_bus_message*, const sd_bus_error* error) {
        std::optional<BleError> failure;
        if (error) {
            failure = errorOf(error);
        } else {
            applicationRegistered_ = true;
        }
        deliver(peripheral_.lock(), [serviceUuid, failure](BlePeripheralManagerDelegate& d) {
            d.peripheralManagerDidAddService(serviceUuid, failure);
        });
    });
}

void BlueZStack::dropApplication() {
    for (auto* slot : applicationSlots_) sd_bus_slot_unref(slot);
    applicationSlots_.clear();
    characteristics_.clear();
    services_.clear();
    rxPath_.clear();
    rxNotifying_ = false;
}

void BlueZStack::removeAllServices() {
    if (applicationRegistered_) {
        if (auto* m = newCall(adapter_, gattManagerInterface, "UnregisterApplication")) {
            if (sd_bus_message_append(m, "o", applicationPath) >= 0) {
                call(m, nullptr);
            } else {
                sd_bus_message_unref(m);
            }
        }
        applicationRegistered_ = false;
    }
    const auto subscribers = subscribers_;
    for (const auto& central : subscribers) unsubscribe(central);
    dropApplication();
}

void BlueZStack::dropAdvertisement() {
    if (advertisementSlot_) sd_bus_slot_unref(advertisementSlot_);
    advertisementSlot_ = nullptr;
    advertisement_.reset();
}

void BlueZStack::startAdvertising(const BleAdvertisementData& data) {
    auto side = peripheral_.lock();
    if (peripheralState() != BleManagerState::poweredOn) return;
    if (advertisementRegistered_) stopAdvertising();
    dropAdvertisement();
    advertisement_ = data;
    sd_bus_slot* slot = nullptr;
    const sd_bus_vtable* vtable = data.localName ? namedAdvertisementVtable : advertisementVtable;
    if (sd_bus_add_object_vtable(bus_, &slot, advertisementPath, advertisementInterface, vtable, this) >= 0) {
        advertisementSlot_ = slot;
    }
    auto* m = newCall(adapter_, advertisingManagerInterface, "RegisterAdvertisement");
    if (!m) return;
    int r = sd_bus_message_append(m, "o", advertisementPath);
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
    if (r < 0) {
        sd_bus_message_unref(m);
        return;
    }
    call(m, [this](sd_bus_message*, const sd_bus_error* error) {
        std::optional<BleError> failure;
        auto side = peripheral_.lock();
        if (error) {
            failure = errorOf(error);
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
        if (auto* m = newCall(adapter_, advertisingManagerInterface, "UnregisterAdvertisement")) {
            if (sd_bus_message_append(m, "o", advertisementPath) >= 0) {
                call(m, nullptr);
            } else {
                sd_bus_message_unref(m);
            }
        }
        advertisementRegistered_ = false;
    }
    if (auto side = peripheral_.lock()) side->advertising.store(false);
    dropAdvertisement();
}

void BlueZStack::advertisementReleased() {
    advertisementRegistered_ = false;
    if (auto side = peripheral_.lock()) side->advertising.store(false);
}

void BlueZStack::notify(const std::string& value, const BleUuid& characteristic) {
    if (!rxNotifying_ || rxPath_.empty()) return;
    const bool isRx = std::any_of(characteristics_.begin(), characteristics_.end(), [&](const auto& c) {
        return c->notifies && c->uuid == characteristic;
    });
    if (!isRx) return;
    rxValue_ = value;
    sd_bus_emit_properties_changed(bus_, rxPath_.c_str(), gattCharacteristicInterface, "Value", nullptr);
}

int BlueZStack::handleWrite(ExportedCharacteristic& characteristic, sd_bus_message* m) {
    if (!characteristic.writable) return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "Write not permitted");
    const void* data = nullptr;
    std::size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) return r;
    std::string device;
    std::size_t offset = 0;
    std::size_t mtu = 0;
    if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        Value value;
        if ((r = readVariant(m, value)) < 0) return r;
        if (std::strcmp(key, "device") == 0) device = value.text;
        if (std::strcmp(key, "offset") == 0) offset = static_cast<std::size_t>(std::max<std::int64_t>(value.number, 0));
        if (std::strcmp(key, "mtu") == 0) mtu = static_cast<std::size_t>(std::max<std::int64_t>(value.number, 0));
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    auto side = peripheral_.lock();
    if (!side) return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "Not ready");
    const BleUuid central = idForDevice(device.empty() ? std::string("unknown") : device);
    if (mtu > 3) {
        std::lock_guard lock(side->mutex);
        side->updateLimits[central] = mtu - 3;
    }
    const std::uint64_t id = nextWriteId_++;
    pendingWrites_[id] = sd_bus_message_ref(m);
    BleWriteRequest request{central, characteristic.uuid, offset,
                            std::string(static_cast<const char*>(data), data ? size : 0), id};
    deliver(side, [request](BlePeripheralManagerDelegate& d) { d.peripheralManagerDidReceiveWrite({request}); });
    return 1;  // answered by respond()
}

void BlueZStack::respond(std::uint64_t requestId, BleAttResult result) {
    auto it = pendingWrites_.find(requestId);
    if (it == pendingWrites_.end()) return;
    sd_bus_message* m = it->second;
    pendingWrites_.erase(it);
    if (const char* name = errorNameFor(result)) {
        sd_bus_reply_method_errorf(m, name, "%s", toString(result));
    } else {
        sd_bus_reply_method_return(m, "");
    }
    sd_bus_message_unref(m);
}

int BlueZStack::handleStartNotify(ExportedCharacteristic& characteristic, sd_bus_message* m) {
    if (!characteristic.notifies) return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotSupported", "Not supported");
    if (!rxNotifying_) {
        rxNotifying_ = true;
        sd_bus_emit_properties_changed(bus_, characteristic.path.c_str(), gattCharacteristicInterface, "Notifying",
                                       nullptr);
    }
    subscribeConnectedCentrals();
    return sd_bus_reply_method_return(m, "");
}

int BlueZStack::handleStopNotify(ExportedCharacteristic& characteristic, sd_bus_message* m) {
    if (rxNotifying_) {
        rxNotifying_ = false;
        sd_bus_emit_properties_changed(bus_, characteristic.path.c_str(), gattCharacteristicInterface, "Notifying",
                                       nullptr);
    }
    const auto subscribers = subscribers_;
    for (const auto& central : subscribers) unsubscribe(central);
    return sd_bus_reply_method_return(m, "");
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
            if (c->notifies) return c->uuid;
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
        if (c->notifies) rx = c->uuid;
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
            log().error("Bluetooth LE unavailable: {}", stack->openFailure());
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
        stack->run([side, attachFn](BlueZStack& s) { attachFn(s, side); });
    }

    BlueZOptions options_;
    std::mutex mutex_;
    std::shared_ptr<BlueZStack> stack_;
};

}  // namespace

std::shared_ptr<BleBackend> makeBlueZBleBackend() { return makeBlueZBleBackend(BlueZOptions{}); }

std::shared_ptr<BleBackend> makeBlueZBleBackend(BlueZOptions options) {
    return std::make_shared<BlueZBleBackend>(std::move(options));
}

}  // namespace orbilane
