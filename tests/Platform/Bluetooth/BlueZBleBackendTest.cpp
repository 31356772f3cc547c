// The BlueZ backend on a private bus of the test's own: with no bus, with a bus without BlueZ,
// and against a small stand-in for BlueZ (an adapter that is off or has no radio, then powers
// on, takes our GATT application and advertisement, and writes into our characteristic as a
// central would). The machine's own system bus is never used.

#include "Platform/Bluetooth/BlueZBleBackend.h"

#include "Core/Ble/BleTestSupport.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace orbilane::testing {
namespace {

// A dbus-daemon of our own on a socket in a temporary directory.
class PrivateBus {
public:
    PrivateBus() {
        dir_ = std::filesystem::temp_directory_path() / ("orbilane-bluez-" + std::to_string(getpid()) + "-" +
                                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
        socket_ = (dir_ / "bus").string();
        const auto config = dir_ / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>system</type><listen>unix:path="
                              << socket_
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/>"
                                 "<allow send_type=\"signal\"/><allow send_type=\"method_return\"/>"
                                 "<allow send_type=\"error\"/><allow receive_type=\"method_call\"/>"
                                 "<allow receive_type=\"signal\"/><allow receive_type=\"method_return\"/>"
                                 "<allow receive_type=\"error\"/></policy></busconfig>\n";
        pid_ = fork();
        if (pid_ == 0) {
            const std::string arg = "--config-file=" + config.string();
            execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i) usleep(10000);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    bool running() const { return pid_ > 0 && std::filesystem::exists(socket_); }
    std::string address() const { return "unix:path=" + socket_; }

private:
    std::filesystem::path dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

// A stand-in for bluetoothd: owns org.bluez, has one adapter at /org/bluez/hci0 (or none),
// records the calls it gets, and runs its connection on a thread of its own.
class FakeBlueZ {
public:
    FakeBlueZ(const std::string& address, bool withAdapter, bool powered) : powered_(powered) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        started_ = sd_bus_start(bus_) >= 0;
        sd_bus_add_object_manager(bus_, nullptr, "/");
        if (withAdapter) {
            sd_bus_add_object_vtable(bus_, nullptr, adapterPath, "org.bluez.Adapter1", adapterVtable, this);
            sd_bus_add_object_vtable(bus_, nullptr, adapterPath, "org.bluez.GattManager1", gattManagerVtable, this);
            sd_bus_add_object_vtable(bus_, nullptr, adapterPath, "org.bluez.LEAdvertisingManager1",
                                     advertisingManagerVtable, this);
        }
        requested_ = sd_bus_request_name(bus_, "org.bluez", 0) >= 0;
        thread_ = std::thread([this] {
            while (!stop_) {
                std::vector<std::function<void()>> work;
                {
                    std::lock_guard lock(mutex_);
                    work.swap(work_);
                }
                for (auto& fn : work) fn();
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                sd_bus_wait(bus_, 10000);
            }
        });
    }
    ~FakeBlueZ() {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return started_ && requested_; }

    // Runs on the fake's thread.
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(fn));
    }
    void powerOn() {
        post([this] {
            powered_ = true;
            sd_bus_emit_properties_changed(bus_, adapterPath, "org.bluez.Adapter1", "Powered", nullptr);
        });
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool called(const std::string& name) const {
        auto all = calls();
        return std::find(all.begin(), all.end(), name) != all.end();
    }
    std::string applicationOwner() const {
        std::lock_guard lock(mutex_);
        return applicationOwner_;
    }

    static constexpr const char* adapterPath = "/org/bluez/hci0";

private:
    void record(const std::string& call, sd_bus_message* m = nullptr) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        if (m && call == "RegisterApplication") applicationOwner_ = sd_bus_message_get_sender(m);
    }
    static FakeBlueZ& self(void* userdata) { return *static_cast<FakeBlueZ*>(userdata); }
    static int getPowered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                          sd_bus_error*) {
        return sd_bus_message_append(reply, "b", self(userdata).powered_.load() ? 1 : 0);
    }
    static int recordAndReturn(sd_bus_message* m, void* userdata, sd_bus_error*) {
        self(userdata).record(sd_bus_message_get_member(m), m);
        return sd_bus_reply_method_return(m, "");
    }

    static constexpr sd_bus_vtable adapterVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Powered", "b", getPowered, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_METHOD("SetDiscoveryFilter", "a{sv}", "", recordAndReturn, 0),
        SD_BUS_METHOD("StartDiscovery", "", "", recordAndReturn, 0),
        SD_BUS_METHOD("StopDiscovery", "", "", recordAndReturn, 0),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable gattManagerVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterApplication", "oa{sv}", "", recordAndReturn, 0),
        SD_BUS_METHOD("UnregisterApplication", "o", "", recordAndReturn, 0),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable advertisingManagerVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterAdvertisement", "oa{sv}", "", recordAndReturn, 0),
        SD_BUS_METHOD("UnregisterAdvertisement", "o", "", recordAndReturn, 0),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    bool started_ = false;
    bool requested_ = false;
    std::atomic<bool> powered_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> work_;
    std::vector<std::string> calls_;
    std::string applicationOwner_;
};

// A plain client connection on the private bus, used from the test thread.
class BusClient {
public:
    explicit BusClient(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        sd_bus_start(bus_);
    }
    ~BusClient() { sd_bus_flush_close_unref(bus_); }
    sd_bus* bus() const { return bus_; }

    // WriteValue(value, {device, offset}) on `path` of `destination`; the error name, or "" on success.
    std::string writeValue(const std::string& destination, const std::string& path, const std::string& value,
                           std::uint16_t offset) {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(bus_, &m, destination.c_str(), path.c_str(), "org.bluez.GattCharacteristic1",
                                       "WriteValue");
        sd_bus_message_append_array(m, 'y', value.data(), value.size());
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_append(m, "{sv}", "device", "o", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF");
        sd_bus_message_append(m, "{sv}", "offset", "q", offset);
        sd_bus_message_append(m, "{sv}", "mtu", "q", static_cast<std::uint16_t>(517));
        sd_bus_message_close_container(m);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call(bus_, m, 10'000'000, &error, &reply);
        std::string result = r < 0 ? (error.name ? error.name : "failed") : "";
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
        return result;
    }

    std::string stringProperty(const std::string& destination, const std::string& path, const char* interface,
                               const char* name) {
        char* value = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::string result;
        if (sd_bus_get_property_string(bus_, destination.c_str(), path.c_str(), interface, name, &error, &value) >= 0) {
            result = value;
            free(value);
        }
        sd_bus_error_free(&error);
        return result;
    }

private:
    sd_bus* bus_ = nullptr;
};

class BlueZBleBackendTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scope{main};
    LogCapture logs;
    std::shared_ptr<Configuration> config = makeConfiguration();

    // A provider on its own event-loop thread, as in the program, over BlueZ at `address`.
    std::shared_ptr<BleConnectionProvider> makeProvider(const std::string& address) {
        BleConnectionProvider::Options options;
        options.backend = makeBlueZBleBackend(BlueZOptions{address});
        options.userDefaults = config->userDefaults();
        return BleConnectionProvider::create(config, options);
    }
    bool waitForLog(const std::string& text) {
        return main->runUntil([&] { return logs.contains("network", text); }, std::chrono::seconds(10));
    }
};

TEST_F(BlueZBleBackendTest, NoSystemBusMeansBluetoothIsUnavailableAndNothingElseChanges) {
    auto provider = makeProvider("unix:path=/nonexistent/orbilane-test/bus");
    provider->start();
    ASSERT_TRUE(waitForLog("Bluetooth LE unavailable: cannot connect to the system bus"));
    ASSERT_TRUE(waitForLog("This Mac does not support BLE"));
    ASSERT_TRUE(waitForLog("This Mac can't act as a BLE peripheral"));
    EXPECT_FALSE(logs.contains("network", "BLE scanning started"));

    // The transport still answers: writes fail, stop and a new start work, and it goes away.
    std::optional<bool> written;
    provider->write("x\n", "somebody", [&](bool ok) { written = ok; });
    ASSERT_TRUE(main->runUntil([&] { return written.has_value(); }));
    EXPECT_EQ(written, false);
    provider->restart();
    ASSERT_TRUE(main->runUntil([&] {
        const auto records = logs.records();
        return std::count_if(records.begin(), records.end(), [](const auto& r) {
                   return r.message.find("This Mac does not support BLE") != std::string::npos;
               }) >= 2;
    }));
    provider->stop();
    provider.reset();
    main->runPending();
}

// The program's own choice of radio: BlueZ on the system bus that the environment names. The
// test suite runs with a private system bus that has no BlueZ on it.
TEST_F(BlueZBleBackendTest, ProgramDefaultOnASystemBusWithoutBlueZIsUnavailable) {
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) GTEST_SKIP() << "needs the private system bus of scripts/test";
    BleConnectionProvider::Options options;
    options.userDefaults = config->userDefaults();
    auto provider = BleConnectionProvider::create(config, options);
    provider->start();
    ASSERT_TRUE(waitForLog("Bluetooth LE unavailable: "));
    ASSERT_TRUE(waitForLog("This Mac does not support BLE"));
    provider->stop();
}

TEST_F(BlueZBleBackendTest, BusWithoutBlueZOrWithoutAdapterIsUnavailable) {
    PrivateBus bus;
    ASSERT_TRUE(bus.running());
    {
        auto provider = makeProvider(bus.address());
        provider->start();
        ASSERT_TRUE(waitForLog("Bluetooth LE unavailable: no BlueZ (org.bluez) on the system bus"));
        ASSERT_TRUE(waitForLog("This Mac does not support BLE"));
        provider->stop();
    }
    logs.clear();
    FakeBlueZ bluez(bus.address(), false, false);
    ASSERT_TRUE(bluez.ready());
    auto provider = makeProvider(bus.address());
    provider->start();
    ASSERT_TRUE(waitForLog("Bluetooth LE unavailable: no Bluetooth adapter"));
    ASSERT_TRUE(waitForLog("This Mac does not support BLE"));
    provider->stop();
}

TEST_F(BlueZBleBackendTest, AdapterThatPowersOnIsScannedWithAndServesOurGattApplication) {
    PrivateBus bus;
    ASSERT_TRUE(bus.running());
    FakeBlueZ bluez(bus.address(), true, false);
    ASSERT_TRUE(bluez.ready());
    auto provider = makeProvider(bus.address());
    auto delegate = std::make_shared<RecordingBleProviderDelegate>();
    provider->setDelegate(delegate);
    provider->start();
    ASSERT_TRUE(waitForLog("Bluetooth LE adapter /org/bluez/hci0"));
    ASSERT_TRUE(waitForLog("Bluetooth is powered off; BLE backend idle"));
    EXPECT_FALSE(bluez.called("StartDiscovery"));

    bluez.powerOn();
    ASSERT_TRUE(waitForLog("BLE scanning started"));
    ASSERT_TRUE(main->runUntil([&] { return bluez.called("StartDiscovery"); }));
    EXPECT_TRUE(bluez.called("SetDiscoveryFilter"));
    ASSERT_TRUE(waitForLog("GATT server started"));
    ASSERT_TRUE(waitForLog("BLE advertising started"));
    EXPECT_TRUE(bluez.called("RegisterAdvertisement"));

    // Our application, as BlueZ reads it.
    const std::string owner = bluez.applicationOwner();
    ASSERT_FALSE(owner.empty());
    BusClient client(bus.address());
    const std::string service = "/org/zentrovia/orbilane/service0";
    EXPECT_EQ(client.stringProperty(owner, service, "org.bluez.GattService1", "UUID"),
              "6c8f1e40-1b6b-4a7a-9f3a-2b1c9d4e5f60");
    EXPECT_EQ(client.stringProperty(owner, service + "/char0", "org.bluez.GattCharacteristic1", "UUID"),
              "6c8f1e41-1b6b-4a7a-9f3a-2b1c9d4e5f60");
    EXPECT_EQ(client.stringProperty(owner, service + "/char1", "org.bluez.GattCharacteristic1", "UUID"),
              "6c8f1e42-1b6b-4a7a-9f3a-2b1c9d4e5f60");
    EXPECT_EQ(client.stringProperty(owner, "/org/zentrovia/orbilane/advertisement0", "org.bluez.LEAdvertisement1",
                                    "LocalName"),
              config->hostDeviceName());

    // A remote central writes: a prepared part is refused with an error; an identity in plain
    // writes makes a link.
    const std::string tx = service + "/char0";
    EXPECT_EQ(client.writeValue(owner, tx, "abc", 20), "org.bluez.Error.InvalidOffset");
    auto peer = makeConfiguration();
    const std::string identity = bleIdentityMessage(*peer);
    for (std::size_t at = 0; at < identity.size(); at += 512) {
        ASSERT_EQ(client.writeValue(owner, tx, identity.substr(at, 512), 0), "");
    }
    ASSERT_TRUE(main->runUntil([&] { return !delegate->links.empty(); }));
    EXPECT_EQ(delegate->links.front()->bleDeviceId(), peer->hostDeviceId());
    EXPECT_EQ(delegate->links.front()->state(), Connection::State::Open);

    provider->stop();
    ASSERT_TRUE(main->runUntil([&] { return bluez.called("UnregisterApplication"); }));
    EXPECT_TRUE(bluez.called("StopDiscovery"));
    EXPECT_TRUE(bluez.called("UnregisterAdvertisement"));
    ASSERT_TRUE(main->runUntil([&] { return delegate->links.front()->state() == Connection::State::Closed; }));
}

}  // namespace
}  // namespace orbilane::testing
